// The multipart reader: parts in body order, skipped parts, and bodies that
// would overrun a field, copy a negative length or stall the loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webapi/cgi.h"

namespace {

// Feeds hand-built multipart bodies to cgi_read_parts() and compares the parts it leaves in the
// global cgi_parts with the expected ones. Small builders write a single text or file part, and
// kEnd closes the body. parse() empties the global list, runs the reader, copies the parts into
// plain values and empties the list again, so that rows do not affect each other. The getter test
// calls the reader directly, because it needs the parts to stay in the list.
const char kType[] = "multipart/form-data; boundary=XyZ";

// A plain copy of one part that outlives cgi_parts. The comparison operator lets whole vectors be
// compared, and filename is empty for a text part.
struct seen {
    std::string name, filename, data;
    bool operator==(const seen& o) const { return name == o.name && filename == o.filename && data == o.data; }
};

// Shows the size and not the data, which may be binary or long.
void PrintTo(const seen& s, std::ostream* os)
{
    *os << "{" << s.name << "|" << s.filename << "|" << s.data.size() << " bytes}";
}

std::vector<seen> parse(const std::string& type, const std::string& body)
{
    cgi_parts.clear();
    cgi_read_parts(type.c_str(), body.c_str(), body.size());
    std::vector<seen> out;
    for (const cgi_part& p : cgi_parts) {
        // The reader puts a NUL behind the data that length does not count, so a part can also be
        // used as C text.
        EXPECT_EQ(p.data[p.length], '\0');
        // The copy goes by length and not up to the first NUL, otherwise binary data would be cut
        // short.
        out.push_back({p.name, p.filename, std::string(p.data.get(), (size_t)p.length)});
    }
    cgi_parts.clear();
    return out;
}

std::string text_part(const std::string& name, const std::string& value)
{
    // The blank line ends the head. The line break after the value belongs to the boundary that
    // follows, and the reader leaves it out of the data.
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string file_part(const std::string& name, const std::string& file, const std::string& value)
{
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + value + "\r\n";
}

const std::string kEnd = "--XyZ--\r\n";

TEST(cgi_read_parts, reads_parts_in_body_order)
{
    // The length is given because the literal starts with a NUL and would otherwise be empty. The
    // 13 bytes also hold "--X", the start of the real boundary, and a blank line, neither of which
    // may end the part or its head.
    const std::string binary("\0\x01\xff\r\n--X\r\n\r\n\0", 13);
    const std::string long_name(200, 'n');
    // A part that cannot be read is dropped and reading goes on with the next one. The name is
    // found only with a blank before it, so "form-data;name=" gives no part. Names and file names
    // are cut to 127 characters. In a body with no closing boundary the last four bytes are left
    // off: "tail", a line break and "more" give "tail" and the line break. The row with a NUL in
    // its head states its length of 55, as the literal would otherwise stop at that NUL.
    const struct {
        const char* what;
        std::string type, body;
        std::vector<seen> parts;
    } rows[] = {
        {"text then file", kType, text_part("dir", "/tmp") + file_part("file", "a.bin", "DATA") + kEnd,
         {{"dir", "", "/tmp"}, {"file", "a.bin", "DATA"}}},
        {"binary data", kType, file_part("file", "b.bin", binary) + kEnd, {{"file", "b.bin", binary}}},
        {"empty data", kType, text_part("e", "") + kEnd, {{"e", "", ""}}},
        {"no head end: skipped, later parts read", kType,
         "--XyZ\r\nContent-Disposition: form-data; name=\"bad\"\r\nxx\r\n" + text_part("ok", "1") + kEnd,
         {{"ok", "", "1"}}},
        {"no name: skipped", kType, "--XyZ\r\nContent-Disposition: form-data\r\n\r\nzz\r\n" + text_part("ok", "2") + kEnd,
         {{"ok", "", "2"}}},
        {"name right after the semicolon: no part", kType,
         "--XyZ\r\nContent-Disposition: form-data;name=\"x\"\r\n\r\nzz\r\n" + kEnd, {}},
        {"quoted boundary parameter is taken as written", "multipart/form-data; boundary=\"XyZ\"",
         text_part("a", "1") + kEnd, {}},
        {"no boundary parameter", "multipart/form-data", text_part("a", "1") + kEnd, {}},
        {"empty boundary", "multipart/form-data; boundary=", text_part("a", "1") + kEnd, {}},
        {"long name is cut", kType, text_part(long_name, "v") + kEnd, {{long_name.substr(0, 127), "", "v"}}},
        {"long file name is cut", kType, file_part("file", long_name, "v") + kEnd,
         {{"file", long_name.substr(0, 127), "v"}}},
        {"file name without closing quote: skipped", kType,
         "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"abc\r\n\r\nzz\r\n" + kEnd, {}},
        {"head runs into the bytes before the boundary", kType,
         "--XyZ\r\nContent-Disposition: form-data; name=\"h\"\r\n\r\n--XyZ--", {}},
        {"name closing quote only after the data end", kType,
         "--XyZ\r\nContent-Disposition: form-data; name=\"abc\r\n\r\nzz\r\n--XyZ\"--", {}},
        {"last part without closing boundary runs to the end", kType, text_part("t", "tail") + "more",
         {{"t", "", "tail\r\n"}}},
        {"too short parts are ignored", kType, "--XyZ12--XyZ" + text_part("a", "1") + kEnd, {{"a", "", "1"}}},
        {"filename in a later part does not count", kType, text_part("a", "1") + file_part("file", "x", "y") + kEnd,
         {{"a", "", "1"}, {"file", "x", "y"}}},
        {"empty body", kType, "", {}},
        {"a NUL in the head ends the text search", kType,
         std::string("--XyZ\r\nContent-Disposition: form-data;\0 name=\"a\"\r\n\r\nv\r\n", 55) + kEnd, {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(parse(row.type, row.body), row.parts) << row.what;
}

TEST(cgi_read_parts, long_boundary_is_cut_without_overrun)
{
    const std::string boundary(400, 'b');
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--" + boundary + "--\r\n";
    // Only the first CGI_BOUNDARY_MAX characters are searched for; the rest
    // of the long boundary lands in a part's head or in a nameless tail.
    auto parts = parse("multipart/form-data; boundary=" + boundary, body);
    // ASSERT is needed here, since parts[0] does not exist when nothing was read.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "a");
    EXPECT_EQ(parts[0].data, "v");
}

TEST(cgi_part_getters, find_first_part_of_a_name)
{
    // The name "n" appears twice with different values, so the checks below show that the getters
    // return the first one.
    std::string body = text_part("n", "12") + text_part("n", "99") + file_part("file", "f.txt", "abc") + kEnd;
    cgi_parts.clear();
    cgi_read_parts(kType, body.c_str(), body.size());
    const char* data = nullptr;
    EXPECT_EQ(cgi_part_get("file", &data), 3);
    EXPECT_STREQ(data, "abc");
    // A marker value, to show that a failed lookup leaves the caller's pointer alone.
    const char* untouched = "x";
    EXPECT_EQ(cgi_part_get("none", &untouched), -1);
    EXPECT_STREQ(untouched, "x");
    EXPECT_STREQ(cgi_part_filename("file"), "f.txt");
    // Empty text means that the part exists but has no file name; null means that there is no such
    // part.
    EXPECT_STREQ(cgi_part_filename("n"), "");
    EXPECT_EQ(cgi_part_filename("none"), nullptr);
    EXPECT_STREQ(cgi_part_text("n"), "12");
    EXPECT_EQ(cgi_part_text("none"), nullptr);
    // The second argument is returned only when the part is missing.
    EXPECT_EQ(cgi_part_int("n", -1), 12);
    EXPECT_EQ(cgi_part_int("none", -1), -1);
    // Lookups after this call find nothing, so results of the getters should be used before it.
    cgi_free_request();
    EXPECT_EQ(cgi_part_text("n"), nullptr);
    cgi_parts.clear();
}

}  // namespace
