// Both link variants of webapi (static and shared C++ runtime and TinyXML)
// in the sandbox with the fake user-interface process: each must answer,
// forward and store exactly as the other; the runtime they carry must not
// change a byte of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/bus_peers.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "webapi_e2e_util.h"

namespace {

const char* const kVariants[] = {
#ifdef WEBAPI_STATIC_BIN
    WEBAPI_STATIC_BIN,
#endif
    WEBAPI_SHARED_BIN,
};

struct link_case {
    const char* what;
    std::vector<std::string> env;
    std::string body;
    fake_ui_answer answer;
    std::string out;        // exact standard output; {TS} stands for the time stamp
    std::string forwarded;  // exact JSON sent to the bus; empty: nothing sent
    std::string stored = "";  // what /tmp/v.bin then holds; empty: no such file
};

TEST(webapi_link, each_variant_answers_alike)
{
    const std::string r404 = R"({"code":404,"msg":"gone"})";
    const std::string json = R"({"x":2,"a":{"b":1}})";
    const std::string kStored("\0\1\2", 3);
    const std::string mp = multipart({text_field("dir", "/tmp"), file_field("file", "v.bin", kStored)});
    const std::vector<link_case> cases = {
        {"GET forwarded, reply status passed through",
         {"REQUEST_METHOD=GET", "REQUEST_URI=/api/s?x=1", "QUERY_STRING=x=1&password=p"}, "",
         fake_ui_answer::ok(r404), head(404) + r404, forwarded("/api/s?x=1", "GET", {{"x", "\"1\""}})},
        {"JSON body merged over the query",
         {"REQUEST_METHOD=POST", "REQUEST_URI=/j", "QUERY_STRING=x=1", "CONTENT_TYPE=application/json",
          "CONTENT_LENGTH=" + std::to_string(json.size())},
         json, fake_ui_answer::ok(), envelope(200, "OK"),
         forwarded("/j", "POST", {{"x", "2"}, {"a", "{\n\t\t\t\"b\":\t1\n\t\t}"}})},
        {"upload stored and its path forwarded", multipart_env(mp), mp, fake_ui_answer::ok(R"({"code":200})"),
         head(200) + R"({"code":200})",
         forwarded("/up", "POST", {{"dir", "\"/tmp\""}, {"resource_path", "\"/tmp/v.bin\""}}), kStored},
        {"reply that is not JSON", {"REQUEST_METHOD=GET", "REQUEST_URI=/t"}, "", fake_ui_answer::ok("plain"),
         envelope(500, "The service response format is incorrect"), forwarded("/t", "GET", {})},
        {"unknown method", {"REQUEST_METHOD=PATCH", "CONTENT_LENGTH=0"}, "", fake_ui_answer::ok(),
         envelope(501, "That method is not implemented."), ""},
    };
    for (const char* program : kVariants) {
        for (const link_case& c : cases) {
            SCOPED_TRACE(std::string(program) + ": " + c.what);
            unlink("/tmp/v.bin");
            fake_ui ui;
            ASSERT_TRUE(ui.start());
            ui.answer_default(c.answer);
            webapi_run r = run_webapi_program(program, c.env, c.body);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(access("/tmp/v.bin", F_OK) == 0, !c.stored.empty());
            if (!c.stored.empty()) {
                EXPECT_EQ(read_file("/tmp/v.bin"), c.stored);
            }
            auto reqs = ui.requests();
            if (c.forwarded.empty()) {
                EXPECT_EQ(reqs.size(), 0u);
                continue;
            }
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].body, c.forwarded);
        }
    }
}

}  // namespace
