// Query and form decoding, %XX decoding, CONTENT_LENGTH and the method code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "webapi/cgi.h"

namespace {

// Checks how the CGI helpers turn raw request data into values: percent decoding, query and form
// pairs, body length, method code, byte search, parameter lookup and user name. Most tests run a
// table of inputs and expected results, and name the input when a row fails. Query and form
// decoding share the percent and plus rules but differ in limits and in how they treat empty keys
// and values. Some helpers read environment variables or the global cgi_is_multipart, so those
// tests put them back to unset or false at their end.
TEST(cgi_url_decode, decodes_pairs_and_keeps_short_tails)
{
    const struct {
        const char* in;
        std::string out;
    } rows[] = {
        {"%41%42", "AB"},
        {"a%26b", "a&b"},
        {"%3d", "="},
        {"%4a%4A", "JJ"},
        {"plain", "plain"},
        {"%", "%"},
        {"%4", "%4"},
        {"ab%", "ab%"},
        {"x%4", "x%4"},
        // Not hex digits: each character is worth its code less 48 or 55.
        {"%zz", "S"},         // (90 - 55) * 16 + 35 = 595, kept to 8 bits: 83
        {"%G1", "\x01"},      // 16 * 16 + 1 = 257, kept to 8 bits: 1
        {"%%41", std::string(1, (char)cgi_hex_pair('%', '4')) + "1"},
    };
    // Decoding happens in place through a char pointer, so the string keeps its old size and the
    // result has to be read up to its NUL. "%41%42" stays 6 characters long, while c_str() gives
    // "AB". In "%%41" the first percent sign takes "%4" as its two digits, which leaves the "1" as
    // it is.
    for (const auto& row : rows) {
        std::string buf = row.in;
        cgi_url_decode(&buf[0]);
        EXPECT_EQ(std::string(buf.c_str()), row.out) << row.in;
    }
}

TEST(cgi_hex_pair, values_are_kept_to_eight_bits)
{
    EXPECT_EQ(cgi_hex_pair('f', 'f'), 0xff);
    EXPECT_EQ(cgi_hex_pair('0', '0'), 0x00);
    // 7 * 16 + 14 = 126, which is 0x7e. In the next case 140 * 16 = 2240, and its low 8 bits are
    // 192.
    EXPECT_EQ(cgi_hex_pair('7', 'e'), 0x7e);
    // Bytes above 127 are taken as unsigned codes: (0xc3 & ~0x20) - 55 = 140.
    EXPECT_EQ(cgi_hex_pair('\xc3', '0'), (unsigned char)((140 * 16) & 0xff));
}

// A pair needs a key, an "=" and a value, and the first use of a key wins. Whether the value is
// empty is judged before decoding: "c=" gives no pair, but "a=%00b" gives an empty value, because
// the decoded NUL ends the text.
TEST(cgi_decode_query, splits_scans_decodes_and_keeps_first)
{
    // The two keys lie on either side of the key limit. A key of 32 characters loses its pair but
    // not the pairs after it, whereas a value that is too long is cut to 511 characters and kept.
    const std::string key32(32, 'k'), key31(31, 'k');
    const std::string value600(600, 'v');
    const struct {
        std::string in;
        cgi_params out;
    } rows[] = {
        {"a=1&a=2&&b=x+y&c=&=d&e", {{"a", "1"}, {"b", "x y"}}},
        {"v=%41%42&w=a%26b%3Dc", {{"v", "AB"}, {"w", "a&b=c"}}},
        {key32 + "=1&z=2", {{"z", "2"}}},
        {key31 + "=1", {{key31, "1"}}},
        {"long=" + value600, {{"long", value600.substr(0, 511)}}},
        {"a+b=1", {{"a b", "1"}}},
        {"&&&", {}},
        {"", {}},
        {"%=1", {{"%", "1"}}},
        {"k=%4", {{"k", "%4"}}},
        {"a=%00b&c=1", {{"a", ""}, {"c", "1"}}},
    };
    for (const auto& row : rows) {
        cgi_params q;
        cgi_decode_query(row.in.c_str(), q);
        EXPECT_EQ(q, row.out) << row.in.substr(0, 60);
    }
}

// A "+" is a blank and the value keeps it, with everything after it; the
// other rules (first key wins, 31 and 511 characters, no "=" no pair) stay.
TEST(cgi_decode_query, plus_is_a_blank_inside_the_whole_value)
{
    // 510 characters and the blank make exactly 511, so the blank stays and "xyz" is cut. A plus
    // sign counts towards the key too, so the 31-character key followed by "+" is too long. Plus
    // signs become blanks before percent decoding, which is why "%2B" still yields a real "+".
    const std::string v510(510, 'v'), key31(31, 'k');
    const struct {
        std::string in;
        cgi_params out;
    } rows[] = {
        {"name=John+Smith", {{"name", "John Smith"}}},
        {"a=++x", {{"a", "  x"}}},
        {"a=x+", {{"a", "x "}}},
        {"a=+", {{"a", " "}}},
        {"a=1+2+3&b=4", {{"a", "1 2 3"}, {"b", "4"}}},
        {"n=A+B&n=C", {{"n", "A B"}}},
        {"n=C&n=A+B", {{"n", "C"}}},
        {"John+Smith&x=1", {{"x", "1"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"p=x%2By+z", {{"p", "x+y z"}}},
        {"q=a+%3D+b", {{"q", "a = b"}}},
        {"long=" + v510 + "+xyz", {{"long", v510 + " "}}},
        {key31 + "+=1", {}},
        {key31 + "=a+b", {{key31, "a b"}}},
        {"a=x=y+z", {{"a", "x=y z"}}},
    };
    for (const auto& row : rows) {
        cgi_params q;
        cgi_decode_query(row.in.c_str(), q);
        EXPECT_EQ(q, row.out) << row.in.substr(0, 60);
    }
}

// Unlike a query, a form keeps empty keys and empty values and does not cut at 31 or 511
// characters. Text without "=" still gives no pair, and only the first "=" splits, so "t=%41=%42"
// has the value "A=B".
TEST(cgi_decode_form, accepts_empty_keys_and_values_without_limits)
{
    const std::string long_value(5000, 'x');
    const struct {
        std::string in;
        cgi_params out;
    } rows[] = {
        {"a=&=b&c", {{"a", ""}, {"", "b"}}},
        {"a=1&a=2&b=x+y+z", {{"a", "1"}, {"b", "x y z"}}},
        {"t=%41=%42", {{"t", "A=B"}}},
        {std::string(40, 'k') + "=" + long_value, {{std::string(40, 'k'), long_value}}},
        {"&&", {}},
        {"u=%", {{"u", "%"}}},
    };
    for (const auto& row : rows) {
        std::string body = row.in;
        cgi_params f;
        cgi_decode_form(&body[0], f);
        EXPECT_EQ(f, row.out) << row.in.substr(0, 60);
    }
}

// Text without digits gives 0, while an unset variable, a negative number or one above
// CGI_BODY_MAX gives -1. 4294967296 is 2^32 and would turn into 0 if it were cut to 32 bits, so it
// shows that the range is checked on the full value.
TEST(cgi_content_length, reads_like_atoi_and_refuses_what_cannot_be_read)
{
    const struct {
        const char* in;
        long out;
    } rows[] = {
        {"10", 10},
        {"0", 0},
        {" 12x", 12},
        {"abc", 0},
        {"", 0},
        {"+7", 7},
        {"-0", 0},
        {"-1", -1},
        {"-99999999999999999999999", -1},
        {"99999999999999999999999", -1},
        {"4294967296", -1},
        {"33554432", CGI_BODY_MAX},
        {"33554433", -1},
        {nullptr, -1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(cgi_content_length(row.in), row.out) << (row.in ? row.in : "(unset)");
}

TEST(cgi_request_method, maps_exact_names)
{
    const struct {
        const char* method;
        int code;
    } rows[] = {
        {"GET", 0}, {"HEAD", 0}, {"POST", 1}, {"PUT", 2}, {"DELETE", 3},
        {"get", -1}, {"PATCH", -1}, {"", -1}, {"POST ", -1}, {nullptr, -1},
    };
    for (const auto& row : rows) {
        // A null row stands for an unset variable, since setenv() cannot take a null value.
        if (row.method)
            setenv("REQUEST_METHOD", row.method, 1);
        else
            unsetenv("REQUEST_METHOD");
        EXPECT_EQ(cgi_request_method(), row.code) << (row.method ? row.method : "(unset)");
    }
    unsetenv("REQUEST_METHOD");
}

TEST(cgi_memmem, finds_whole_needles_within_length)
{
    // The NUL at index 2 would end a search by strstr(). The text is 9 bytes long and "--xy" fills
    // indexes 5 to 8, so a length of 8 cuts off its last byte and nothing is found.
    const char text[] = "ab\0cd--xy";
    EXPECT_EQ(cgi_memmem(text, 9, "cd"), text + 3);
    EXPECT_EQ(cgi_memmem(text, 9, "--xy"), text + 5);
    EXPECT_EQ(cgi_memmem(text, 8, "--xy"), nullptr);
    EXPECT_EQ(cgi_memmem(text, 1, "ab"), nullptr);
    EXPECT_EQ(cgi_memmem(text, 0, "a"), nullptr);
}

TEST(cgi_param, prefers_query_then_form_or_parts)
{
    cgi_params q{{"a", "1"}, {"n", "42"}};
    cgi_params f{{"a", "2"}, {"b", "3"}};
    cgi_is_multipart = false;
    EXPECT_STREQ(cgi_param(q, f, "a"), "1");
    EXPECT_STREQ(cgi_param(q, f, "b"), "3");
    EXPECT_EQ(cgi_param(q, f, "c"), nullptr);
    EXPECT_EQ(cgi_param_int(q, f, "n"), 42);
    // A missing number reads as 0, so a caller cannot tell it from a stored 0.
    EXPECT_EQ(cgi_param_int(q, f, "c"), 0);
    // With the flag set the lookup turns to the multipart parts and leaves both maps aside, so "a"
    // is not found although q and f hold it.
    cgi_is_multipart = true;
    EXPECT_EQ(cgi_param(q, f, "a"), nullptr);
    cgi_is_multipart = false;
}

TEST(cgi_remote_user, copies_and_cuts)
{
    unsetenv("REMOTE_USER");
    // An unset variable gives empty text and not null, so callers can use the result directly.
    EXPECT_STREQ(cgi_remote_user(), "");
    setenv("REMOTE_USER", "admin", 1);
    EXPECT_STREQ(cgi_remote_user(), "admin");
    setenv("REMOTE_USER", std::string(300, 'u').c_str(), 1);
    EXPECT_EQ(std::string(cgi_remote_user()), std::string(CGI_REMOTE_USER_MAX, 'u'));
    unsetenv("REMOTE_USER");
}

}  // namespace
