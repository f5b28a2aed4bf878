// Trusted updates through the real launcher and a real server on 127.0.0.1:
// each case ends with the installer started, or with no update, the launcher
// still running and one log line that says why.
#include "tests/updater/md5_collision.h"
#include "tests/updater/update_process_fixture.h"

namespace {

// Build signs with the one-argument signing::sign, as the other cases of this suite do; Nobody
// leaves the manifest unsigned.
enum class Signer { Build, Old, New, Stranger, Nobody };

struct TrustCase {
    std::string name;
    Signer signer;
    std::string registryKeys;  // "old" and "new" name the test's two keys; "" none
    std::string version;
    bool changedAfterSigning;
    bool forgedInstaller;  // same MD5 as the manifest's installer, other SHA-256
    // Sets up a plain http downloaderUrl on another host, with the system proxy pointing at the
    // test server.
    bool plainHttpElsewhere;
    std::string refusal;  // the line that says why; empty: the installer starts
};

// gtest calls this to print a parameter, so failure messages name the case instead of dumping the
// struct's bytes.
void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.name; }

// One refusal line covers both a manifest changed after signing and one signed by an unknown key.
const std::string NO_MATCH =
    "manifest refused: its signature does not match any update public key (changed after "
    "signing, or signed by an unknown key)";

// Case names become test names through the generator at the end of the file, so each must be a
// valid gtest identifier. The installed version is 1.0, as the replay refusals show.
const TrustCase CASES[] = {
    {"ValidSignature", Signer::Build, "", "2.0", false, false, false, ""},
    {"ChangedAfterSigning", Signer::Build, "", "2.0", true, false, false, NO_MATCH},
    {"UnknownKey", Signer::Stranger, "", "2.0", false, false, false, NO_MATCH},
    {"RotationOldKeyStillAccepted", Signer::Old, "old,new", "2.0", false, false, false, ""},
    {"RotationNewKeyAccepted", Signer::New, "old,new", "2.0", false, false, false, ""},
    {"RotationRemovedKeyRefused", Signer::Old, "new", "2.0", false, false, false, NO_MATCH},
    {"SignatureMissing", Signer::Nobody, "", "2.0", false, false, false,
     "manifest refused: it is not signed"},
    {"InstallerMd5MatchesSha256DoesNot", Signer::Build, "", "2.0", false, true, false,
     "installer refused: its SHA-256 is not the manifest's"},
    {"EqualVersionReplayed", Signer::Build, "", "1.0", false, false, false,
     "manifest refused: version 1.0 is not newer than the installed 1.0"},
    {"OlderVersionReplayed", Signer::Build, "", "0.9", false, false, false,
     "manifest refused: version 0.9 is not newer than the installed 1.0"},
    {"PlainHttpToAnotherHost", Signer::Build, "", "2.0", false, false, true,
     "downloaderUrl refused (https:// only; plain http:// only for 127.0.0.1, ::1 or "
     "localhost), using the built-in update base: http://updates.quillory.test/kestrelon"},
};

// The test's own key pairs, one set per process.
const signing::KeyPair& oldKey() {
    // Function-local statics make each key pair once per process, so the keys written to the
    // registry and the keys that sign stay the same within a case.
    static const signing::KeyPair key;
    return key;
}
const signing::KeyPair& newKey() {
    static const signing::KeyPair key;
    return key;
}
const signing::KeyPair& strangerKey() {
    static const signing::KeyPair key;
    return key;
}

}  // namespace

class TrustedUpdate : public UpdateProcess, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TrustedUpdate, InstallerStartedOrNoUpdateWithTheReason) {
    const TrustCase& c = GetParam();
    std::string keys = c.registryKeys;
    // Only the first "old" and the first "new" in the text are replaced; for example, "old,new"
    // becomes the two public keys joined by a comma.
    for (auto [name, key] : {std::pair<std::string, std::string>{"old", oldKey().pub},
                             std::pair<std::string, std::string>{"new", newKey().pub}}) {
        size_t at = keys.find(name);
        if (at != std::string::npos) keys.replace(at, name.size(), key);
    }
    // With no names, no registry value is written, and only the key built into the launcher is
    // left.
    if (!keys.empty()) setRegistry(KEY, "UpdatePublicKeys", keys);

    // The recorder script stands in for the installer and writes the arguments it is started with
    // to m_records/args.
    std::string installer = recorder::script(m_records / "args");
    // What the manifest lists, and what the server hands out as the installer.
    std::string listed = c.forgedInstaller ? collision::first() : installer;
    // In the forged case, the manifest lists the first file of the collision pair, but the server
    // hands out the second: same MD5, different SHA-256.
    std::string served = c.forgedInstaller ? collision::second() : installer;
    // The launcher and library digests are of other text, so the digest comparison asks for the
    // installer; only the installer's lines describe a real file.
    std::string text =
        "quillory.exe=" + md5("some other launcher") +
        "\nkestrelon.dll=" + md5("the next library") + "\nQuilloryFluxInstall.exe=" + md5(listed) +
        "\nquillory.exe.sha256=" + sha256("some other launcher") +
        "\nkestrelon.dll.sha256=" + sha256("the next library") +
        "\nQuilloryFluxInstall.exe.sha256=" + sha256(listed) + "\nversion=" + c.version + "\n";
    switch (c.signer) {
        case Signer::Build:
            text = signing::sign(text);
            break;
        case Signer::Old:
            text = signing::sign(text, oldKey().secret);
            break;
        case Signer::New:
            text = signing::sign(text, newKey().secret);
            break;
        case Signer::Stranger:
            text = signing::sign(text, strangerKey().secret);
            break;
        case Signer::Nobody:
            break;
    }
    // `find("version=") + 8` is the first character of the value, so "2.0" turns into "3.0" after
    // signing and the signature no longer matches.
    if (c.changedAfterSigning) text[text.find("version=") + 8] = '3';

    std::string url;
    if (c.plainHttpElsewhere) {
        // The host resolves nowhere; the system proxy (the test server) would
        // fetch it, were plain http allowed.
        url = "http://updates.quillory.test/kestrelon";
        const std::string settings =
            "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
        // The proxy is turned on before serve, and ProxyServer is written after it, using the test
        // server's port m_port.
        setRegistry(settings, "ProxyEnable", "1", "REG_DWORD");
    }
    serve(text, served, url);
    if (c.plainHttpElsewhere) {
        setRegistry("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                    "ProxyServer", "127.0.0.1:" + m_port);
    }

    if (c.refusal.empty()) {
        // Success path: the launcher must exit on its own with code 0 within 180 s, after starting
        // the installer.
        auto result = testsupport::run({QUILLORY_BINARY}, env(), 180s);
        ASSERT_TRUE(result.exited) << result.output;
        EXPECT_EQ(result.exitCode, 0);
        auto record = recorder::read(m_records / "args");
        ASSERT_TRUE(record.present) << c.name;
        // The installer path is taken from the launcher's own log, and the recorded arguments must
        // be that path, "/S" and "/D=somewhere", each as its own argument.
        std::string path = valueAfter(log(), L + "getting md5 for ");
        EXPECT_EQ(record.args, (Lines{path, "/S", "/D=somewhere"}));
        EXPECT_TRUE(inOrder(
            log(), {L + "Got Manifest", L + "Got Installer", L + "have update, applying: " + path,
                    "Kestrelon::doUpdate() -- calling ShellExecute"}));
        return;
    }

    // Refusal path: the launcher runs as a child process, and the test waits up to 120 s for the
    // line that ends the cycle.
    testsupport::Child launcher({QUILLORY_BINARY}, env());
    // The refusal, then the end of the cycle without an update.
    std::string end = c.forgedInstaller ? L + "Installer and manifest are not the same, re-fetching"
                                        : L + "No update, sleeping";
    EXPECT_TRUE(testsupport::waitFor([&] { return logHas(end); }, 120s)) << c.name;
    Lines lines = log();
    EXPECT_TRUE(inOrder(lines, {L + c.refusal, end})) << c.name;
    // Signal 0 only tests that the process exists, so a result of 0 means the launcher has not
    // exited after the refusal.
    EXPECT_EQ(kill(launcher.pid(), 0), 0) << "the launcher ended";
    EXPECT_FALSE(testsupport::fileExists(m_records / "args"));
    EXPECT_LT(findLine(lines, "Kestrelon::doUpdate() -- calling ShellExecute"), 0);
    EXPECT_LT(
        findLine(lines, L + "have update, applying: " + valueAfter(lines, L + "getting md5 for ")),
        0);
    // The refusal line ends with the refused configured URL; the manifest address that follows
    // must lie on the built-in https base.
    if (c.plainHttpElsewhere) {
        EXPECT_NE(valueAfter(lines, L + "Getting Update Manifest: QuilloryFluxInstallManifest:")
                      .find("https://updates.kestrelon.example/kestrelon/1.0/"),
                  std::string::npos);
    }
    // SIGTERM must end the launcher with exit code 0 within 60 s.
    launcher.sendSignal(SIGTERM);
    auto result = launcher.wait(60s);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedUpdate, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<TrustCase>& info) {
                             return info.param.name;
                         });
