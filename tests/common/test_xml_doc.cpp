// xml_doc and the slash-path accessors: lookups, defaults, created elements,
// printing, copies, files, path limits and the path mutex.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "capture.h"
#include "common/xml_doc.h"
#include "support/proc.h"
#include "xml_tree_depth.h"

namespace {

// The tests read exact values out of this text. The start element holds x, which begins with
// digits, and y, which has none; empty and blank have no content, unit occurs twice, neg starts
// with a blank, big exceeds the int range and name carries an entity. Changing a value here shifts
// the expected rows below.
const char sample[] =
    "<sys>"
    "<motion><enable>1</enable><start><x>12abc</x><y>abc</y></start><empty/><blank></blank></motion>"
    "<talk><unit>7</unit><unit>8</unit><neg> -42</neg><big>99999999999</big></talk>"
    "<name>door &amp; gate</name>"
    "</sys>";

TEST(XmlPath, EquivalentSpellingsAddressTheSameElement)
{
    xml_doc d(sample);
    TiXmlNode* want = xml_doc_find(d, "/sys/talk/unit");
    ASSERT_NE(want, nullptr);
    // Node pointers are compared, not text, so a spelling that reached the second unit element
    // would fail even though the tag is the same.
    for (const char* path : {"sys/talk/unit", "/sys/talk/unit/", "//sys//talk//unit//", "sys/talk/unit"})
        EXPECT_EQ(xml_doc_find(d, path), want) << path;
}

TEST(XmlPath, GettersWithDefaults)
{
    xml_doc d(sample);
    // One row drives both the document accessors and the node-level ones. The default -7 occurs
    // nowhere in the sample, so a returned default cannot be mistaken for a parsed number, and 0
    // stays distinct as the result for text without digits.
    struct row {
        const char* path;
        const char* text;   // xml_doc_get_text, null for none
        int int_value;      // xml_doc_get_int with default -7
    } rows[] = {
        {"/sys/motion/enable", "1", 1},
        {"/sys/motion/start/x", "12abc", 12},
        {"/sys/motion/start/y", "abc", 0},       // no number: 0, not the default
        {"/sys/talk/unit", "7", 7},              // first of two in document order
        {"/sys/talk/neg", "-42", -42},  // the parser trims the blank
        {"/sys/talk/big", "99999999999", 2147483647},
        {"/sys/name", "door & gate", 0},
        {"/sys/motion/empty", nullptr, -7},       // empty element
        {"/sys/motion/blank", nullptr, -7},
        {"/sys/motion/missing", nullptr, -7},
        {"/sys/motion/start", "x", 0},            // first child is an element: its tag
        {"/Sys/motion/enable", nullptr, -7},      // names are case-sensitive
        {"/motion/enable", nullptr, -7},          // first component is the root element
        {"", nullptr, -7},
        {"/", nullptr, -7},
        {"///", nullptr, -7},
    };
    for (const auto& r : rows) {
        const char* text = xml_doc_get_text(d, r.path);
        if (r.text)
            EXPECT_STREQ(text, r.text) << r.path;
        else
            EXPECT_EQ(text, nullptr) << r.path;
        EXPECT_EQ(xml_doc_get_int(d, r.path, -7), r.int_value) << r.path;
        // A row with null text expects the caller's string back, so a childless element and a
        // missing one look the same to the caller.
        EXPECT_STREQ(xml_doc_get_string(d, r.path, "dflt"), r.text ? r.text : "dflt") << r.path;
        // The node-level accessors agree with the document ones.
        EXPECT_EQ(xml_text_path(xml_doc_root(d), r.path), text) << r.path;
        EXPECT_EQ(xml_int_path(xml_doc_root(d), r.path, -7), r.int_value) << r.path;
    }
    // A null path acts like a path that matches nothing: null for the text getter, the passed
    // default (5 here) for the int getter.
    EXPECT_EQ(xml_doc_get_text(d, nullptr), nullptr);
    EXPECT_EQ(xml_doc_get_int(d, nullptr, 5), 5);
    // Leading blanks and a sign as atol takes them.
    ASSERT_EQ(xml_doc_set_text(d, "/sys/n", " \t+17z"), 0);
    // The blank and the tab are skipped, the plus sign is accepted and reading stops at z, which
    // leaves 17.
    EXPECT_EQ(xml_doc_get_int(d, "/sys/n", 0), 17);
    ASSERT_EQ(xml_doc_set_text(d, "/sys/n", "-2147483649"), 0);
    // The text is one below the smallest int, so the result is clamped, not wrapped round to
    // 2147483647. The minimum is written as a subtraction because 2147483648 does not fit an int
    // before the minus sign is applied.
    EXPECT_EQ(xml_doc_get_int(d, "/sys/n", 0), -2147483647 - 1);
}

TEST(XmlPath, AccessorsStartBelowAnyNode)
{
    xml_doc d(sample);
    TiXmlNode* motion = xml_doc_find(d, "/sys/motion");
    ASSERT_NE(motion, nullptr);
    // A path is relative to the node passed in: from motion it is start/x, while from the document
    // root it must begin with sys.
    EXPECT_STREQ(xml_text_path(motion, "start/x"), "12abc");
    EXPECT_EQ(xml_int_path(motion, "enable", 0), 1);
    // A null start node gives null from both the finding and the creating walk, so a failed lookup
    // can be passed straight on.
    EXPECT_EQ(xml_find_path(nullptr, "a"), nullptr);
    EXPECT_EQ(xml_make_path(nullptr, "a"), nullptr);
}

TEST(XmlPrint, SetCreatesMissingElementsAndPrintsWithTabs)
{
    xml_doc d;
    // The document starts empty, so this one call has to create params, then url below it, then
    // the text.
    EXPECT_EQ(xml_doc_set_text(d, "/params/url", "/tmp/a.wav"), 0);
    EXPECT_STREQ(xml_doc_to_string(d), "<params>\n\t<url>/tmp/a.wav</url>\n</params>\n");

    xml_doc e;
    EXPECT_EQ(xml_doc_set_int(e, "/params/cnt", 1), 0);
    EXPECT_STREQ(xml_doc_to_string(e), "<params>\n\t<cnt>1</cnt>\n</params>\n");
    EXPECT_EQ(xml_doc_get_int(e, "/params/cnt", 9), 1);
}

TEST(XmlPrint, NestingSelfClosingEscapingAndEmptyText)
{
    xml_doc d;
    // Creating a path gives the element no text, which is why sx prints as a self-closing tag. The
    // next call must reuse this rect0; a second one would show up in the printed text.
    ASSERT_NE(xml_make_path(xml_doc_root(d), "/params/rect0/sx"), nullptr);
    EXPECT_EQ(xml_doc_set_int(d, "/params/rect0/ex", -5), 0);
    EXPECT_EQ(xml_doc_set_text(d, "/params/name", "a<b & \"c\""), 0);
    EXPECT_EQ(xml_doc_set_text(d, "/params/none", ""), 0);
    // Children appear in the order they were created, one tab per level. The empty text set on
    // none prints as an open and close pair, unlike sx, which has no child.
    EXPECT_STREQ(xml_doc_to_string(d),
                 "<params>\n"
                 "\t<rect0>\n"
                 "\t\t<sx />\n"
                 "\t\t<ex>-5</ex>\n"
                 "\t</rect0>\n"
                 "\t<name>a&lt;b &amp; &quot;c&quot;</name>\n"
                 "\t<none></none>\n"
                 "</params>\n");
    // Escaping belongs to printing: the tree keeps the raw characters, so the getter returns them
    // unescaped.
    EXPECT_STREQ(xml_doc_get_text(d, "/params/name"), "a<b & \"c\"");
    // An element with an empty text child has a child: its text, not the default.
    EXPECT_STREQ(xml_doc_get_string(d, "/params/none", "dflt"), "");
}

TEST(XmlPrint, ParsedSelfClosingElementGivesTheDefault)
{
    xml_doc d("<event><type/></event>");
    // A parsed self-closing element has no child and gives the default, whereas an element set to
    // an empty string gives that empty string.
    EXPECT_STREQ(xml_doc_get_string(d, "/event/type", "none"), "none");
    EXPECT_STREQ(xml_doc_to_string(d), "<event>\n\t<type />\n</event>\n");
}

TEST(XmlSet, ReplacesEveryChildOfTheElement)
{
    // Element b holds an element, a comment, another element and a text, so a setter that removed
    // only text, or only the first child, would leave something in the printed result. The sibling
    // e shows that b keeps its place.
    xml_doc d("<a><b><c>1</c><!--note--><d/>tail</b><e>2</e></a>");
    EXPECT_EQ(xml_doc_set_text(d, "/a/b", "new"), 0);
    EXPECT_STREQ(xml_doc_to_string(d), "<a>\n\t<b>new</b>\n\t<e>2</e>\n</a>\n");
    EXPECT_EQ(xml_doc_find(d, "/a/b/c"), nullptr);
    // The second call must replace the text node left by the first. If it appended instead, the
    // getter would still return "new", the first child.
    EXPECT_EQ(xml_doc_set_text(d, "/a/b", "again"), 0);
    EXPECT_STREQ(xml_doc_get_text(d, "/a/b"), "again");
}

TEST(XmlSet, RefusesNullAndEmptyPathsWithoutChange)
{
    xml_doc d("<a>1</a>");
    // The copy into a std::string matters: the returned pointer refers to the document's own print
    // buffer, which the next print replaces. Kept as a pointer, the last check would compare the
    // buffer with itself.
    const std::string before = xml_doc_to_string(d);
    EXPECT_EQ(xml_doc_set_text(d, nullptr, "x"), -1);
    EXPECT_EQ(xml_doc_set_text(d, "/a", nullptr), -1);
    EXPECT_EQ(xml_doc_set_text(d, "", "x"), -1);
    EXPECT_EQ(xml_doc_set_text(d, "/", "x"), -1);
    EXPECT_EQ(xml_doc_set_int(d, nullptr, 3), -1);
    // A path made only of slashes has no component, so there is no element to create or set, and
    // it is refused like an empty one.
    EXPECT_EQ(xml_doc_set_int(d, "//", 3), -1);
    EXPECT_EQ(xml_make_path(xml_doc_root(d), ""), nullptr);
    EXPECT_EQ(xml_doc_to_string(d), before);
}

TEST(XmlSet, OtherFirstComponentAddsASecondTopLevelElement)
{
    xml_doc d("<sys><a>1</a></sys>");
    // The first component is matched against the top-level elements. No element other exists
    // there, so it is added after sys, and paths into either one keep working.
    EXPECT_EQ(xml_doc_set_text(d, "/other/b", "2"), 0);
    EXPECT_STREQ(xml_doc_to_string(d), "<sys>\n\t<a>1</a>\n</sys>\n<other>\n\t<b>2</b>\n</other>\n");
    EXPECT_STREQ(xml_doc_get_text(d, "/sys/a"), "1");
    EXPECT_STREQ(xml_doc_get_text(d, "/other/b"), "2");
}

TEST(XmlDoc, NonXmlTextFindsNothing)
{
    // An unclosed text can leave a partial tree, so the paths asked for below name elements that
    // occur in none of these texts: /a/c, for instance, and not /a/b.
    for (const char* text : {"", "not xml at all", "<a><b>1</b>", "<<>>", "\xff\xfe garbage"}) {
        xml_doc d(text);
        EXPECT_EQ(xml_doc_get_text(d, "/a/c"), nullptr) << text;
        EXPECT_EQ(xml_doc_get_int(d, "/x/y", 11), 11) << text;
        EXPECT_STREQ(xml_doc_get_string(d, "/params/url", "dflt"), "dflt") << text;
    }
    // A null text builds a usable empty document that prints as an empty string, not as null.
    xml_doc null_text(nullptr);
    EXPECT_STREQ(xml_doc_to_string(null_text), "");
}

// A text that stops short (a cut datagram) keeps the tree built up to the
// cut, wherever the cut falls.
TEST(XmlDoc, CutTextKeepsWhatParsed)
{
    const std::string whole = "<event><active>search</active><type>req</type><pad a=\"xyz\">pad</pad></event>";
    const size_t type_end = whole.find("</type>") + strlen("</type>");
    // The first cut falls right before the closing type tag, so "req" is complete but its element
    // is still open: type_end is 46, the tag has 7 characters, and the cuts run from 39 to 75, one
    // short of the whole text.
    for (size_t cut = type_end - strlen("</type>"); cut < whole.size(); cut++) {
        std::string text = whole.substr(0, cut);
        xml_doc d;
        // A false result does not mean an empty document: the elements read before the cut remain
        // and can be looked up.
        EXPECT_EQ(xml_doc_parse(d, text.c_str()), false) << text;
        EXPECT_STREQ(xml_doc_get_string(d, "/event/active", "N/A"), "search") << text;
        EXPECT_STREQ(xml_doc_get_string(d, "/event/type", "N/A"), "req") << text;
    }
    xml_doc inside_text("<event><id>333");
    EXPECT_STREQ(xml_doc_get_text(inside_text, "/event/id"), "333");
}

TEST(XmlDoc, LegacyEncodingKeepsBytes)
{
    xml_doc d("<a><b>\xe4\xb8\xad\xe6\x96\x87</b></a>");
    // The six bytes above 0x7f must come back unchanged; converting them to another encoding would
    // alter the string.
    EXPECT_STREQ(xml_doc_get_text(d, "/a/b"), "\xe4\xb8\xad\xe6\x96\x87");
}

TEST(XmlDoc, ParseReplacesTheTree)
{
    xml_doc d("<a><b>1</b></a>");
    xml_doc_parse(d, "<c><d>2</d></c>");
    EXPECT_EQ(xml_doc_find(d, "/a"), nullptr);
    EXPECT_EQ(xml_doc_get_int(d, "/c/d", 0), 2);
    // Parsing null also discards the old tree, so the document ends up empty instead of keeping c.
    xml_doc_parse(d, nullptr);
    EXPECT_STREQ(xml_doc_to_string(d), "");
}

TEST(XmlDoc, CopyIsIndependent)
{
    xml_doc src("<m><k>1</k></m>");
    // This pointer refers to src's buffer. It stays good for the comparison with the copy because
    // src is not printed again in this test.
    const char* printed = xml_doc_to_string(src);
    ASSERT_STREQ(printed, "<m>\n\t<k>1</k>\n</m>\n");
    xml_doc copy(src);
    EXPECT_STREQ(copy.printer.CStr(), printed);  // the printer buffer comes along
    // Only the copy is edited. Were the nodes shared, src would read 2 as well.
    EXPECT_EQ(xml_doc_set_int(copy, "/m/k", 2), 0);
    EXPECT_EQ(xml_doc_get_int(src, "/m/k", 0), 1);
    EXPECT_EQ(xml_doc_get_int(copy, "/m/k", 0), 2);
    EXPECT_STREQ(xml_doc_to_string(copy), "<m>\n\t<k>2</k>\n</m>\n");
}

TEST(XmlDoc, EachPrintReplacesTheBuffer)
{
    xml_doc d("<a><b>1</b></a>");
    // The text is copied out because the next print replaces the buffer; the check further down
    // shows that the copy still holds the old value.
    std::string first = xml_doc_to_string(d);
    xml_doc_set_int(d, "/a/b", 2);
    EXPECT_STREQ(xml_doc_to_string(d), "<a>\n\t<b>2</b>\n</a>\n");
    EXPECT_EQ(first, "<a>\n\t<b>1</b>\n</a>\n");
    // A node prints as if it were at the top: b sits one level down in the document but gets no
    // leading tab here.
    EXPECT_STREQ(xml_doc_node_to_string(d, xml_doc_find(d, "/a/b")), "<b>2</b>\n");
    EXPECT_EQ(xml_doc_node_to_string(d, nullptr), nullptr);
    EXPECT_STREQ(xml_doc_to_string(d), "<a>\n\t<b>2</b>\n</a>\n");
}

TEST(XmlDoc, RemoveAndClear)
{
    xml_doc d("<a><b>1</b><c>2</c></a>");
    xml_doc_remove(d, "/a/b");
    // Removing a missing element or a null path does nothing, so only b is gone from the printed
    // text.
    xml_doc_remove(d, "/a/zzz");
    xml_doc_remove(d, nullptr);
    EXPECT_STREQ(xml_doc_to_string(d), "<a>\n\t<c>2</c>\n</a>\n");
    xml_doc_clear(d);
    EXPECT_STREQ(xml_doc_to_string(d), "");
    EXPECT_EQ(xml_doc_find(d, "/a"), nullptr);
}

TEST(XmlDoc, SaveAndLoadFiles)
{
    temp_dir dir;
    xml_doc d;
    xml_doc_set_int(d, "/sys/talk/unit", 3);
    ASSERT_TRUE(xml_doc_save(d, dir.file("sys.xml").c_str()));
    // Saving does not create missing directories, so a path below a directory that does not exist
    // fails.
    EXPECT_FALSE(xml_doc_save(d, dir.file("no/such/dir.xml").c_str()));
    EXPECT_FALSE(xml_doc_save(d, nullptr));

    // The document starts with content to show that a successful load replaces the tree and does
    // not add to it.
    xml_doc loaded("<old>1</old>");
    ASSERT_TRUE(xml_doc_load(loaded, dir.file("sys.xml").c_str()));
    EXPECT_EQ(xml_doc_get_int(loaded, "/sys/talk/unit", 0), 3);
    EXPECT_EQ(xml_doc_find(loaded, "/old"), nullptr);

    // A failed load still empties the document: sys from the load before is gone. A caller cannot
    // count on the earlier settings surviving a failure.
    EXPECT_FALSE(xml_doc_load(loaded, dir.file("missing.xml").c_str()));
    EXPECT_EQ(xml_doc_find(loaded, "/sys"), nullptr);
    ASSERT_TRUE(write_file(dir.file("broken.xml"), "<sys><talk>"));
    EXPECT_FALSE(xml_doc_load(loaded, dir.file("broken.xml").c_str()));
    EXPECT_FALSE(xml_doc_load(loaded, nullptr));
}

// A path of n characters: "/a" steps down to the last character.
std::string deep_path(size_t length)
{
    std::string path;
    while (path.size() + 2 <= length)
        path += "/a";
    // An odd length is filled up with one slash, which adds no component: 511 gives 255 steps of
    // "/a", 510 characters, and a trailing slash.
    if (path.size() < length)
        path += "/";
    return path;
}

TEST(XmlPathLimit, PathOf511CharactersWorks)
{
    std::string path = deep_path(511);
    ASSERT_EQ(path.size(), 511u);
    xml_doc d;
    EXPECT_EQ(xml_doc_set_int(d, path.c_str(), 5), 0);
    EXPECT_EQ(xml_doc_get_int(d, path.c_str(), 0), 5);
    // A single component may use up the whole length: the slash and 510 letters make 511. The
    // lookup leaves out the slash and must still reach the same element.
    std::string name(510, 'n');
    EXPECT_EQ(xml_doc_set_text(d, ("/" + name).c_str(), "v"), 0);
    EXPECT_STREQ(xml_doc_get_text(d, name.c_str()), "v");
}

TEST(XmlPathLimit, LongerPathIsRefusedAsNoPath)
{
    xml_doc d;
    // This element exists so that a path silently cut to fit would find it. The 512 path cut to
    // 511 characters is 255 steps and a slash, which names this element, so the int getter would
    // return 5 where 77 is expected.
    ASSERT_EQ(xml_doc_set_int(d, deep_path(510).c_str(), 5), 0);
    const std::string before = xml_doc_to_string(d);
    for (size_t len : {512u, 513u, 4096u}) {
        std::string path = deep_path(len);
        ASSERT_EQ(path.size(), len);
        EXPECT_EQ(xml_doc_find(d, path.c_str()), nullptr) << len;
        EXPECT_EQ(xml_make_path(xml_doc_root(d), path.c_str()), nullptr) << len;
        EXPECT_EQ(xml_doc_set_int(d, path.c_str(), 1), -1) << len;
        EXPECT_EQ(xml_doc_get_int(d, path.c_str(), 77), 77) << len;
        EXPECT_EQ(xml_text_path(xml_doc_root(d), path.c_str()), nullptr) << len;
    }
    // A long path whose first 510 characters name an existing element: a cut
    // copy would find it.
    std::string existing = deep_path(510) + std::string(100, '/') + "zz";
    EXPECT_EQ(xml_doc_find(d, existing.c_str()), nullptr);
    // The unchanged print shows that the refused calls did not leave part of their path behind as
    // new elements.
    EXPECT_EQ(xml_doc_to_string(d), before);
}

TEST(XmlPathMutex, WalksWaitForThePathMutex)
{
    xml_doc d("<a><b>1</b></a>");
    std::atomic<bool> done{false};
    std::atomic<long> tid{0};
    // The lock is taken before the thread starts; otherwise the walk could finish before there was
    // anything to wait for.
    std::unique_lock<std::mutex> held(xml_path_mutex);
    std::thread walker([&] {
        // The kernel's thread id names the directory under /proc/self/task. It is stored before
        // the walk, and 0 tells the poll that the thread has not got that far.
        tid = syscall(SYS_gettid);
        xml_doc_get_int(d, "/a/b", 0);
        done = true;
    });
    // The walker's next step is the walk: once it sleeps, it sleeps on the mutex.
    auto sleeping = [&] {
        if (tid == 0)
            return false;
        std::string stat = read_file("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
        // The thread name stands in parentheses and may itself contain blanks or parentheses, so
        // the last closing one is searched for. In "12 (name) S 1" the state letter is two
        // characters after it, and S means sleeping.
        size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
    };
    bool slept = wait_until(sleeping, 10000);
    // The flag is read before the unlock, since the walker may finish at any moment after it.
    bool done_while_held = done.load();
    // The lock must be released before the join, or the walker would wait for the mutex and this
    // thread for the walker.
    held.unlock();
    walker.join();
    EXPECT_TRUE(slept);
    EXPECT_FALSE(done_while_held);
    EXPECT_TRUE(done.load());
}

TEST(XmlPathMutex, ConcurrentWalksOnSeparateDocuments)
{
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 300; i++) {
                // Each round has its own document, so the threads share no tree, only what the
                // walk itself uses. Thread 2 in round 10 sets /p2/v3 to 10; the default -1 is
                // never a round number, so a lost element counts as bad.
                xml_doc d;
                std::string path = "/p" + std::to_string(t) + "/v" + std::to_string(i % 7);
                xml_doc_set_int(d, path.c_str(), i);
                if (xml_doc_get_int(d, path.c_str(), -1) != i)
                    bad++;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace

namespace {

// Wraps inner in depth levels of e: a depth of 2 with "7" gives <e><e>7</e></e>. Plain text inside
// adds no level.
std::string nested(int depth, const char* inner = "1")
{
    std::string s;
    for (int i = 0; i < depth; i++)
        s += "<e>";
    s += inner;
    for (int i = 0; i < depth; i++)
        s += "</e>";
    return s;
}

}  // namespace

// The depth the check counts is never less than the depth TinyXML builds;
// markup that TinyXML could read other than the check would is refused.
TEST(XmlBounds, CheckCountsWhatTheParserWouldNest)
{
    const std::string deep = nested(XML_DEPTH_MAX);
    // A result of zero or more is the counted depth; a negative one is a refusal code.
    const struct {
        std::string text;
        int result;
    } rows[] = {
        {"<params><url>a.wav</url></params>", 2},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sys><a x='1' y=\"a b\"><c/></a><b/></sys>", 3},
        {"<a><!-- <b><c><d> --></a>", 1},
        {"<a><![CDATA[<b><c></b>]]></a>", 1},
        {"<!DOCTYPE a><a>t</a>", 1},
        {"<1><2>", 2},                                  // what might open an element counts
        {"<a></b></c><d>", 1},                         // a close never takes the count below zero
        {"<a><b", 2},                                  // a start tag cut off still counts, as the parser keeps it
        {"<a></", 1},
        {"<a><!-- never closed <b><c>", 1},
        {"", 0},
        {deep, XML_DEPTH_MAX},
        {nested(XML_DEPTH_MAX + 1), XML_TOO_DEEP},
        {nested(100000), XML_TOO_DEEP},
        {"<a x=\"1>2\">", XML_UNCLEAR},                 // '>' inside a value
        {"<a x=\"<b>\">", XML_UNCLEAR},
        {"<a x'1'>", XML_UNCLEAR},                      // a quote that opens no value
        {"<a x=\"1'\">", XML_UNCLEAR},                  // the other quote inside a value
        {"<a x=\"1>", 1},                               // an element's value cut by the end, read to it
        {"<a x=\"1><b", 1},
        {"<?xml v=\"1><b><c>", XML_UNCLEAR},            // a declaration's value that never ends
        {"< x=\"1><b><c>", XML_UNCLEAR},                // unknown markup ends at its first '>'
        {"<_a x='1><b", 1},
        {"<?xml foo=\" version=\" ?><!-- \"?><b><b> -->", XML_UNCLEAR},  // blank in a declaration's value
        {"<?xml a'b version='x><!-- ' ?><b><b> -->", XML_UNCLEAR},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(xml_text_check(r.text.data(), r.text.size()), r.result) << r.text.substr(0, 80);
        // Refused texts are not handed to TinyXML, whose parser recurses with the nesting; the row
        // of 100000 levels would take it that deep.
        if (r.result < 0)
            continue;
        TiXmlDocument doc;
        // The text goes directly to TinyXML, past the bounds check, so the two are measured
        // independently. The count only has to be an upper limit: <1><2> counts 2, although
        // neither is a valid element name and no element is built.
        doc.Parse(r.text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
        EXPECT_LE(xml_tree_depth(&doc), r.result) << r.text.substr(0, 80);
    }
    std::string big(XML_TEXT_MAX + 1, ' ');
    EXPECT_EQ(xml_text_check(big.data(), big.size()), XML_TOO_LONG);
    // The limit is inclusive and the length argument decides, not the terminator: the same buffer,
    // one byte shorter, is accepted and has depth 0.
    EXPECT_EQ(xml_text_check(big.data(), XML_TEXT_MAX), 0);
}

// Refused text leaves an empty document and says so in one log line; text
// within the bounds parses as before. 100,000 levels once overflowed the stack.
TEST(XmlBounds, TooDeepOrTooLongTextIsRefusedWithALogLine)
{
    // The x wrapper is itself a level, so XML_DEPTH_MAX - 1 levels inside it just fit and one more
    // is refused. The row of a letters exceeds the length bound by the seven characters of its
    // tags.
    const struct {
        std::string text;
        bool parsed;
        const char* log;
    } rows[] = {
        {"<x>" + nested(XML_DEPTH_MAX - 1, "7") + "</x>", true, nullptr},
        {"<x>" + nested(XML_DEPTH_MAX, "7") + "</x>", false, "refused: nested too deep"},
        {nested(100000), false, "refused: nested too deep"},
        {"<x>" + std::string(XML_TEXT_MAX, 'a') + "</x>", false, "refused: too long"},
        {"<x y=\"<\">7</x>", false, "refused: ambiguous markup"},
    };
    for (const auto& r : rows) {
        // Text enters through the constructor or through the parse call, and both must apply the
        // same bounds and write the same log.
        for (bool ctor : {true, false}) {
            stdout_capture cap;
            xml_doc d;
            bool parsed;
            if (ctor) {
                // The constructor returns no result, so success is read from whether x can be
                // found.
                xml_doc built(r.text.c_str());
                parsed = xml_doc_find(built, "/x") != nullptr;
            } else {
                parsed = xml_doc_parse(d, r.text.c_str());
                EXPECT_EQ(parsed, xml_doc_find(d, "/x") != nullptr);
            }
            // The capture ends before the remaining checks, so their failure messages go to the
            // real output and not into the captured text.
            std::string out = cap.stop();
            EXPECT_EQ(parsed, r.parsed) << r.text.substr(0, 40) << " ctor " << ctor;
            if (r.log)
                EXPECT_NE(out.find(r.log), std::string::npos) << out;
            else
                EXPECT_EQ(out, "");
        }
    }
}

// Settings files are read only when they are regular files within 1 MiB:
// a FIFO neither blocks nor loads, a larger file is refused with a log line.
TEST(XmlBounds, FilesAreReadOnlyWhenRegularAndWithinTheBound)
{
    temp_dir dir;
    // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would
    // hang the test here.
    ASSERT_EQ(mkfifo(dir.file("fifo.xml").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("dir.xml").c_str(), 0700), 0);
    // The blanks alone reach the limit, so the eleven characters of the sys tags push the file
    // over it.
    ASSERT_TRUE(write_file(dir.file("big.xml"), "<sys>" + std::string(XML_TEXT_MAX, ' ') + "</sys>"));
    ASSERT_TRUE(write_file(dir.file("deep.xml"), "<sys>" + nested(XML_DEPTH_MAX) + "</sys>"));
    ASSERT_TRUE(write_file(dir.file("crlf.xml"), "<sys>\r\n<a>1</a>\r<b>2</b></sys>"));
    const struct {
        const char* name;
        bool loaded;
        const char* log;
    } rows[] = {
        {"fifo.xml", false, "refused: not a regular file"},
        {"dir.xml", false, "refused: not a regular file"},
        {"big.xml", false, "refused: too large"},
        {"deep.xml", false, "refused: nested too deep"},
        {"crlf.xml", true, nullptr},
        {"missing.xml", false, nullptr},
    };
    for (const auto& r : rows) {
        stdout_capture cap;
        // The old element must be gone after every row, whether the load succeeded, was refused or
        // found no file.
        xml_doc d("<old/>");
        EXPECT_EQ(xml_doc_load(d, dir.file(r.name).c_str()), r.loaded) << r.name;
        std::string out = cap.stop();
        EXPECT_EQ(xml_doc_find(d, "/old"), nullptr) << r.name;
        if (r.log)
            EXPECT_NE(out.find(r.log), std::string::npos) << r.name << ": " << out;
        else
            EXPECT_EQ(out, "") << r.name;
    }
    xml_doc d;
    ASSERT_TRUE(xml_doc_load(d, dir.file("crlf.xml").c_str()));
    // Element b follows a lone carriage return and must still be found as a child of sys, next to
    // a.
    EXPECT_EQ(xml_doc_get_int(d, "/sys/b", 0), 2);
}
