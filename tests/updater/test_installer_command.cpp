#include <gtest/gtest.h>

#include <string>

#include "tests/foundation/foundation_fixture.h"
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
