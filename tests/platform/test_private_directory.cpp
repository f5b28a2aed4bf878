// Private directories (platform/paths.h): the one private-directory check and the masks its callers
// give it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "platform/window.h"
#include "tests/support/prefix_fixture.h"

using testsupport::TempDir;

// Takes its setup, including m_prefix, from PrefixTest.
class PrivateDirectory : public PrefixTest {};

// OTHERS_WRITE rejects only write bits for group or others: 0755 and 0711 pass, while 0770 and
// 0702 fail. OTHERS_ANY_ACCESS rejects any group or other bit, so of these modes only 0700 passes.
TEST_F(PrivateDirectory, MasksDecideWhatOthersMayDo) {
    TempDir dir;
    struct Case {
        mode_t mode;
        bool noOthersWrite, noOthersAccess;
    } cases[] = {
        {0700, true, true},   {0750, true, false},  {0755, true, false},  {0711, true, false},
        {0770, false, false}, {0702, false, false}, {0777, false, false},
    };
    for (const auto& c : cases) {
        // The same directory is re-moded each round, so each case checks its own mode alone.
        ASSERT_EQ(0, chmod(dir.path().c_str(), c.mode));
        EXPECT_EQ(c.noOthersWrite, platform::isPrivateDirectory(dir.path(), platform::OTHERS_WRITE))
            << std::oct << c.mode;
        EXPECT_EQ(c.noOthersAccess,
                  platform::isPrivateDirectory(dir.path(), platform::OTHERS_ANY_ACCESS))
            << std::oct << c.mode;
    }
    // Back to 0700, a mode that passes both masks, so a false result below comes from the kind of
    // path alone.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0700));

    // Only a real directory counts: not a link to one, not a file, not nothing.
    std::string link = dir / "link";
    ASSERT_EQ(0, symlink(dir.path().c_str(), link.c_str()));
    // The link points at a directory that passes, yet it is rejected: the check does not follow
    // links.
    EXPECT_FALSE(platform::isPrivateDirectory(link, platform::OTHERS_WRITE));
    std::string file = dir / "file";
    testsupport::writeFile(file, "x");
    ASSERT_EQ(0, chmod(file.c_str(), 0600));
    // Mode 0600 has no group or other bits, so the file is rejected only for not being a
    // directory.
    EXPECT_FALSE(platform::isPrivateDirectory(file, platform::OTHERS_WRITE));
    EXPECT_FALSE(platform::isPrivateDirectory(dir / "missing", platform::OTHERS_WRITE));
}

TEST_F(PrivateDirectory, OwnershipProblemNamesTheFault) {
    TempDir dir;
    struct stat st;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    ASSERT_EQ(0, lstat(dir.path().c_str(), &st));
    // An empty string means no problem. Without a mask, 0755 passes, so the default allows others
    // to read.
    EXPECT_EQ("", platform::ownershipProblem("the thing", st));
    EXPECT_EQ("the thing is open to other users",
              platform::ownershipProblem("the thing", st, platform::OTHERS_ANY_ACCESS));
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0775));
    ASSERT_EQ(0, lstat(dir.path().c_str(), &st));
    // A write fault is named as such under either mask.
    EXPECT_EQ("the thing is writable by other users", platform::ownershipProblem("the thing", st));
    EXPECT_EQ("the thing is writable by other users",
              platform::ownershipProblem("the thing", st, platform::OTHERS_ANY_ACCESS));
    // Only the stat copy changes. With mode 0775 still in it, the message names the owner rather
    // than the write bit.
    st.st_uid = geteuid() + 1;
    EXPECT_EQ("the thing belongs to another user (uid " + std::to_string(geteuid() + 1) + ")",
              platform::ownershipProblem("the thing", st));
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0700));
}

// The message endpoints need a runtime directory that others cannot even
// enter: one they may only traverse is passed over for the prefix.
TEST_F(PrivateDirectory, EndpointDirectoryWantsARuntimeDirectoryClosedToOthers) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string savedRuntime = runtime ? runtime : "";
    TempDir own;
    setenv("XDG_RUNTIME_DIR", own.path().c_str(), 1);

    // At 0711, others may traverse the directory, which fails OTHERS_ANY_ACCESS, so
    // messageEndpointDir falls back to the prefix.
    ASSERT_EQ(0, chmod(own.path().c_str(), 0711));
    std::string traversable = platform::messageEndpointDir();
    ASSERT_EQ(0, chmod(own.path().c_str(), 0700));
    std::string closed = platform::messageEndpointDir();

    if (runtime)
        setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(m_prefix / "windows", traversable);
    // Compares only own.path() plus "/quillory-windows/" (size + 18 characters); the rest of the
    // returned name is left unchecked.
    EXPECT_EQ(own.path() + "/quillory-windows/", closed.substr(0, own.path().size() + 18));
    // The endpoint directory created inside the runtime directory must itself be closed to others.
    EXPECT_TRUE(platform::isPrivateDirectory(closed, platform::OTHERS_ANY_ACCESS));
}
