// Registry: RegOpenKeyExA, RegQueryValueExA and RegCloseKey (platform/registry.h)
// over the hive file (platform/hive.h), and the registry tool that writes it,
// also under hostile or broken input: crafted key names, a prefix or hive that
// another user can write, a FIFO or a directory in place of the hive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "app/constants.h"
#include "app/registry.h"
#include "platform/diag.h"
#include "platform/hive.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/platform/platform_fixture.h"

using namespace std::chrono_literals;
using kestrelon::REGISTRY_ROOT;

namespace {

// The first line every hive text starts with.
const std::string HEADER = "QUILLORY-HIVE 1\n";
const std::string APP_KEY = "HKLM\\SOFTWARE\\Kestrelon\\Quillory";
const std::string APP_SECTION = "[" + APP_KEY + "]\n";

}  // namespace

// A key name is written as one section line: a line break (or another control
// character) in it could add lines of its own, so it is refused and the hive
// keeps its meaning. Value names are quoted and may hold anything.
TEST_F(Faults, KeyNamesCannotChangeTheMeaningOfTheHive) {
    // The good value is what every crafted key below would try to replace.
    ASSERT_EQ(0, reg({"add", APP_KEY, "/v", "dll", "/d", "/good/kestrelon.so"}).exitCode);
    // Written raw, this name would close its section, reopen the application's section and
    // redefine "dll".
    const std::string crafted = "HKLM\\SOFTWARE\\x]\n[" + APP_KEY +
                                "]\n\"dll\"=REG_SZ:\"/evil/kestrelon.so\\0\"\n[HKLM\\SOFTWARE\\y";
    for (const std::string& key : {crafted, std::string("HKLM\\a\nb"), std::string("HKLM\\a\rb"),
                                   std::string("HKLM\\a\tb"), std::string("HKLM\\a\x01")}) {
        SCOPED_TRACE(key);
        auto added = reg({"add", key, "/v", "v", "/d", "d"});
        // Every refusal exits with 1 and names the reason. The stored library value, with its
        // terminator, stays as it was.
        EXPECT_EQ(1, added.exitCode) << added.output;
        EXPECT_NE(std::string::npos, added.output.find("Invalid key name")) << added.output;
        EXPECT_EQ(std::string("/good/kestrelon.so") + '\0', libraryValue());
    }
    // A value name may hold a line break, a quote and a bracket because it is written quoted.
    auto odd = reg({"add", APP_KEY, "/v", "line\nbreak\"]", "/d", "x"});
    EXPECT_EQ(0, odd.exitCode) << odd.output;
    EXPECT_EQ(std::string("/good/kestrelon.so") + '\0', libraryValue());
    // The query spells the name in other case and still finds it, so value names match without
    // regard to case.
    auto queried = reg({"query", APP_KEY, "/v", "LINE\nBREAK\"]"});
    EXPECT_EQ(0, queried.exitCode) << queried.output;

    auto help = reg({"--help"});
    EXPECT_EQ(0, help.exitCode);
    EXPECT_NE(std::string::npos, help.output.find("usage:")) << help.output;
    // An unknown command exits with 2, unlike the 1 of a refused operation.
    EXPECT_EQ(2, reg({"bogus"}).exitCode);
}

// A prefix or hive that another user owns or can write could name a library
// for the launcher to load: it is refused with a clear reason, by the
// launcher's registry and by the registry tool.
TEST_F(Faults, ForeignOrWritablePrefixAndHiveAreRefused) {
    writeHive(HEADER + "[" + APP_KEY + "]\n\"dll\"=REG_SZ:\"/x/kestrelon.so\\0\"\n");
    const std::string prefix = m_prefix.path(), hive = platform::hivePath();
    struct Case {
        const char* name;
        std::string path;
        mode_t mode;
        bool otherOwner;
        std::string reason;
    } cases[] = {
        {"prefix writable by all", prefix, 0777, false,
         "the installation prefix " + prefix + " is writable by other users"},
        {"prefix writable by the group", prefix, 0770, false,
         "the installation prefix " + prefix + " is writable by other users"},
        {"hive writable by the group", hive, 0660, false,
         "the registry " + hive + " is writable by other users"},
        {"prefix of another user", prefix, 0700, true,
         "the installation prefix " + prefix + " belongs to another user (uid 65534)"},
        {"hive of another user", hive, 0600, true,
         "the registry " + hive + " belongs to another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Handing a file to uid 65534 needs root, so those cases are skipped otherwise.
        if (c.otherOwner && geteuid() != 0) continue;  // only root can give a file away
        struct stat before;
        // The original owner and mode are kept so the case can restore them.
        ASSERT_EQ(0, stat(c.path.c_str(), &before));
        ASSERT_EQ(0, chmod(c.path.c_str(), c.mode));
        if (c.otherOwner) {
            ASSERT_EQ(0, chown(c.path.c_str(), 65534, 65534));
        }
        // The log is cleared so the line search below sees only this case's output.
        clearLog();
        HKEY key = nullptr;
        // A refused hive reads as empty, so the key is reported missing rather than denied.
        EXPECT_EQ(
            ERROR_FILE_NOT_FOUND,
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrelon\\Quillory", 0, KEY_READ, &key));
        EXPECT_NE(
            testsupport::findLine(logLines(), "Registry -- " + c.reason + "; refusing to read " +
                                                  hive + ", reading it as empty"),
            -1)
            << testsupport::readFile(m_logDir / "test.log");
        auto queried = reg({"query", APP_KEY});
        EXPECT_EQ(1, queried.exitCode);
        EXPECT_NE(std::string::npos,
                  queried.output.find("ERROR: Refusing to use the registry: " + c.reason))
            << queried.output;
        // Owner and mode are restored. Masking with 07777 drops the file-type bits that st_mode
        // also holds.
        ASSERT_EQ(0, chown(c.path.c_str(), before.st_uid, before.st_gid));
        ASSERT_EQ(0, chmod(c.path.c_str(), before.st_mode & 07777));
        // Trusted again, the hive is read again.
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrelon\\Quillory",
                                               0, KEY_READ, &key));
        RegCloseKey(key);
    }
}

// Something other than a file under the hive's name is reported for what it
// is; a FIFO is never waited on.
TEST_F(Faults, AHiveThatIsNoFileIsReportedWithoutWaiting) {
    const std::string hive = platform::hivePath();
    // Opening a FIFO for reading normally blocks until a writer appears. The 30-second limit shows
    // the tool never waits.
    ASSERT_EQ(0, mkfifo(hive.c_str(), 0600));
    auto queried = reg({"query", APP_KEY}, 30s);
    EXPECT_FALSE(queried.timedOut);
    EXPECT_EQ(1, queried.exitCode);
    EXPECT_NE(std::string::npos, queried.output.find("it is a FIFO, not a file")) << queried.output;
    ASSERT_EQ(0, unlink(hive.c_str()));

    ASSERT_EQ(0, mkdir(hive.c_str(), 0700));
    queried = reg({"query", APP_KEY});
    EXPECT_EQ(1, queried.exitCode);
    EXPECT_NE(std::string::npos, queried.output.find("it is a directory, not a file"))
        << queried.output;
    HKEY key = nullptr;
    // The launcher's registry treats a directory hive as damaged and empty, and logs the line
    // checked below.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key));
    EXPECT_NE(testsupport::findLine(logLines(), "Registry -- hive " + hive +
                                                    " is damaged (it is a directory, not a "
                                                    "file); reading it as empty"),
              -1);
    ASSERT_EQ(0, rmdir(hive.c_str()));
}

// Look-ups by name in any case through the indexes, also after changes, and
// a large hive read whole.
TEST_F(Faults, HiveIndexesFollowChanges) {
    using platform::hive::Root;
    platform::hive::Hive h;
    std::string text = HEADER;
    // 40000 keys, each with one DWORD value named after its index, exercise whole-file parsing and
    // the indexes at size.
    for (int i = 0; i < 40000; ++i) {
        text += "[HKLM\\SOFTWARE\\Many\\Key" + std::to_string(i) + "]\n\"v" + std::to_string(i) +
                "\"=REG_DWORD:" + std::to_string(i) + "\n";
    }
    std::string error;
    ASSERT_TRUE(platform::hive::parse(text, h, error)) << error;
    ASSERT_EQ(40000u, h.keys.size());
    // A parent key exists through its children and matches in any case, but only under its own
    // root.
    EXPECT_TRUE(h.keyExists(Root::LocalMachine, "software\\MANY"));
    EXPECT_FALSE(h.keyExists(Root::CurrentUser, "software\\MANY"));
    const platform::hive::Key* k = h.findKey(Root::LocalMachine, "SOFTWARE\\many\\KEY39999");
    ASSERT_NE(nullptr, k);
    ASSERT_NE(nullptr, k->findValue("V39999"));

    // key() returns the key, creating it if needed; findKey finds it later.
    platform::hive::Key& key = h.key(Root::CurrentUser, "Software\\New");
    key.setValue({"Name", REG_SZ, "1"});
    // Setting a name that differs only in case replaces the data but keeps the first spelling and
    // its position.
    key.setValue({"NAME", REG_SZ, "2"});  // the same value, in its place
    key.setValue({"other", REG_SZ, "3"});
    ASSERT_EQ(2u, key.values.size());
    EXPECT_EQ("2", key.findValue("name")->data);
    EXPECT_EQ("Name", key.values[0].name);
    // Removal also matches in any case and reports that something was removed.
    EXPECT_TRUE(key.removeValue("NAME"));
    EXPECT_EQ(nullptr, key.findValue("name"));
    EXPECT_EQ("3", key.findValue("OTHER")->data);

    // Removing a key removes its whole subtree, so Key1 below it is gone too.
    EXPECT_TRUE(h.removeKey(Root::LocalMachine, "SOFTWARE\\Many"));
    EXPECT_FALSE(h.keyExists(Root::LocalMachine, "SOFTWARE\\Many"));
    EXPECT_EQ(nullptr, h.findKey(Root::LocalMachine, "SOFTWARE\\Many\\Key1"));
    ASSERT_NE(nullptr, h.findKey(Root::CurrentUser, "software\\new"));
    // CurrentUser's SOFTWARE now exists only through the key created above.
    EXPECT_TRUE(h.keyExists(Root::CurrentUser, "SOFTWARE"));
}

class Registry : public PrefixTest {};

TEST_F(Registry, QueryReportsStoredSizeAndTypeAsWindowsDoes) {
    // One value is stored with its terminator and one without. The size reported is the stored
    // byte count, 4 and 3, with no terminator added.
    writeHive(HEADER + APP_SECTION + "\"withzero\"=REG_SZ:\"abc\\0\"\n\"nozero\"=REG_SZ:\"abc\"\n");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\KESTRELON\\quillory", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // A null data pointer with a size pointer asks only for type and size.
    ASSERT_EQ(RegQueryValueExA(key, "WITHZERO", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 4u);
    ASSERT_EQ(RegQueryValueExA(key, "nozero", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3u);

    char small[2];
    size = sizeof small;
    // A 2-byte buffer for 3 stored bytes gives ERROR_MORE_DATA, and size is set to the 3 needed.
    EXPECT_EQ(
        RegQueryValueExA(key, "nozero", nullptr, &type, reinterpret_cast<LPBYTE>(small), &size),
        ERROR_MORE_DATA);
    EXPECT_EQ(size, 3u);
    char big[8] = {};
    size = sizeof big;
    ASSERT_EQ(RegQueryValueExA(key, "nozero", nullptr, &type, reinterpret_cast<LPBYTE>(big), &size),
              ERROR_SUCCESS);
    // With room to spare, size becomes the 3 bytes actually copied.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::string(big, 3), "abc");
    EXPECT_EQ(RegQueryValueExA(key, "absent", nullptr, &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // Parent keys exist through their children; unknown keys do not.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // The same path under another root is a different key.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Kestrelon\\Quillory", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

namespace {
// The diagnostic sink is a plain function, so it reaches the test's vector through this pointer.
// The pointer must be set before the sink is installed.
std::vector<std::string>* g_diagnostics = nullptr;
void collectDiagnostic(const std::string& line) { g_diagnostics->push_back(line); }
}  // namespace

TEST_F(Registry, DamagedHiveReadsAsEmptyWithOneLine) {
    // Damage in turn: no header, an unterminated string, a DWORD wider than 32 bits, a binary
    // value in an unaccepted form, a value outside any section, an unknown root, an unknown type
    // and an unknown escape.
    const std::string damaged[] = {
        "not a hive at all\n",
        HEADER + APP_SECTION + "\"x\"=REG_SZ:\"unterminated\n",
        HEADER + APP_SECTION + "\"x\"=REG_DWORD:0x1ffffffff\n",
        HEADER + APP_SECTION + "\"x\"=REG_BINARY:hex:1,2\n",
        HEADER + "\"x\"=REG_SZ:\"outside a key\"\n",
        HEADER + "[HKXX\\SOFTWARE]\n",
        HEADER + APP_SECTION + "\"x\"=REG_WHAT:\"a\"\n",
        HEADER + APP_SECTION + "\"x\"=REG_SZ:\"bad escape \\q\"\n",
    };
    std::vector<std::string> diagnostics;
    g_diagnostics = &diagnostics;
    platform::setDiagnosticSink(collectDiagnostic);
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        diagnostics.clear();
        writeHive(text);
        std::string value = "unchanged";
        // Three reads of the same damaged text still yield exactly one diagnostic.
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(readRegistryString(HKEY_LOCAL_MACHINE, REGISTRY_ROOT, "x", value));
        }
        // A failed read leaves the output string untouched.
        EXPECT_EQ(value, "unchanged");
        ASSERT_EQ(diagnostics.size(), 1u);
        EXPECT_NE(diagnostics[0].find("damaged"), std::string::npos);
    }
    // Repaired, it is read again.
    diagnostics.clear();
    writeHive(HEADER + APP_SECTION + "\"x\"=REG_SZ:\"ok\\0\"\n");
    std::string value;
    // The stored terminator is not part of the returned string, and a good hive adds no
    // diagnostic.
    EXPECT_TRUE(readRegistryString(HKEY_LOCAL_MACHINE, REGISTRY_ROOT, "x", value));
    EXPECT_EQ(value, "ok");
    EXPECT_TRUE(diagnostics.empty());
    platform::setDiagnosticSink(nullptr);
}

TEST_F(Registry, HiveRoundTrip) {
    platform::hive::Hive hive;
    auto& key = hive.key(platform::hive::Root::CurrentUser, "Software\\Odd \"name\"");
    // An empty value name, and data with control characters, non-ASCII bytes and a trailing NUL,
    // whose length is given explicitly.
    key.values.push_back({"", REG_SZ, std::string("line\n\ttab\\ \"q\" \x01\xc3\xa9\0", 19)});
    key.values.push_back({"Dw", REG_DWORD, std::string("\x2a\0\0\0", 4)});
    key.values.push_back({"Bin", REG_BINARY, std::string("\0\xff", 2)});
    // Type 9 has no type name here, yet its data must survive unchanged.
    key.values.push_back({"Type9", 9, "raw"});
    std::string text = platform::hive::serialize(hive);
    platform::hive::Hive back;
    std::string error;
    ASSERT_TRUE(platform::hive::parse(text, back, error)) << error << "\n" << text;
    ASSERT_EQ(back.keys.size(), 1u);
    ASSERT_EQ(back.keys[0].values.size(), 4u);
    // Names, types and data must all come back byte for byte, in the same order.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(back.keys[0].values[i].name, key.values[i].name);
        EXPECT_EQ(back.keys[0].values[i].type, key.values[i].type);
        EXPECT_EQ(back.keys[0].values[i].data, key.values[i].data);
    }
}

TEST_F(Platform, RegToolWritesWhatTheReadersSee) {
    const std::string tool = QUILLORY_REG_BINARY;
    // The real tool binary runs with QUILLORY_PREFIX pointing at the test prefix, so it writes the
    // hive the readers below use.
    const std::map<std::string, std::string> env = {{"QUILLORY_PREFIX", m_prefix.path()}};
    const std::string key = "HKLM\\SOFTWARE\\Kestrelon\\Quillory";
    struct Step {
        std::vector<std::string> args;
        int exitCode;
    } steps[] = {
        {{"add", key, "/v", "current", "/t", "REG_SZ", "/d", "1.0"}, 0},
        {{"add", key, "/v", "noterm", "/d", "abc", "/noterm"}, 0},
        {{"add", key, "/v", "UpdateLoopDelay", "/t", "REG_DWORD", "/d", "0x1e"}, 0},
        {{"add", key, "/v", "Dec", "/t", "REG_DWORD", "/d", "4294967295"}, 0},
        {{"add", key, "/v", "Big", "/t", "REG_DWORD", "/d", "4294967296"}, 1},
        {{"add", key, "/v", "Bad", "/t", "REG_DWORD", "/d", "12abc"}, 1},
        {{"add", key, "/v", "Bin", "/t", "REG_BINARY", "/d", "0aff"}, 0},
        {{"add", "HKXX\\Software", "/v", "x", "/d", "y"}, 1},
        {{"add", "HKCU\\Software\\Temp", "/v", "gone", "/d", "y"}, 0},
        {{"delete", "HKCU\\Software\\Temp", "/f"}, 0},
        {{"delete", key, "/v", "nosuch"}, 1},
    };
    for (const auto& s : steps) {
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), s.args.begin(), s.args.end());
        auto r = testsupport::run(argv, env);
        // The message shows the command and the step's last argument to tell steps apart.
        EXPECT_EQ(r.exitCode, s.exitCode) << s.args[0] << " " << s.args.back() << "\n" << r.output;
    }
    std::string text;
    EXPECT_TRUE(
        readRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrelon\\Quillory", "current", text));
    EXPECT_EQ(text, "1.0");
    EXPECT_TRUE(
        readRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrelon\\Quillory", "noterm", text));
    // The value added with /noterm, "abc", reads back one byte shorter.
    EXPECT_EQ(text, "ab");
    DWORD number = 0;
    EXPECT_TRUE(readRegistryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrelon\\Quillory",
                                  "updateloopdelay", number));
    // The name is looked up in lower case, and the hexadecimal 0x1e was stored as 30.
    EXPECT_EQ(number, 30u);
    EXPECT_TRUE(
        readRegistryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrelon\\Quillory", "Dec", number));
    EXPECT_EQ(number, 4294967295u);
    HKEY handle;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Temp", 0, KEY_READ, &handle),
              ERROR_FILE_NOT_FOUND);

    auto q = testsupport::run({tool, "query", key, "/v", "Bin"}, env);
    EXPECT_EQ(q.exitCode, 0);
    // The query prints binary data as upper-case hex.
    EXPECT_NE(q.output.find("Bin    REG_BINARY    0AFF"), std::string::npos) << q.output;

    // A damaged hive is never overwritten.
    testsupport::writeFile(platform::hivePath(), "garbage\n");
    auto r = testsupport::run({tool, "add", key, "/v", "x", "/d", "y"}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(testsupport::readFile(platform::hivePath()), "garbage\n");
}
