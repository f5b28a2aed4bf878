// The launcher's registry readers and look-ups (app/registry.h) over a
// private prefix's hive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/constants.h"
#include "app/registry.h"
#include "tests/support/prefix_fixture.h"

using kestrelon::INTERNET_SETTINGS_KEY;
using kestrelon::REGISTRY_ROOT;

namespace {

// Every hive text written in this file begins with this line, except the empty-registry case,
// which writes no text at all.
const std::string HEADER = "QUILLORY-HIVE 1\n";
// Section header whose values the readers find under HKEY_LOCAL_MACHINE and REGISTRY_ROOT.
const std::string APP_KEY = "[HKLM\\SOFTWARE\\Kestrelon\\Quillory]\n";

}  // namespace

class Registry : public PrefixTest {};

TEST_F(Registry, ReadersByTypeAndSize) {
    // One value per stored type, plus REG_SZ strings with and without a terminating zero, with
    // nothing, with only a zero and with a zero inside.
    writeHive(HEADER + APP_KEY +
              "\"sz\"=REG_SZ:\"1.0\\0\"\n"
              "\"noterm\"=REG_SZ:\"abc\"\n"
              "\"empty\"=REG_SZ:\"\"\n"
              "\"zeroonly\"=REG_SZ:\"\\0\"\n"
              "\"inner\"=REG_SZ:\"a\\0b\\0\"\n"
              "\"expand\"=REG_EXPAND_SZ:\"%TEMP%\\0\"\n"
              "\"bin\"=REG_BINARY:hex:41,42,00\n"
              "\"dw\"=REG_DWORD:0x00000002\n"
              "\"dwstr\"=REG_SZ:\"1\\0\"\n"
              "\"qw\"=REG_QWORD:hex:01,00,00,00,00,00,00,00\n");
    // asString picks the reader; found is its expected return, and text or number is the value it
    // must write only when found is true.
    struct Case {
        const char* value;
        bool asString;
        bool found;
        std::string text;
        DWORD number;
    } cases[] = {
        {"sz", true, true, "1.0", 0},
        {"noterm", true, true, "ab", 0},  // the last character is taken for the zero
        {"empty", true, true, "", 0},
        {"zeroonly", true, true, "", 0},
        {"inner", true, true, std::string("a\0b", 3), 0},
        {"expand", true, false, "", 0},
        {"bin", true, false, "", 0},
        {"dw", true, false, "", 0},
        {"absent", true, false, "", 0},
        {"dw", false, true, "", 2},
        {"dwstr", false, false, "", 0},
        {"qw", false, false, "", 0},
        {"absent", false, false, "", 0},
    };
    // The string reader drops one last character, so "a\0b\0" gives the three characters a, zero,
    // b and "\0" gives "", and it refuses REG_EXPAND_SZ, REG_BINARY and REG_DWORD; the number
    // reader accepts only REG_DWORD, refusing a REG_SZ "1" and an eight-byte REG_QWORD.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.asString) {
            // The sentinel shows that a failed read leaves the output untouched.
            std::string value = "unchanged";
            EXPECT_EQ(readRegistryString(HKEY_LOCAL_MACHINE, REGISTRY_ROOT, c.value, value),
                      c.found);
            EXPECT_EQ(value, c.found ? c.text : "unchanged");
        } else {
            DWORD value = 77;
            EXPECT_EQ(readRegistryDword(HKEY_LOCAL_MACHINE, REGISTRY_ROOT, c.value, value),
                      c.found);
            EXPECT_EQ(value, c.found ? c.number : 77u);
        }
    }
    std::string value = "unchanged";
    // A key that is absent altogether fails the same way as an absent value.
    EXPECT_FALSE(readRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\None", "sz", value));
    EXPECT_EQ(value, "unchanged");
}

class Lookups : public PrefixTest {};

TEST_F(Lookups, CurrentPaths) {
    // log is the complete expected log of one call, so any missing or extra line fails the case.
    struct Case {
        const char* name;
        std::string hive;
        std::string version, library;
        std::vector<std::string> log;
    } cases[] = {
        {"machine wins, user asked only for what is missing",
         HEADER + APP_KEY + "\"dll\"=REG_SZ:\"C:\\\\m\\\\kestrelon.dll\\0\"\n" +
             "[HKCU\\SOFTWARE\\Kestrelon\\Quillory]\n\"current\"=REG_SZ:\"2.5\\0\"\n"
             "\"dll\"=REG_SZ:\"C:\\\\u\\\\kestrelon.dll\\0\"\n",
         "2.5",
         "C:\\m\\kestrelon.dll",
         {"getCurrentPaths() -- entering", "getCurrentPaths() -- version: 2.5",
          "getCurrentPaths() -- dll: C:\\m\\kestrelon.dll", "getCurrentPaths() -- exiting"}},
        {"no dll",
         HEADER + APP_KEY + "\"current\"=REG_SZ:\"1.0\\0\"\n",
         "1.0",
         "keep",
         {"getCurrentPaths() -- entering", "getCurrentPaths() -- Could not obtain dll path."}},
        {"expandable version counts as missing",
         HEADER + APP_KEY + "\"current\"=REG_EXPAND_SZ:\"1.0\\0\"\n",
         "keep",
         "keep",
         {"getCurrentPaths() -- entering",
          "getCurrentPaths() -- Could not obtain version directory."}},
        {"empty registry",
         "",
         "keep",
         "keep",
         {"getCurrentPaths() -- entering",
          "getCurrentPaths() -- Could not obtain version directory."}},
    };
    // In the first case the user key has both values and the machine key only dll, yet dll comes
    // out as the machine's path and version as the user's 2.5: a machine value is taken where
    // present and the user root fills only what it lacks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first leaves only this case's lines for the comparison below.
        clearLog();
        writeHive(c.hive);
        // "keep" shows which outputs getCurrentPaths wrote.
        std::string version = "keep", library = "keep";
        // A failed look-up ends the log at its error line with no exiting line; version is written
        // even when dll then fails, and an expandable version counts as missing, so neither output
        // changes.
        getCurrentPaths(version, library);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(library, c.library);
        EXPECT_EQ(logLines(), c.log);
    }
}

TEST_F(Lookups, SystemProxy) {
    // INTERNET_SETTINGS_KEY sections under the user and the machine root; a case uses either or
    // both.
    const std::string userKey = "[HKCU\\" + INTERNET_SETTINGS_KEY + "]\n";
    const std::string machineKey = "[HKLM\\" + INTERNET_SETTINGS_KEY + "]\n";
    // lastLine pins where getSystemProxy stopped; alsoLogged is one more line that must appear
    // somewhere, and an empty alsoLogged skips that check.
    struct Case {
        const char* name;
        std::string hive;
        bool result;
        std::string host, port;
        std::string lastLine;  // the last log line
        std::string alsoLogged;
    } cases[] = {
        {"host and port",
         userKey + "\"ProxyEnable\"=REG_DWORD:1\n"
                   "\"ProxyServer\"=REG_SZ:\"proxy.example:8080\\0\"\n",
         true, "proxy.example", "8080", "getSystemProxy() -- exiting",
         "getSystemProxy() -- proxyPort: 8080"},
        {"no colon", userKey + "\"ProxyEnable\"=REG_DWORD:1\n\"ProxyServer\"=REG_SZ:\"proxy\\0\"\n",
         true, "proxy", "80", "getSystemProxy() -- exiting",
         "getSystemProxy() -- proxyHost: proxy"},
        {"ends in colon",
         userKey + "\"ProxyEnable\"=REG_DWORD:1\n\"ProxyServer\"=REG_SZ:\"proxy:\\0\"\n", true,
         "proxy", "", "getSystemProxy() -- exiting", "getSystemProxy() -- proxyPort: "},
        {"per-protocol list gives its http entry, as the transfers read it",
         userKey +
             "\"ProxyEnable\"=REG_DWORD:1\n\"ProxyServer\"=REG_SZ:\"https=b:2; http=a:1\\0\"\n",
         true, "a", "1", "getSystemProxy() -- exiting",
         "getSystemProxy() -- proxyServer: https=b:2; http=a:1"},
        {"per-protocol list without an http entry gives no proxy",
         userKey + "\"ProxyEnable\"=REG_DWORD:1\n\"ProxyServer\"=REG_SZ:\"https=b:2;ftp=c:3\\0\"\n",
         false, "keep", "keep", "getSystemProxy() -- no http proxy in the proxy server setting",
         "getSystemProxy() -- proxyServer: https=b:2;ftp=c:3"},
        {"enable flag 2 counts as on",
         userKey + "\"ProxyEnable\"=REG_DWORD:2\n\"ProxyServer\"=REG_SZ:\"h:3\\0\"\n", true, "h",
         "3", "getSystemProxy() -- exiting", "getSystemProxy() -- proxyEnable: 2"},
        {"enable flag stored as a string in both roots",
         userKey + "\"ProxyEnable\"=REG_SZ:\"1\\0\"\n\"ProxyServer\"=REG_SZ:\"h:3\\0\"\n" +
             machineKey + "\"ProxyEnable\"=REG_SZ:\"1\\0\"\n",
         false, "keep", "keep",
         "getSystemProxy() -- Could not determine proxy server enable setting", ""},
        {"machine turns it off over the user",
         machineKey + "\"ProxyEnable\"=REG_DWORD:0\n" + userKey +
             "\"ProxyEnable\"=REG_DWORD:1\n\"ProxyServer\"=REG_SZ:\"h:3\\0\"\n",
         false, "keep", "keep", "getSystemProxy() -- system proxy is disabled.",
         "getSystemProxy() -- proxyEnable: 0"},
        {"enabled without a server", userKey + "\"ProxyEnable\"=REG_DWORD:1\n", false, "keep",
         "keep", "getSystemProxy() -- Could not determine proxy server setting", ""},
        {"machine server wins",
         machineKey + "\"ProxyServer\"=REG_SZ:\"m:1\\0\"\n" + userKey +
             "\"ProxyEnable\"=REG_DWORD:1\n\"ProxyServer\"=REG_SZ:\"u:2\\0\"\n",
         true, "m", "1", "getSystemProxy() -- exiting", ""},
    };
    // "h:p" splits at the colon, no colon gives port 80 and a trailing colon an empty port; a
    // semicolon list yields its http= entry, the space after the semicolon ignored, or fails when
    // it has none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        // HEADER is added here for every case, so the cases hold only their sections.
        writeHive(HEADER + c.hive);
        std::string host = "keep", port = "keep";
        // ProxyEnable 2 counts as on like 1, a REG_SZ flag in both roots is an error, and a
        // machine value of either setting overrides the user's.
        EXPECT_EQ(getSystemProxy(host, port), c.result);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        auto lines = logLines();
        ASSERT_FALSE(lines.empty());
        // Each case expects the log to start with the entering line, whatever the result.
        EXPECT_EQ(lines.front(), "getSystemProxy() -- entering");
        EXPECT_EQ(lines.back(), c.lastLine);
        if (!c.alsoLogged.empty()) {
            EXPECT_NE(testsupport::findLine(lines, c.alsoLogged), -1) << c.alsoLogged;
        }
    }
}
