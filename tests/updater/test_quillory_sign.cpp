// The quillory-sign command: key pairs, signing and checking manifests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "updater/signature.h"

using testsupport::readFile;
using testsupport::TempDir;

namespace {

// Runs the built tool, whose path comes from the QUILLORY_SIGN_BINARY macro, and returns how it
// exited and what it printed.
testsupport::ProcessResult sign(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QUILLORY_SIGN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, {});
}

// Keeps only the permission bits (07777 drops the file type). It gives 0 when stat fails, so a
// missing file never matches an expected mode.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// With no newline, find gives npos and the whole text is returned.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

TEST(QuillorySign, KeygenSignVerify) {
    TempDir dir;
    const std::string secret = dir / "update.key";
    const std::string pub = dir / "update.pub";
    // keygen writes both files and prints the public key as the first line of its output.
    auto r = sign({"keygen", secret, pub});
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.output;
    EXPECT_EQ(modeOf(secret), 0600u);
    const std::string publicKey = firstLine(readFile(pub));
    EXPECT_EQ(firstLine(r.output), publicKey);
    kestrelon::PublicKeyList keys;
    // The library's own parser must accept the printed public key as exactly one key.
    kestrelon::addPublicKeys(publicKey, keys);
    EXPECT_EQ(keys.keys.size(), 1u);
    // An existing key is never replaced.
    std::string before = readFile(secret);
    r = sign({"keygen", secret, dir / "other.pub"});
    EXPECT_TRUE(r.exited && r.exitCode != 0);
    EXPECT_EQ(readFile(secret), before);

    const std::string manifest = dir / "QuilloryFluxInstall.txt";
    const std::string text =
        "QuilloryFluxInstall.exe=00112233445566778899aabbccddeeff\nversion=2.0\n";
    testsupport::writeFile(manifest, text);
    // The mode is set before signing so that the check after signing shows the tool keeps it.
    chmod(manifest.c_str(), 0644);
    r = sign({"sign", secret, manifest});
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.output;
    std::string signedText = readFile(manifest);
    // Signing appends and leaves the original text as a prefix. rfind from text.size() finds the
    // last "signature=" starting at or before the old end, so equality means it begins exactly
    // there.
    EXPECT_EQ(signedText.substr(0, text.size()), text);
    EXPECT_EQ(signedText.rfind("signature=", text.size()), text.size());
    EXPECT_EQ(modeOf(manifest), 0644u);
    EXPECT_EQ(kestrelon::verifySignedManifest(signedText, keys), kestrelon::SignatureCheck::Valid);

    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    TempDir other;
    auto otherKeys = sign({"keygen", other / "k", other / "p"});
    ASSERT_EQ(otherKeys.exitCode, 0);
    const std::string otherKey = firstLine(readFile(other / "p"));
    // Exit codes: 0 for a valid check; 1 for a failed check, a bad key, or a refused signing; 2
    // for an unknown command or a missing argument. A comma-separated key list passes if any key
    // in it matches.
    const Case cases[] = {
        {{"verify", publicKey, manifest}, 0},
        {{"verify", otherKey + "," + publicKey, manifest}, 0},
        {{"verify", otherKey, manifest}, 1},
        {{"verify", "junk", manifest}, 1},
        // Signing twice is refused; the file stays as it was.
        {{"sign", secret, manifest}, 1},
        {{"sign", dir / "missing.key", manifest}, 1},
        {{"sign", pub, manifest}, 1},
        {{"frobnicate", secret, manifest}, 2},
        {{"verify", publicKey}, 2},
    };
    for (const Case& c : cases) {
        r = sign(c.args);
        EXPECT_TRUE(r.exited) << c.args[0];
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << " " << c.args[1] << "\n" << r.output;
        // After each case, including the failed signings, the manifest must still be the signed
        // text.
        EXPECT_EQ(readFile(manifest), signedText);
    }

    // A secret key file others can read is not used.
    chmod(secret.c_str(), 0644);
    // A fresh unsigned file, so this refusal can only come from the key file's mode and not from
    // signing twice.
    testsupport::writeFile(dir / "fresh.txt", text);
    r = sign({"sign", secret, dir / "fresh.txt"});
    EXPECT_TRUE(r.exited && r.exitCode == 1) << r.output;
    EXPECT_EQ(readFile(dir / "fresh.txt"), text);

    // A changed byte is found.
    std::string changed = signedText;
    // Turns "2.0" into "3.0" after signing; the signature no longer matches, so verify exits with
    // 1.
    changed[text.find("2.0")] = '3';
    testsupport::writeFile(manifest, changed);
    r = sign({"verify", publicKey, manifest});
    EXPECT_TRUE(r.exited && r.exitCode == 1) << r.output;
}
