// The real webapi binary in the sandbox with the fake user-interface process
// on 127.0.0.1:9801: a CGI environment and a body in; the exact standard
// output, exit status and the exact JSON that reached the bus out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "support/bus_peers.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "webapi_e2e_util.h"

namespace {

// Feeds webapi one request per table row and compares what comes out. run_cases starts a new fake
// process for the row, sets its reply, runs the program to its end, then checks the exit status,
// both output streams and the request recorded on the bus. Tables for it cover query, method, body
// and reply; the last two tests run the program by themselves, one without a peer and one with an
// extra configuration file.
struct cgi_case {
    const char* what;
    std::vector<std::string> env;
    std::string body;
    fake_ui_answer answer;
    int status;
    std::string out;        // exact standard output; {TS} stands for the time stamp
    std::string forwarded;  // exact JSON sent to the bus; empty: nothing sent
    bool close_stdin = false;
};

// A fresh fake_ui per row keeps requests of one row out of the next one's count. A failed ASSERT
// leaves this function, so the remaining rows of the table are skipped, while the calling test
// goes on after the call.
void run_cases(const std::vector<cgi_case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ui ui;
        ASSERT_TRUE(ui.start());
        ui.answer_default(c.answer);
        webapi_run r = run_webapi(c.env, c.body, c.close_stdin);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");  // nothing of a request reaches the web server's log
        // The fake process records a request on its own thread, maybe after
        // webapi has ended.
        if (!c.forwarded.empty())
            ui.wait_for("/ui/webapi/request", 1, 10000);
        auto reqs = ui.requests();
        if (c.forwarded.empty()) {
            EXPECT_EQ(reqs.size(), 0u);
        } else {
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].url, "/ui/webapi/request");
            EXPECT_EQ(reqs[0].method, "POST");
            EXPECT_EQ(reqs[0].body, c.forwarded);
        }
    }
}

const fake_ui_answer kOk = fake_ui_answer::ok(R"({"code":200,"msg":"fine"})");
// The reply body passes through unchanged, so the same text stands in kOk and here. head() uses
// just literals and its argument, so calling it during static initialization is fine in whatever
// order the object files are initialized.
const std::string kOkOut = head(200) + R"({"code":200,"msg":"fine"})";

TEST(webapi_query, decoding_and_limits)
{
    const std::string key32(32, 'k'), v600(600, 'v');
    // Of a repeated key the first value wins, and a piece without a key, a value or an equals sign
    // is left out: a=1&a=2&&b=x+y&c=&=d&e leaves a and b. Pairs are expected in key order, so v,
    // w, t comes out as t, v, w. Splitting comes before decoding, which is why %26 and %3D end up
    // inside the value of w. The 32-character key is dropped whole, the 600-character value cut to
    // 511.
    run_cases({
        {"repeats, empty pieces, plus, empty key or value",
         {"REQUEST_METHOD=GET", "REQUEST_URI=/api/q", "QUERY_STRING=a=1&a=2&&b=x+y&c=&=d&e"}, "", kOk, 0, kOkOut,
         forwarded("/api/q", "GET", {{"a", "\"1\""}, {"b", "\"x y\""}})},
        {"percent decoding after the split",
         {"REQUEST_METHOD=GET", "REQUEST_URI=/p", "QUERY_STRING=v=%41%42&w=a%26b%3Dc&t=%4"}, "", kOk, 0, kOkOut,
         forwarded("/p", "GET", {{"t", "\"%4\""}, {"v", "\"AB\""}, {"w", "\"a&b=c\""}})},
        {"long key dropped, long value cut",
         {"REQUEST_METHOD=GET", "REQUEST_URI=/l", "QUERY_STRING=" + key32 + "=1&long=" + v600}, "", kOk, 0, kOkOut,
         forwarded("/l", "GET", {{"long", "\"" + v600.substr(0, 511) + "\""}})},
        {"credentials in the query are not forwarded",
         {"REQUEST_METHOD=GET", "REQUEST_URI=/c", "QUERY_STRING=x=1&username=u&password=p"}, "", kOk, 0, kOkOut,
         forwarded("/c", "GET", {{"x", "\"1\""}})},
        {"no query string, no URI", {"REQUEST_METHOD=GET"}, "", kOk, 0, kOkOut, forwarded("", "GET", {})},
        {"quote and backslash are escaped",
         {"REQUEST_METHOD=GET", "REQUEST_URI=/e", "QUERY_STRING=q=%22%5C"}, "", kOk, 0, kOkOut,
         forwarded("/e", "GET", {{"q", R"("\"\\")"}})},
    });
}

TEST(webapi_methods, head_unknown_and_unset)
{
    // An unknown method has its body read before the 501 is written. That order shows in the last
    // two rows: without CONTENT_LENGTH the read fails first, so the program ends with 1 and writes
    // nothing. For HEAD the three announced bytes z=9 don't appear in the forwarded data.
    run_cases({
        {"HEAD reads no body and forwards its name",
         {"REQUEST_METHOD=HEAD", "REQUEST_URI=/h", "QUERY_STRING=a=1", "CONTENT_TYPE=application/x-www-form-urlencoded",
          "CONTENT_LENGTH=3"},
         "z=9", kOk, 0, kOkOut, forwarded("/h", "HEAD", {{"a", "\"1\""}})},
        {"PUT with a JSON body", {"REQUEST_METHOD=PUT", "REQUEST_URI=/u", "CONTENT_TYPE=application/json", "CONTENT_LENGTH=7"},
         R"({"k":1})", kOk, 0, kOkOut, forwarded("/u", "PUT", {{"k", "1"}})},
        {"DELETE with an empty body", {"REQUEST_METHOD=DELETE", "REQUEST_URI=/d", "CONTENT_LENGTH=0"}, "", kOk, 0, kOkOut,
         forwarded("/d", "DELETE", {})},
        {"unknown method: its body is read, then 501",
         {"REQUEST_METHOD=PATCH", "REQUEST_URI=/x", "CONTENT_LENGTH=2"}, "ab", kOk, 0,
         envelope(501, "That method is not implemented."), ""},
        {"lower-case method is unknown", {"REQUEST_METHOD=get", "CONTENT_LENGTH=0"}, "", kOk, 0,
         envelope(501, "That method is not implemented."), ""},
        {"unset method", {"CONTENT_LENGTH=0"}, "", kOk, 0, envelope(501, "That method is not implemented."), ""},
        {"unknown method without CONTENT_LENGTH ends with 1", {"REQUEST_METHOD=PATCH"}, "", kOk, 1, "", ""},
        {"unset method without CONTENT_LENGTH ends with 1", {}, "", kOk, 1, "", ""},
    });
}

TEST(webapi_body, read_failures_end_without_output)
{
    const std::vector<std::string> post = {"REQUEST_METHOD=POST", "REQUEST_URI=/b",
                                           "CONTENT_TYPE=application/x-www-form-urlencoded"};
    // An empty length leaves the variable out altogether, which is a different case from
    // CONTENT_LENGTH=0. env is a copy, so post stays the same for the next row.
    auto with = [&](const std::string& length) {
        auto env = post;
        if (!length.empty())
            env.push_back("CONTENT_LENGTH=" + length);
        return env;
    };
    // A body that can't be read in full ends the program with 1 and nothing written or forwarded:
    // 10 announced bytes against the 5 of a=1&b, for example. 4294967297 is 2^32 + 1 and would
    // turn into a readable length of 1 if cut to 32 bits. The last two rows succeed: abc is taken
    // as length 0 and gives an empty data object, and length 3 stops after a=1.
    run_cases({
        {"fewer bytes than announced", with("10"), "a=1&b", kOk, 1, "", ""},
        {"no CONTENT_LENGTH", with(""), "a=1", kOk, 1, "", ""},
        {"negative", with("-5"), "a=1", kOk, 1, "", ""},
        {"overflowing", with("99999999999999999999999"), "a=1", kOk, 1, "", ""},
        {"above 4 GiB", with("4294967297"), "a=1", kOk, 1, "", ""},
        {"too large to hold", with("2147483647"), "a=1", kOk, 1, "", ""},
        {"standard input closed", with("3"), "", kOk, 1, "", "", true},
        {"not a number counts as 0", with("abc"), "a=1", kOk, 0, kOkOut, forwarded("/b", "POST", {})},
        {"only the announced bytes are read", with("3"), "a=1&b=2", kOk, 0, kOkOut,
         forwarded("/b", "POST", {{"a", "\"1\""}})},
    });
}

TEST(webapi_body, form_fields_and_merge_with_query)
{
    auto form = [](const std::string& query, size_t length) {
        return std::vector<std::string>{"REQUEST_METHOD=POST", "REQUEST_URI=/f", "QUERY_STRING=" + query,
                                        "CONTENT_TYPE=application/x-www-form-urlencoded; charset=UTF-8",
                                        "CONTENT_LENGTH=" + std::to_string(length)};
    };
    // In a form a= and =b are kept with their empty half, unlike in a query string; c, without an
    // equals sign, is still dropped. b2 repeats the query's x to show that form fields are added
    // after the query's and replace nothing, so x is forwarded twice, as "1" and "2".
    const std::string b1 = "a=&=b&c", b2 = "x=2&username=u&password=p&m=a+b%21";
    run_cases({
        {"empty key and value are kept", form("q=1", b1.size()), b1, kOk, 0, kOkOut,
         forwarded("/f", "POST", {{"q", "\"1\""}, {"", "\"b\""}, {"a", "\"\""}})},
        {"form credentials forwarded, a query key twice", form("x=1", b2.size()), b2, kOk, 0, kOkOut,
         forwarded("/f", "POST",
                   {{"x", "\"1\""}, {"m", "\"a b!\""}, {"password", "\"p\""}, {"username", "\"u\""}, {"x", "\"2\""}})},
    });
}

TEST(webapi_body, json_merge_rules)
{
    auto json = [](const std::string& query, const std::string& body, const char* type = "application/json") {
        return std::vector<std::string>{"REQUEST_METHOD=POST", "REQUEST_URI=/j", "QUERY_STRING=" + query,
                                        std::string("CONTENT_TYPE=") + type,
                                        "CONTENT_LENGTH=" + std::to_string(body.size())};
    };
    const std::string b1 = R"({"a":{"k":1},"x":5})";
    const std::string b2 = R"({"a":{"n":1},"a":{"n":2},"b":[1,"2"],"c":null})";
    const std::string b3 = R"({"x":true})";
    const std::string b4 = "[1,2]", b5 = "a=1", b6 = R"({"s":"t"})";
    // A JSON member replaces the first query entry whose name matches without regard to case, and
    // takes its place; a new member goes to the end. With X=1&x=2 and {"x":true} the entry X
    // becomes x with true, and the second x keeps "2". The tabs in nested objects are cJSON's
    // indentation at that depth.
    run_cases({
        {"query x replaced by the number, object added", json("x=1", b1), b1, kOk, 0, kOkOut,
         forwarded("/j", "POST", {{"x", "5"}, {"a", "{\n\t\t\t\"k\":\t1\n\t\t}"}})},
        {"a repeated object keeps the first; types kept", json("", b2), b2, kOk, 0, kOkOut,
         forwarded("/j", "POST", {{"a", "{\n\t\t\t\"n\":\t1\n\t\t}"}, {"b", "[1, \"2\"]"}, {"c", "null"}})},
        {"replace ignores case", json("X=1&x=2", b3), b3, kOk, 0, kOkOut,
         forwarded("/j", "POST", {{"x", "true"}, {"x", "\"2\""}})},
        {"an array adds nothing", json("q=1", b4), b4, kOk, 0, kOkOut, forwarded("/j", "POST", {{"q", "\"1\""}})},
        {"not JSON adds nothing", json("q=1", b5), b5, kOk, 0, kOkOut, forwarded("/j", "POST", {{"q", "\"1\""}})},
        {"JSON type with parameters", json("", b6, "application/json; charset=utf-8"), b6, kOk, 0, kOkOut,
         forwarded("/j", "POST", {{"s", "\"t\""}})},
        {"other content type: body unused", json("q=1", b6, "text/plain"), b6, kOk, 0, kOkOut,
         forwarded("/j", "POST", {{"q", "\"1\""}})},
    });
    // No CONTENT_TYPE at all: the body is read and dropped.
    run_cases({{"no content type", {"REQUEST_METHOD=POST", "REQUEST_URI=/n", "CONTENT_LENGTH=3"}, "a=1", kOk, 0, kOkOut,
                forwarded("/n", "POST", {})}});
}

TEST(webapi_reply, mapping_to_the_response)
{
    const std::vector<std::string> get = {"REQUEST_METHOD=GET", "REQUEST_URI=/r", "QUERY_STRING=id=7"};
    // Expected in every row below, also where the answer is bad, late or absent: the request goes
    // out before the reply is judged.
    const std::string fwd = forwarded("/r", "GET", {{"id", "\"7\""}});
    // The final newline would be lost if the reply were parsed and printed again, so it shows that
    // the body goes through byte for byte.
    const std::string r404 = "{\"code\": 404, \"message\": \"nope\"}\n";
    auto ok = [](const std::string& body) { return fake_ui_answer::ok(body); };
    // A numeric code becomes the status with its fraction cut off, 404.9 giving 404, and true
    // counts as 1; -1 or a code given as text falls back to 200. An empty reply gives the
    // program's own 200, a body that isn't JSON or has no code gives 500, and a bus error, silence
    // or a reply after 900 ms gives 501.
    run_cases({
        {"code 404 passes the body unchanged", get, "", ok(r404), 0, head(404) + r404, fwd},
        {"CODE in capitals", get, "", ok(R"({"CODE":403})"), 0, head(403) + R"({"CODE":403})", fwd},
        {"code -1 gives 200", get, "", ok(R"({"code":-1})"), 0, head(200) + R"({"code":-1})", fwd},
        {"code as text gives 200", get, "", ok(R"({"code":"404"})"), 0, head(200) + R"({"code":"404"})", fwd},
        {"code true gives 1", get, "", ok(R"({"code":true})"), 0, head(1) + R"({"code":true})", fwd},
        {"code 404.9 gives 404", get, "", ok(R"({"code":404.9})"), 0, head(404) + R"({"code":404.9})", fwd},
        {"reply without body", get, "", ok(""), 0, envelope(200, "OK"), fwd},
        {"reply without head end", get, "", fake_ui_answer::raw_text("MSG/1.0 200 OK"), 0, envelope(200, "OK"), fwd},
        {"body not JSON", get, "", ok("not json"), 0, envelope(500, "The service response format is incorrect"), fwd},
        {"JSON without code", get, "", ok(R"({"result":0})"), 0,
         envelope(500, "The service response format is incorrect"), fwd},
        {"bus code other than 200", get, "", fake_ui_answer::ok(r404, 404), 0,
         envelope(501, "Service operation not supported"), fwd},
        {"no reply", get, "", fake_ui_answer::nothing(), 0, envelope(501, "Service operation not supported"), fwd},
        {"reply after the 400 ms wait", get, "", ok(R"({"code":200})").after(900), 0,
         envelope(501, "Service operation not supported"), fwd},
    });
}

TEST(webapi_reply, no_user_interface_process)
{
    // No fake_ui exists in this test, so nobody answers. The lower limit, 10 ms under the 400 ms
    // wait, shows that the program waited and didn't give up at once.
    long long t0 = mono_ms();
    webapi_run r = run_webapi({"REQUEST_METHOD=GET", "REQUEST_URI=/r"}, "", false);
    EXPECT_GE(mono_ms() - t0, 390);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, envelope(501, "Service operation not supported"));
}

TEST(webapi_reply, tmsg_ini_cannot_redirect_the_request)
{
    sandbox_write("/var/etc/tmsg.ini", "/ui/webapi = 9900\nui = 9901\n");
    fake_ui ui;
    ASSERT_TRUE(ui.start());
    ui.answer_default(kOk);
    webapi_run r = run_webapi({"REQUEST_METHOD=GET", "REQUEST_URI=/t", "QUERY_STRING=a=1"}, "");
    // Removed before the checks, because a failed ASSERT_EQ would leave the file behind, and its
    // notice on stderr would break the run_cases rows, which expect none.
    unlink("/var/etc/tmsg.ini");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kOkOut);
    // The bus library's own notice is all that reaches stderr.
    EXPECT_EQ(r.err, "tmsg: /var/etc/tmsg.ini url \"/ui\" conflict with static msg_port\n");
    ASSERT_EQ(ui.requests().size(), 1u);
    EXPECT_EQ(ui.requests()[0].body, forwarded("/t", "GET", {{"a", "\"1\""}}));
}

}  // namespace
