#include <gtest/gtest.h>

#include <string>

#include "platform/process_spawn.h"
#include "tests/support/prefix_fixture.h"
#include "updater/installer_command.h"

namespace {

const std::string HEADER = "QUILLORY-HIVE 1\n";
const std::string UNINSTALL = "[HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::string uninstallEntry(const std::string& keySuffix, const std::string& command) {
    std::string escaped;
    for (char c : command) {
        if (c == '\t') {
            escaped += "\\t";
            continue;
        }
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    return UNINSTALL + "Kestrelon" + keySuffix + "]\n\"UninstallString\"=REG_SZ:\"" + escaped +
           "\\0\"\n";
}

}  // namespace

class InstallerCommand : public PrefixTest {};

TEST_F(InstallerCommand, CarriesOverTheInstallationsOptions) {
    const std::string quoted = "\"C:\\Program Files\\Kestrelon\\Uninstall.exe\"";
    struct Case {
        std::string hive;
        std::string expected;
    };
    const std::string path = "C:\\dl\\QuilloryFluxInstall.exe";
    const Case cases[] = {
        // No uninstall entry at all.
        {"", path + " /S"},
        {uninstallEntry("", quoted + " /S /D=somewhere"), path + " /S /D=somewhere"},
        {uninstallEntry("", quoted + " /D=C:\\K /S"), path + " /S /D=C:\\K "},
        {uninstallEntry("", quoted + " /S"), path + " /S "},
        {uninstallEntry("", quoted), path + " /S"},
        {uninstallEntry("", "C:\\Kestrelon\\Uninstall.exe"), path + " /S"},
        {uninstallEntry("", "C:\\Kestrelon\\Uninstall.exe/D=x"), path + " /S"},
        {uninstallEntry("", "C:\\Kestrelon\\Remove.exe /S /D=x"), path + " /S"},
        {uninstallEntry("", quoted + "\t/S\t/D=tab"), path + " /S\t/D=tab"},
        // The vertical's suffix picks the entry.
        {"[HKLM\\SOFTWARE\\Kestrelon\\Quillory]\n\"Primary\"=REG_SZ:\"Flux\\0\"\n"
         "[HKLM\\SOFTWARE\\Kestrelon\\Quillory\\Vertical]\n\"Flux\"=REG_SZ:\"FX\\0\"\n" +
             uninstallEntry("", quoted + " /S /D=plain") +
             uninstallEntry("-FX", quoted + " /S /D=vertical"),
         path + " /S /D=vertical"},
        // "Primary" without a suffix for it: the plain entry.
        {"[HKLM\\SOFTWARE\\Kestrelon\\Quillory]\n\"Primary\"=REG_SZ:\"Flux\\0\"\n" +
             uninstallEntry("", quoted + " /S /D=plain"),
         path + " /S /D=plain"},
        // A value of another type counts as absent.
        {UNINSTALL + "Kestrelon]\n\"UninstallString\"=REG_DWORD:5\n", path + " /S"},
    };
    for (const Case& c : cases) {
        writeHive(HEADER + c.hive);
        EXPECT_EQ(kestrelon::installerCommandLine(path), c.expected) << c.hive;
    }
}

// Split as the started program sees it, the path comes back whole and "/S" is
// an argument of its own: through ShellExecuteA's parameters (every rule of
// the C runtime) and through CreateProcessA's command line, whose first word
// follows the program-name rule.
TEST_F(InstallerCommand, PathIsQuotedWhenItNeedsIt) {
    struct Case {
        std::string path;
        std::string quoted;
    };
    const Case cases[] = {
        {"C:\\dl\\QuilloryFluxInstall.exe", "C:\\dl\\QuilloryFluxInstall.exe"},
        {"C:\\Program Files\\dl\\Setup.exe", "\"C:\\Program Files\\dl\\Setup.exe\""},
        {"/home/a b/Setup.exe", "\"/home/a b/Setup.exe\""},
        {"/home/a\tb/Setup.exe", "\"/home/a\tb/Setup.exe\""},
        {"/home/a\"b/Setup.exe", "\"/home/a\\\"b/Setup.exe\""},
        {"/home/a\\\"b c/Setup.exe", "\"/home/a\\\\\\\"b c/Setup.exe\""},
        {"C:\\odd dir\\", "\"C:\\odd dir\\\\\""},
    };
    writeHive(HEADER + uninstallEntry("", "\"C:\\K\\Uninstall.exe\" /S /D=x"));
    for (const Case& c : cases) {
        EXPECT_EQ(kestrelon::quoteArgument(c.path), c.quoted) << c.path;
        std::string commandLine = kestrelon::installerCommandLine(c.path);
        EXPECT_EQ(platform::splitArguments(commandLine),
                  (std::vector<std::string>{c.path, "/S", "/D=x"}))
            << commandLine;
        // A Windows file name never holds a quote; the program-name rule has
        // no way to write one.
        if (c.path.find('"') != std::string::npos) continue;
        std::vector<std::string> args = platform::splitCommandLine(commandLine);
        ASSERT_EQ(args.size(), 3u) << commandLine;
        // Nor does it end in a backslash, which that rule keeps doubled.
        if (c.path.back() != '\\') {
            EXPECT_EQ(args[0], c.path) << commandLine;
        }
        EXPECT_EQ(args[1], "/S") << commandLine;
        EXPECT_EQ(args[2], "/D=x") << commandLine;
    }
}
