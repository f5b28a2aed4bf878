// The manifest step of the update loop: the signature check in front of it,
// the downloaded manifest read through the configuration reader, its digests
// brought to lower case, its version compared, and the decision whether the
// installed files call for an update.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/constants.h"
#include "config/config.h"
#include "fuzz/fuzz_files.h"
#include "updater/md5.h"
#include "updater/signature.h"
#include "updater/update_policy.h"

namespace {

// A key pair of this process: no input can carry a signature made with it.
struct Keys {
    Keys() {
        if (!kestrelon::generateKeyPair(secret, pub)) std::abort();
        kestrelon::addPublicKeys(pub, list);
    }
    std::string secret;
    std::string pub;
    kestrelon::PublicKeyList list;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string installed = [] {
        std::string path = fuzzfiles::path("installed.bin");
        fuzzfiles::write("installed.bin", reinterpret_cast<const uint8_t*>("launcher"), 8);
        return path;
    }();
    static const Keys keys;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (kestrelon::verifySignedManifest(text, keys.list) == kestrelon::SignatureCheck::Valid) {
        std::abort();
    }
    // Signed here, it verifies; with one byte of what it covers changed, never.
    std::string signedText;
    std::string error;
    if (kestrelon::signManifest(text, keys.secret, signedText, error)) {
        if (kestrelon::verifySignedManifest(signedText, keys.list) !=
            kestrelon::SignatureCheck::Valid) {
            std::abort();
        }
        if (!text.empty()) {
            std::string changed = signedText;
            changed[data[0] % text.size()] ^= 0x01;
            if (kestrelon::verifySignedManifest(changed, keys.list) ==
                kestrelon::SignatureCheck::Valid) {
                std::abort();
            }
        }
    }

    Config digests(fuzzfiles::write("QuilloryFluxInstall.txt", data, size));
    digests.parse();
    std::string launcherExpected = toLower(digests[kestrelon::LAUNCHER_FILE]);
    std::string libraryExpected = toLower(digests[kestrelon::LIBRARY_FILE]);
    std::string installerExpected = toLower(digests["QuilloryFluxInstall.exe"]);
    std::string actual = toLower(getMD5(installed));
    if (actual.size() != 32) std::abort();
    bool update = digestDiffers(launcherExpected, actual) || digestDiffers(libraryExpected, actual);
    // An update is called for exactly by a known digest other than the file's.
    bool expected = (!launcherExpected.empty() && launcherExpected != actual) ||
                    (!libraryExpected.empty() && libraryExpected != actual);
    if (update != expected) std::abort();
    (void)installerExpected;
    (void)kestrelon::isNewerVersion(digests["version"], "1.0.0");
    return 0;
}
