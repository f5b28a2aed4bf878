/*
 * Drives the Config key=value store through files written to a fresh temporary folder, then checks
 * what parse reads, what save writes back and what survives a second round. The cases pin down the
 * format: a '#' cuts a line wherever it stands, only the first '=' splits key from value, the
 * first occurrence of a key wins, and save writes a "# Config" header followed by the non-empty
 * entries sorted by key. Save must either replace the file whole, keeping its mode, or fail and
 * leave the old file untouched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "config/config.h"
#include "tests/support/testsupport.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// One row of the table; `expected` is checked only for keys that the saved file lists, so an entry
// with an empty value, which save drops, is never looked up.
struct LoadCase {
    const char* name;
    std::string file;
    std::map<std::string, std::string> expected;  // every non-empty entry after parse
    std::string savedFile;                        // the file after a save
};

// The values in memory under every key that the saved file lists.
std::map<std::string, std::string> entriesOf(Config& config, const std::string& file) {
    std::map<std::string, std::string> result;
    for (const auto& line : testsupport::splitLines(file)) {
        auto eq = line.find('=');
        // A line holding '=' is never empty, so reading its first character is in range; the
        // header line has no '=' and is skipped by the first test.
        if (eq == std::string::npos || line[0] == '#') continue;
        std::string key = line.substr(0, eq);
        // Looks each key up in memory rather than reading the value from the file, so a value that
        // save altered would show up as a mismatch.
        result[key] = config[key];
    }
    return result;
}

}  // namespace

TEST(Config, LoadAndNormalisingSave) {
    // First row traced: a=1 wins over a later a=9, the comment and the line without '=' are
    // dropped, c= is kept in memory but not written, and b sorts after a, giving "#
    // Config\na=1\nb=2\n".
    const LoadCase cases[] = {
        {"sorted, first occurrence, comment, no equals, empty value",
         "b=2\na=1\n# a comment\na=9\nno equals sign here\nc=\n",
         {{"a", "1"}, {"b", "2"}},
         "# Config\na=1\nb=2\n"},
        {"second equals sign stays in the value",
         "one=two=three\n",
         {{"one", "two=three"}},
         "# Config\none=two=three\n"},
        {"hash cuts the line anywhere",
         "key=val#ue\n#x=1\nother=1 # note\n",
         {{"key", "val"}, {"other", "1 "}},
         "# Config\nkey=val\nother=1 \n"},
        {"blanks around equals belong to key and value",
         "showBalloon = false\n",
         {{"showBalloon ", " false"}},
         "# Config\nshowBalloon = false\n"},
        {"empty key", "=value\n", {{"", "value"}}, "# Config\n=value\n"},
        {"CR LF line ends", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}, "# Config\na=1\nb=2\n"},
        {"line of blanks is skipped", "   \nz=26\n", {{"z", "26"}}, "# Config\nz=26\n"},
        {"no final line end", "last=1", {{"last", "1"}}, "# Config\nlast=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir / "quillory.cfg";
        writeFile(path, c.file);
        Config config(path);
        // Parsing and saving to the same path overwrites the case's input, so the file read back
        // afterwards is purely what save produced.
        ASSERT_TRUE(config.parse());
        ASSERT_TRUE(config.save());
        std::string saved = readFile(path);
        EXPECT_EQ(saved, c.savedFile);
        EXPECT_EQ(entriesOf(config, saved), c.expected);
    }
}

// A file written from what was read reads back with the same values, and
// saving it again changes nothing.
TEST(Config, SavingWhatWasReadGivesBackTheSameValues) {
    struct Case {
        const char* name;
        std::string file;
        std::map<std::string, std::string> values;  // as the first read gives them
    };
    // Only a CR directly before the LF counts as part of the line end: "a=x\r\r\n" loses one CR
    // and keeps "x\r", and a CR ahead of '#' or inside a key stays put.
    const Case cases[] = {
        {"value ending in CR before a comment", "a=x\r#note\nb=1\n", {{"a", "x\r"}, {"b", "1"}}},
        {"value ending in CR before a CR LF line end", "a=x\r\r\n", {{"a", "x\r"}}},
        {"value that is a lone CR", "a=\r#\n", {{"a", "\r"}}},
        {"value ending in CR, last line without a line end", "a=x\r#", {{"a", "x\r"}}},
        {"CR inside a value and a key", "a=x\ry\nk\r=v\n", {{"a", "x\ry"}, {"k\r", "v"}}},
        {"CR LF line ends", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"blanks, equals signs and an empty key", " a = b=c \n=e\n", {{" a ", " b=c "}, {"", "e"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "quillory.cfg";
        writeFile(path, c.file);
        Config first(path);
        ASSERT_TRUE(first.parse());
        for (const auto& [key, value] : c.values) EXPECT_EQ(first[key], value) << key;
        ASSERT_TRUE(first.save());
        const std::string saved = readFile(path);

        Config second(path);
        ASSERT_TRUE(second.parse());
        for (const auto& [key, value] : c.values) EXPECT_EQ(second[key], value) << key;
        ASSERT_TRUE(second.save());
        // A second save of what the first save wrote must give identical bytes, so the format
        // survives a round trip.
        EXPECT_EQ(readFile(path), saved);
    }
}

TEST(Config, EmptyValueLivesOnlyInMemory) {
    TempDir dir;
    std::string path = dir / "quillory.cfg";
    writeFile(path, "c=\nk=v\n");
    Config config(path);
    ASSERT_TRUE(config.parse());
    EXPECT_EQ(config["c"], "");
    // An absent key reads as empty, exactly like a key present with an empty value.
    EXPECT_EQ(config["absent"], "");
    ASSERT_TRUE(config.save());
    EXPECT_EQ(readFile(path), "# Config\nk=v\n");
}

TEST(Config, SetValueSavesAtOnceAndEmptyValueRemovesTheLine) {
    TempDir dir;
    std::string path = dir / "new.cfg";
    Config config(path);
    // setValue writes the file at once, with no separate save call, and re-sorts: downloaderUrl
    // comes before showBalloon.
    config.setValue("showBalloon", "false");
    EXPECT_EQ(readFile(path), "# Config\nshowBalloon=false\n");
    config.setValue("downloaderUrl", "https://example.test/");
    EXPECT_EQ(readFile(path), "# Config\ndownloaderUrl=https://example.test/\nshowBalloon=false\n");
    config.setValue("showBalloon", "");
    EXPECT_EQ(readFile(path), "# Config\ndownloaderUrl=https://example.test/\n");

    // A store that was never parsed still saves, writing the header alone.
    Config empty(dir / "empty.cfg");
    ASSERT_TRUE(empty.save());
    EXPECT_EQ(readFile(dir / "empty.cfg"), "# Config\n");
}

TEST(Config, FileNameRules) {
    TempDir dir;
    Config config("");
    EXPECT_FALSE(config.parse());
    EXPECT_FALSE(config.save());
    EXPECT_EQ(config.setFileName(""), "");
    EXPECT_EQ(config.setFileName(dir / "a.cfg"), "");
    // setFileName returns the previous name; an empty name does not replace it, since the next
    // call still gets a.cfg back.
    EXPECT_EQ(config.setFileName(""), dir / "a.cfg");
    EXPECT_EQ(config.setFileName(dir / "b.cfg"), dir / "a.cfg");

    // A missing file is no error: the store is just empty.
    config["left"] = "over";
    // The name is now b.cfg, which does not exist; parse still succeeds and empties the store,
    // dropping "left".
    EXPECT_TRUE(config.parse());
    EXPECT_EQ(config["left"], "");
}

TEST(Config, ParseReplacesEntriesAndKeepsFirstOccurrence) {
    TempDir dir;
    std::string path = dir / "quillory.cfg";
    writeFile(path, "k=first\nk=second\n");
    Config config(path);
    // An entry set before parse does not survive it: parse replaces the whole store instead of
    // merging into it.
    config["stale"] = "x";
    ASSERT_TRUE(config.parse());
    EXPECT_EQ(config["k"], "first");
    EXPECT_EQ(config["stale"], "");
}

TEST(Config, SaveThatCannotWriteReportsFalseAndKeepsWhatWasThere) {
    TempDir dir;
    writeFile(dir / "plain", "x");
    // The parent "plain" is a regular file, so the target cannot be created at all.
    Config belowAFile(dir / "plain/quillory.cfg");
    belowAFile["a"] = "1";
    EXPECT_FALSE(belowAFile.save());

    // The target cannot be replaced: it stays as it was.
    ASSERT_EQ(mkdir((dir / "taken.cfg").c_str(), 0700), 0);
    writeFile(dir / "taken.cfg/inside", "kept");
    Config onADirectory(dir / "taken.cfg");
    onADirectory["a"] = "1";
    EXPECT_FALSE(onADirectory.save());
    EXPECT_EQ(readFile(dir / "taken.cfg/inside"), "kept");

    // The file itself stays writable, yet with its folder read-only save fails and the old text
    // remains, so save does not write the file in place.
    if (geteuid() != 0) {  // root writes into read-only directories
        std::string path = dir / "quillory.cfg";
        writeFile(path, "# Config\nkeep=1\n");
        chmod(dir.path().c_str(), 0500);
        Config config(path);
        ASSERT_TRUE(config.parse());
        config["new"] = "2";
        EXPECT_FALSE(config.save());
        // Restores the mode before reading, and so that TempDir can remove the folder afterwards.
        chmod(dir.path().c_str(), 0700);
        EXPECT_EQ(readFile(path), "# Config\nkeep=1\n");
    }
}

TEST(Config, SaveReplacesTheFileWholeAndKeepsItsMode) {
    TempDir dir;
    std::string path = dir / "quillory.cfg";
    writeFile(path, "# Config\nold=1\n");
    chmod(path.c_str(), 0640);
    Config config(path);
    ASSERT_TRUE(config.parse());
    config["new"] = "2";
    ASSERT_TRUE(config.save());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The replacement keeps the old file's 0640 mode rather than taking a default one.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readFile(path), "# Config\nnew=2\nold=1\n");
    // No temporary file is left beside it.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir.path() + "' | wc -l) -eq 1").c_str()), 0);
}
