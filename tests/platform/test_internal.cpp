// The platform layer's shared helpers: strict UTF-8, the errno table and the
// lock-file guard.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/file_lock.h"
#include "platform/internal.h"
#include "tests/support/testsupport.h"

namespace {

// The replacement character that each bad byte turns into in the expected wide strings below.
constexpr wchar_t kBad = 0xFFFD;

// Each case runs three decoders over the same bytes. wideFromUtf8 gives one U+FFFD per bad byte,
// and validUtf8 re-encodes each of them as EF BF BD. decodeUtf8 reads only the first sequence. So
// an overlong, surrogate or out-of-range sequence of n bytes yields n replacements, never one: E0
// 80 AF becomes three.
TEST(Internal, Utf8DecodingIsStrict) {
    struct Case {
        const char* name;
        std::string bytes;
        std::wstring wide;  // decoded, bad bytes as U+FFFD
        std::string valid;  // validUtf8 of the bytes
    } cases[] = {
        {"ascii", "A", L"A", "A"},
        {"two bytes", "\xC3\xA9", L"\u00E9", "\xC3\xA9"},
        {"three bytes", "\xE2\x82\xAC", L"\u20AC", "\xE2\x82\xAC"},
        {"four bytes", "\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600)), "\xF0\x9F\x98\x80"},
        {"highest", "\xF4\x8F\xBF\xBF", std::wstring(1, wchar_t(0x10FFFF)), "\xF4\x8F\xBF\xBF"},
        {"overlong two", "\xC0\x80", {kBad, kBad}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong three",
         "\xE0\x80\xAF",
         {kBad, kBad, kBad},
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong four",
         "\xF0\x8F\xBF\xBF",
         {kBad, kBad, kBad, kBad},
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate",
         "\xED\xA0\x80x",
         {kBad, kBad, kBad, L'x'},
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {"above U+10FFFF",
         "\xF4\x90\x80\x80",
         {kBad, kBad, kBad, kBad},
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated at the end", "a\xE2\x82", {L'a', kBad, kBad}, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated before ascii",
         "\xF0\x9F\x98z",
         {kBad, kBad, kBad, L'z'},
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"lone continuation", "\x80", {kBad}, "\xEF\xBF\xBD"},
        {"never a lead", "\xFF", {kBad}, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::wideFromUtf8(c.bytes), c.wide);
        EXPECT_EQ(platform::validUtf8(c.bytes.data(), c.bytes.size()), c.valid);
        // With pos at 0, decodeUtf8 decodes only the first sequence. Its return value must agree
        // with whether that character came out as the replacement.
        size_t pos = 0;
        char32_t first = 0;
        bool valid = platform::decodeUtf8(c.bytes.data(), c.bytes.size(), pos, first);
        EXPECT_EQ(valid, first != platform::kReplacementCharacter);
        // wide[0] is read unchecked; every case has a non-empty wide string.
        EXPECT_EQ(static_cast<wchar_t>(first), c.wide[0]);
    }
}

// Where a conversion puts one replacement for a bad sequence as a whole.
TEST(Internal, Utf8BadSequenceLength) {
    // length is how many bytes from offset 0 badUtf8Length treats as one bad sequence. A byte that
    // can never lead, or a lone continuation byte, counts 1. An overlong or surrogate sequence
    // counts all its bytes. A truncated sequence counts its lead plus the continuations present
    // before the end or a non-continuation byte: F0 9F 98 then 'z' gives 3, and E2 then 'z' gives
    // 1. The count never exceeds what the lead announces, so C3 80 80 gives 2.
    struct Case {
        const char* name;
        std::string bytes;
        size_t length;
    } cases[] = {
        {"never a lead", "\xC0\x80", 1},
        {"lone continuation", "\x80\x80", 1},
        {"above the last lead", "\xF5\x80\x80\x80", 1},
        {"overlong three", "\xE0\x80\xAF", 3},
        {"surrogate", "\xED\xA0\x80x", 3},
        {"truncated at the end", "\xE2\x82", 2},
        {"cut by ascii", "\xF0\x9F\x98z", 3},
        {"cut at once", "\xE2z", 1},
        {"no more than announced", "\xC3\x80\x80", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::badUtf8Length(c.bytes.data(), c.bytes.size(), 0), c.length);
    }
}

// Surrogates and values above 0x10FFFF are no Unicode character, so each becomes the three bytes
// EF BF BD.
TEST(Internal, Utf8EncodingReplacesWhatIsNoCharacter) {
    struct Case {
        const char* name;
        std::wstring wide;
        std::string bytes;
    } cases[] = {
        {"one to four bytes",
         {L'A', 0xE9, 0x20AC, wchar_t(0x1F600)},
         "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"surrogate", {wchar_t(0xDC00)}, "\xEF\xBF\xBD"},
        {"above U+10FFFF", {wchar_t(0x110000)}, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::utf8FromWide(c.wide.c_str()), c.bytes);
    }
    // A null pointer converts to an empty string.
    EXPECT_EQ(platform::utf8FromWide(nullptr), "");
}

TEST(Internal, ErrnoValuesMapToWin32Errors) {
    // The fallback that win32FromErrno returns for an errno it does not map; EIO is such a case
    // here.
    constexpr DWORD kOtherwise = 0xBEEF;
    struct Case {
        int error;
        // Some errnos share one Win32 code: EACCES and EPERM both give access denied, and ENOSPC
        // and EDQUOT both give disk full.
        LONG win32;
    } cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EROFS, ERROR_WRITE_PROTECT},
        {ENOSPC, ERROR_DISK_FULL},
        {EDQUOT, ERROR_DISK_FULL},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {ENOEXEC, ERROR_BAD_EXE_FORMAT},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {EIO, kOtherwise},
    };
    for (const Case& c : cases) {
        // Labels any failure with the errno number of the case.
        SCOPED_TRACE(c.error);
        EXPECT_EQ(platform::win32FromErrno(c.error, kOtherwise), static_cast<DWORD>(c.win32));
    }
}

// held, busy and error tell apart three outcomes: the lock was taken, another holder has it, or
// the file could not be opened for the reason in error.
TEST(Internal, FileLockExcludesOtherHoldersAndReportsFailures) {
    testsupport::TempDir dir;
    std::string path = dir / "queue.lock";
    {
        platform::FileLock first(path);
        ASSERT_TRUE(first.held());
        EXPECT_EQ(first.error(), 0);
        // DontBlock makes this attempt return at once instead of waiting behind first. It fails as
        // busy even within the same process.
        platform::FileLock second(path, platform::FileLock::DontBlock);
        EXPECT_FALSE(second.held());
        EXPECT_TRUE(second.busy());
    }
    // Leaving the block destroyed first and second, which released the lock, so a non-blocking
    // attempt now succeeds.
    platform::FileLock again(path, platform::FileLock::DontBlock);
    EXPECT_TRUE(again.held());

    // A lock file that cannot be opened is a failure with its reason, not a
    // lock held by someone else.
    platform::FileLock missing(dir / "no/such/dir.lock");
    // The parent directory does not exist, so opening fails with ENOENT and is not reported as
    // busy.
    EXPECT_FALSE(missing.held());
    EXPECT_FALSE(missing.busy());
    EXPECT_EQ(missing.error(), ENOENT);
    // A directory at the lock path cannot be opened as a lock file, so the failure is EISDIR.
    ASSERT_EQ(mkdir((dir / "a-directory.lock").c_str(), 0700), 0);
    platform::FileLock directory(dir / "a-directory.lock");
    EXPECT_FALSE(directory.held());
    EXPECT_EQ(directory.error(), EISDIR);
}

}  // namespace
