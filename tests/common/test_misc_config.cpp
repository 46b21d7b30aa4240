// apprc reader: line kinds, lookup order, user and factory files, and the
// exact messages on standard output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "capture.h"
#include "common/misc_config.h"
#include "common/regular_file.h"
#include "support/proc.h"

namespace {

// Writes small config files into a scratch directory, loads them, and checks both the resulting
// list and the exact text printed on the way. This struct carries the two results of one load and
// owns the list, so it is freed even when a failed ASSERT leaves the test early. The list holds
// sections, each with its own entries, newest first, and this order decides which duplicate a
// lookup returns and how a saved file is laid out. Later tests cover the choice between user and
// factory files, and changing and saving values.
struct loaded {
    config_section* config = nullptr;
    std::string out;
    ~loaded() { config_free(config); }
};

class Config : public ::testing::Test {
protected:
    std::string put(const std::string& name, const std::string& text)
    {
        std::string path = dir.file(name);
        // EXPECT rather than ASSERT, because gtest's fatal checks work only in functions that
        // return void.
        EXPECT_TRUE(write_file(path, text));
        return path;
    }
    // Expects a fresh loaded object: config is overwritten without freeing an earlier list. The
    // capture ends with this function, so a test can open its own afterwards.
    void load(loaded& l, const std::string& path)
    {
        stdout_capture cap;
        l.config = config_load(path.c_str());
        l.out = cap.stop();
    }
    temp_dir dir;
};

TEST_F(Config, LinesSectionsAndLastOccurrenceWins)
{
    std::string path = put("apprc",
                           "# comment\n"
                           "; other comment\n"
                           "\n"
                           "[talk]\n"
                           "loglevel=3\n"
                           "name=first\n"
                           "name=second\n"
                           "[misc]\n"
                           "is_tamzu_device=0\n"
                           "equals=a=b\n"
                           "double==b\n"
                           "empty=\n"
                           "spaced = 4\n"
                           "cr=1\r\n"
                           "[talk]\n"
                           "loglevel=4\n"
                           "[with blank ]\n"
                           "k=v");
    loaded l;
    load(l, path);
    ASSERT_NE(l.config, nullptr);
    EXPECT_EQ(l.out, "load config from file " + path + "\n");
    // The value ends at a second "=", so "equals=a=b" gives "a", yet adjacent signs count as one
    // separator, so "double==b" gives "b". Blanks are kept on both sides: "spaced = 4" is found
    // only under "spaced " and yields " 4". Just the newline is stripped, which leaves the
    // carriage return in "1\r". Names are case-sensitive, and a null value here means the lookup
    // must find nothing.
    struct row {
        const char* section;
        const char* key;
        const char* value;
    } rows[] = {
        {"talk", "loglevel", "4"},  // second [talk] section comes later in the file
        {"talk", "name", "second"},
        {"misc", "is_tamzu_device", "0"},
        {"misc", "equals", "a"},
        {"misc", "double", "b"},
        {"misc", "empty", ""},
        {"misc", "spaced", nullptr},
        {"misc", "spaced ", " 4"},
        {"misc", "cr", "1\r"},
        {"with blank ", "k", "v"},
        {"Talk", "loglevel", nullptr},
        {"talk", "missing", nullptr},
        {"none", "loglevel", nullptr},
    };
    for (const auto& r : rows) {
        const char* v = config_lookup(l.config, r.section, r.key);
        if (r.value)
            EXPECT_STREQ(v, r.value) << r.section << "/" << r.key;
        else
            EXPECT_EQ(v, nullptr) << r.section << "/" << r.key;
    }
    // Both lists run in reverse file order.
    ASSERT_STREQ(l.config->name, "with blank ");
    ASSERT_NE(l.config->next, nullptr);
    EXPECT_STREQ(l.config->next->name, "talk");
    // Repeated sections are not merged: the list is "with blank ", the second [talk], [misc], the
    // first [talk]. The second [talk] holds no "name", so that lookup has to go on to the first
    // one, where "second" stands ahead of "first".
    config_section* misc = l.config->next->next;
    ASSERT_NE(misc, nullptr);
    EXPECT_STREQ(misc->name, "misc");
    EXPECT_STREQ(misc->entries->key, "cr");
    EXPECT_STREQ(misc->next->name, "talk");
    EXPECT_STREQ(misc->next->entries->key, "name");
    EXPECT_STREQ(misc->next->entries->value, "second");
    EXPECT_EQ(misc->next->next, nullptr);
}

TEST_F(Config, BadLinesAreReportedAndSkipped)
{
    // An entry before any section is refused, as is a comment that does not start in the first
    // column. The message repeats the line with its own newline and adds another, hence the blank
    // lines in the expected text. "[last]" ends the file without a newline: it is not accepted as
    // a section, and its message ends in a single newline.
    std::string path = put("apprc",
                           "before=1\n"
                           "[talk]\n"
                           "  # indented comment\n"
                           "novalue\n"
                           "=b\n"
                           "loglevel=3\n"
                           "[last]");
    loaded l;
    load(l, path);
    ASSERT_NE(l.config, nullptr);
    EXPECT_EQ(l.out, "load config from file " + path + "\n"
                     "Failed to parse config line: before=1\n\n"
                     "Failed to parse config line:   # indented comment\n\n"
                     "Failed to parse config line: novalue\n\n"
                     "Failed to parse config line: =b\n\n"
                     "Failed to parse config line: [last]\n");
    EXPECT_STREQ(config_lookup(l.config, "talk", "loglevel"), "3");
    EXPECT_EQ(config_lookup(l.config, "last", "loglevel"), nullptr);
    EXPECT_STREQ(l.config->name, "talk");
    EXPECT_EQ(l.config->next, nullptr);
}

TEST_F(Config, LongLineIsReadInPiecesOf255)
{
    // The first piece takes 255 of the 300 characters: "k=" and 253 of the v's. That leaves 45,
    // the length of tail. The "other" entry after it shows that reading picks up again at the next
    // real line.
    std::string key_line = "k=" + std::string(298, 'v');  // 300 characters
    std::string tail(45, 'v');
    std::string path = put("apprc", "[s]\n" + key_line + "\n" + "other=" + tail + "\n");
    loaded l;
    load(l, path);
    ASSERT_NE(l.config, nullptr);
    EXPECT_STREQ(config_lookup(l.config, "s", "k"), std::string(253, 'v').c_str());
    // The second piece, 45 characters and the newline, has no "=": reported.
    EXPECT_EQ(l.out, "load config from file " + path + "\nFailed to parse config line: " + tail + "\n\n");
    EXPECT_STREQ(config_lookup(l.config, "s", "other"), tail.c_str());
}

TEST_F(Config, LongLineSecondPieceCanBeAnEntry)
{
    // The x's fill the first piece exactly, so the second begins at "late=1" and is parsed as a
    // line of its own.
    std::string path = put("apprc", "[s]\n" + std::string(255, 'x') + "late=1\n");
    loaded l;
    load(l, path);
    ASSERT_NE(l.config, nullptr);
    EXPECT_STREQ(config_lookup(l.config, "s", "late"), "1");
}

TEST_F(Config, FilesThatLoadAsNothing)
{
    // A null result does not mean that the file failed to open: one without sections gives null as
    // well. "[]" abandons the whole load, discarding the [talk] already read, and "x=1" after it
    // is not even reported. With CRLF endings "]" is not directly before the newline, so no
    // section opens and the entry below has nowhere to go.
    struct row {
        const char* name;
        std::string text;
        std::string extra_out;
    } rows[] = {
        {"empty", "", ""},
        {"no_section", "# only a comment\n", ""},
        {"empty_brackets", "[talk]\nloglevel=3\n[]\nx=1\n", "Failed to allocate memory for module\n"},
        {"crlf", "[talk]\r\nloglevel=3\r\n",
         "Failed to parse config line: [talk]\r\n\nFailed to parse config line: loglevel=3\r\n\n"},
    };
    for (const auto& r : rows) {
        std::string path = put(r.name, r.text);
        loaded l;
        load(l, path);
        EXPECT_EQ(l.config, nullptr) << r.name;
        EXPECT_EQ(l.out, "load config from file " + path + "\n" + r.extra_out) << r.name;
    }
}

// Only regular files within 64 KiB are read: a FIFO must not block, a
// directory is no file, and a huge file of short lines must not become a
// huge list (10 MiB once took the daemon to 223 MB).
TEST_F(Config, OnlyRegularFilesWithinTheBoundAreRead)
{
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string big;
    big.reserve(CONFIG_FILE_MAX + 8);
    big = "[talk]\n";
    // Stops at the first size above the bound, at most 4 bytes over, so the reserved 8 extra bytes
    // are enough.
    while ((long)big.size() <= CONFIG_FILE_MAX)
        big += "a=b\n";
    // The two lines take 7 + 11 = 18 characters, so the filler brings the file to exactly
    // CONFIG_FILE_MAX, which must still load. However the filler is split, each piece starts with
    // "#" and counts as a comment.
    std::string at_bound = "[talk]\nloglevel=3\n" + std::string(CONFIG_FILE_MAX - 18, '#');
    const struct {
        std::string path;
        const char* why;  // null: loads
    } rows[] = {
        {fifo, "not a regular file"},
        {dir.path(), "not a regular file"},
        {put("big", big), "too large"},
        {put("at_bound", at_bound), nullptr},
    };
    for (const auto& r : rows) {
        loaded l;
        load(l, r.path);
        if (r.why) {
            EXPECT_EQ(l.config, nullptr) << r.path;
            EXPECT_EQ(l.out, "load config from file " + r.path + "\nFailed to open file [" + r.path + "]: [" +
                                 r.why + "]\n");
        } else {
            ASSERT_NE(l.config, nullptr) << l.out;
            EXPECT_STREQ(config_lookup(l.config, "talk", "loglevel"), "3");
        }
    }
}

TEST_F(Config, OddBytesAreSafe)
{
    std::string text = "[s]\n";
    // The explicit length is needed because a string built from the bare literal would end at the
    // leading NUL and be empty.
    text += std::string("\0abc=1\n", 7);
    // Lone brackets, bare separators and an unclosed section name: none may add a section or an
    // entry, as the two checks at the end confirm.
    text += "[\n]\n=\n==\n[x\n";
    text += std::string("k=\0v\n", 5);
    std::string path = put("odd", text);
    loaded l;
    load(l, path);
    ASSERT_NE(l.config, nullptr);
    EXPECT_EQ(config_lookup(l.config, "s", "abc"), nullptr);
    // The value token ends at the NUL byte: "k=" has no value.
    EXPECT_EQ(config_lookup(l.config, "s", "k"), nullptr);
    EXPECT_EQ(l.config->next, nullptr);
    EXPECT_EQ(l.config->entries, nullptr);
}

TEST_F(Config, MissingOrNullPath)
{
    loaded l;
    load(l, dir.file("missing"));
    EXPECT_EQ(l.config, nullptr);
    EXPECT_EQ(l.out, "load config from file " + dir.file("missing") +
                         "\nFailed to open file [" + dir.file("missing") + "]: [No such file or directory]\n");
    stdout_capture cap;
    // A null or empty path returns before the "load config" line is printed, unlike a path that
    // does not exist.
    EXPECT_EQ(config_load(nullptr), nullptr);
    EXPECT_EQ(config_load(""), nullptr);
    EXPECT_EQ(cap.stop(), "");
}

TEST_F(Config, UserFileFirstThenFactory)
{
    std::string user = put("user", "[talk]\nloglevel=1\n");
    std::string factory = put("factory", "[talk]\nloglevel=2\n");
    std::string missing = dir.file("missing");
    std::string bad = put("bad", "[]\n");

    // The level shows which file was used: 1 for user, 2 for factory, null for neither. A missing
    // user file is passed over without an open error, whereas one that exists but fails to load is
    // reported before the factory file is tried. When both are missing, the final line still names
    // the factory path as the source.
    struct row {
        std::string user;
        std::string factory;
        const char* want;
        std::string out;
    } rows[] = {
        {user, factory, "1",
         "load config from file " + user + "\n[misc_config] factory [" + factory + "], user [" + user +
             "], loading config from [" + user + "]\n"},
        {missing, factory, "2",
         "load config from file " + factory + "\n[misc_config] factory [" + factory + "], user [" + missing +
             "], loading config from [" + factory + "]\n"},
        {bad, factory, "2",
         "load config from file " + bad + "\nFailed to allocate memory for module\nFailed to load config from " +
             bad + "\nload config from file " + factory + "\n[misc_config] factory [" + factory + "], user [" +
             bad + "], loading config from [" + factory + "]\n"},
        {missing, missing, nullptr,
         "load config from file " + missing + "\nFailed to open file [" + missing +
             "]: [No such file or directory]\nFailed to load factory config from " + missing +
             "\n[misc_config] factory [" + missing + "], user [" + missing + "], loading config from [" +
             missing + "]\n"},
    };
    for (const auto& r : rows) {
        stdout_capture cap;
        config_section* c = misc_config(r.user.c_str(), r.factory.c_str());
        std::string out = cap.stop();
        if (r.want)
            EXPECT_STREQ(config_lookup(c, "talk", "loglevel"), r.want) << r.user;
        else
            EXPECT_EQ(c, nullptr);
        EXPECT_EQ(out, r.out) << r.user;
        // In the last row c is null, which config_free accepts.
        config_free(c);
    }
}

TEST_F(Config, SetSaveAndReload)
{
    // Loads as [a] with j=5, k=4, then [b] with k=3, then [a] with k=2, k=1. Setting a/k changes
    // the first k in both [a] sections, so 4 and 2 become "new" while 1 stays. Saving writes the
    // list in this order, which is the reverse of the original file.
    std::string path = put("apprc", "[a]\nk=1\nk=2\n[b]\nk=3\n[a]\nk=4\nj=5\n");
    loaded l;
    load(l, path);
    ASSERT_NE(l.config, nullptr);
    config_set(l.config, "a", "k", "new");
    config_set(l.config, "a", "absent", "x");  // missing keys are not added
    config_set(l.config, nullptr, "k", "x");
    // A null value must leave the entry alone; the lookup below still finds "new".
    config_set(l.config, "a", "k", nullptr);
    EXPECT_STREQ(config_lookup(l.config, "a", "k"), "new");
    EXPECT_STREQ(config_lookup(l.config, "b", "k"), "3");

    std::string saved = dir.file("saved");
    stdout_capture cap;
    config_save(l.config, saved.c_str());
    config_save(l.config, dir.file("no/dir/x").c_str());
    // Null arguments print nothing, and this call must not truncate the file saved above, since
    // its contents are compared at the end.
    config_save(nullptr, saved.c_str());
    config_save(l.config, nullptr);
    EXPECT_EQ(cap.stop(), "saving config to [" + saved + "]\nsaving config to [" + dir.file("no/dir/x") +
                              "]\nFailed to open file " + dir.file("no/dir/x") + "\n");
    // In each [a] the first entry of the list (the last in the file) was set.
    EXPECT_EQ(read_file(saved), "[a]\nj=5\nk=new\n[b]\nk=3\n[a]\nk=new\nk=1\n");
}

TEST(ConfigNull, LookupAndFreeTolerateNull)
{
    EXPECT_EQ(config_lookup(nullptr, "a", "b"), nullptr);
    config_free(nullptr);
}

}  // namespace
