// Shell notify icon (platform/shellapi.h): the text fields of the icon record,
// filled with lstrcpynA, which never cuts a UTF-8 character in two.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/shellapi.h"
#include "tests/support/testsupport.h"

using testsupport::repeat;

namespace {

bool validUtf8Prefix(const char* s) { return g_utf8_validate(s, -1, nullptr); }

}  // namespace

TEST(NotifyIconRecord, CopyCutsNeverSplitACharacter) {
    struct Case {
        std::string text;
        int field;
        size_t expectedBytes;
    } cases[] = {
        {repeat("a", 300), 256, 255},
        {repeat("a", 100), 64, 63},
        {repeat("a", 63), 64, 63},
        {repeat("a", 200), 128, 127},
        {repeat("\xc3\xa9", 100), 64, 62},        // é: 31 whole characters
        {"a" + repeat("\xc3\xa9", 100), 64, 63},  // ends exactly on a boundary
        {repeat("\xe6\x97\xa5", 100), 256, 255},  // 日: 85 whole characters
        {"ab" + repeat("\xe6\x97\xa5", 100), 256, 254},
        {repeat("\xf0\x9f\x98\x80", 40), 128, 124},  // 4-byte characters
        {"", 64, 0},
    };
    for (const Case& c : cases) {
        char buf[256];
        memset(buf, 'X', sizeof buf);
        ASSERT_EQ(lstrcpynA(buf, c.text.c_str(), c.field), buf);
        EXPECT_EQ(strlen(buf), c.expectedBytes) << c.text.size() << " into " << c.field;
        EXPECT_TRUE(validUtf8Prefix(buf));
        EXPECT_EQ(std::string(buf), c.text.substr(0, c.expectedBytes));
    }
}
