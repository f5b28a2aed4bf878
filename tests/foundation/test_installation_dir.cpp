// The installation's folder that the launcher hands to the platform for its
// elevation decision: the folder of the machine's "dll" value.
#include <gtest/gtest.h>

#include <string>

#include "app/registry.h"
#include "tests/support/prefix_fixture.h"

// Reuses PrefixTest, so writeHive writes the registry into this test's private prefix.
class InstallationDir : public PrefixTest {};

TEST_F(InstallationDir, IsTheFolderOfTheMachineLibraryValue) {
    const std::string header = "QUILLORY-HIVE 1\n";
    const std::string machine = "[HKLM\\SOFTWARE\\Kestrelon\\Quillory]\n";
    const std::string user = "[HKCU\\SOFTWARE\\Kestrelon\\Quillory]\n";
    // A Windows path maps under the prefix's drive_c with the file name dropped; a native path
    // just loses its file name ("/kestrelon.so" gives "/"); a bare name, an empty value, a
    // non-REG_SZ type, an HKCU entry and an empty hive all give "".
    struct Case {
        const char* name;
        std::string hive;
        std::string expected;
    } cases[] = {
        {"Windows-style path",
         header + machine + "\"dll\"=REG_SZ:\"C:\\\\Program Files\\\\K\\\\kestrelon.dll\\0\"\n",
         m_prefix / "drive_c/Program Files/K"},
        {"native path", header + machine + "\"dll\"=REG_SZ:\"/opt/k/kestrelon.so\\0\"\n", "/opt/k"},
        {"library in the root", header + machine + "\"dll\"=REG_SZ:\"/kestrelon.so\\0\"\n", "/"},
        {"bare file name", header + machine + "\"dll\"=REG_SZ:\"kestrelon.so\\0\"\n", ""},
        {"empty value", header + machine + "\"dll\"=REG_SZ:\"\\0\"\n", ""},
        {"not a string", header + machine + "\"dll\"=REG_EXPAND_SZ:\"/opt/k/k.so\\0\"\n", ""},
        {"the user's entry does not count",
         header + user + "\"dll\"=REG_SZ:\"/home/u/k/kestrelon.so\\0\"\n", ""},
        {"no registry", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the hive, so no earlier case's value can carry over.
        writeHive(c.hive);
        EXPECT_EQ(getInstallationDir(), c.expected);
    }
}
