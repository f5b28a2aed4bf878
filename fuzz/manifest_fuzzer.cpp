// The manifest step of the update loop: the downloaded manifest read through
// the configuration reader, its digests brought to lower case, and the
// decision whether the installed files call for an update.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/constants.h"
#include "config/config.h"
#include "fuzz/fuzz_files.h"
#include "updater/md5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string installed = [] {
        std::string path = fuzzfiles::path("installed.bin");
        fuzzfiles::write("installed.bin", reinterpret_cast<const uint8_t*>("launcher"), 8);
        return path;
    }();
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
    return 0;
}
