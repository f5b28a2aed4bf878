/*
 * Tests for getMD5 and toLower: the RFC 1321 messages are hashed from a file, a random file
 * several megabytes long is checked against md5sum, missing and unreadable paths give an empty
 * string and a log line, and a C: path is looked up under platform::driveCDir().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <string>

#include "tests/support/prefix_fixture.h"
#include "updater/md5.h"

using testsupport::TempDir;

class Md5 : public PrefixTest {};

TEST_F(Md5, Rfc1321TestSuite) {
    struct Case {
        std::string message;
        std::string digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    TempDir dir;
    // Every message goes to the same path and replaces the one before, so each digest comes from
    // reading a file, including the zero-length one.
    for (const Case& c : cases) {
        std::string path = dir / "message";
        testsupport::writeFile(path, c.message);
        EXPECT_EQ(getMD5(path), c.digest) << "message \"" << c.message << "\"";
    }
}

// A file many blocks long, with a tail that does not fill a block, against
// the system's own md5sum.
TEST_F(Md5, LargeFileMatchesMd5sum) {
    TempDir dir;
    std::string path = dir / "large.bin";
    // 5 MiB is 81920 whole 64-byte blocks, and the 12345 extra bytes leave a 57-byte tail (12345 -
    // 192 × 64). That is more than the 55 bytes that still leave room for the padding byte and the
    // 8-byte length, so the padding needs one more block.
    std::string data(5 * 1024 * 1024 + 12345, '\0');
    // The fixed seed gives the same bytes on every run; the cast keeps the low byte of each 32-bit
    // output.
    std::mt19937 random(7);
    for (char& c : data) c = static_cast<char>(random());
    testsupport::writeFile(path, data);

    // md5sum reads from stdin here, so its output starts with the 32 hex digits and the first 32
    // characters are the digest.
    auto result = testsupport::run({"/bin/sh", "-c", "md5sum < '" + path + "'"}, {});
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.output;
    std::string expected = result.output.substr(0, 32);

    std::string digest = getMD5(path);
    EXPECT_EQ(digest, expected);
    // The digest must be lowercase hex only, as md5sum prints it.
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(Md5, MissingAndUnreadableFilesHaveNoDigest) {
    TempDir dir;
    std::string missing = dir / "absent.exe";
    EXPECT_EQ(getMD5(missing), "");
    // A directory opens but cannot be read: no digest of part of it.
    EXPECT_EQ(getMD5(dir.path()), "");

    // Open and read failures are logged with different messages, each naming the path; an index of
    // zero or more means the line was found.
    auto lines = logLines();
    EXPECT_GE(testsupport::findLine(lines, "getMD5() -- failed to open " + missing), 0);
    EXPECT_GE(testsupport::findLine(lines, "getMD5() -- failed to read " + dir.path()), 0);
}

TEST_F(Md5, WindowsPathsResolveInThePrefix) {
    ASSERT_TRUE(platform::makeDirs(platform::driveCDir() + "/app"));
    testsupport::writeFile(platform::driveCDir() + "/app/kestrelon.dll", "abc");
    // "abc" has the RFC digest above, so the backslash C: path led to the file written under
    // driveCDir()/app.
    EXPECT_EQ(getMD5("C:\\app\\kestrelon.dll"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ToLower, OnlyLettersChange) {
    EXPECT_EQ(toLower("900150983CD24FB0D6963F7D28E17F72"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(toLower(" AbC-09 "), " abc-09 ");
    EXPECT_EQ(toLower(""), "");
}
