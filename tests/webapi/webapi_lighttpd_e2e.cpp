// webapi behind a real web server: lighttpd with mod_cgi on loopback in the
// sandbox runs webapi as its CGI program, curl drives it, the fake
// user-interface process answers on 9801.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/bus_peers.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "webapi_e2e_util.h"

namespace {

// Sends real HTTP requests through lighttpd to webapi and checks both ends: the answer that curl
// receives and the JSON that the fake process records. The fixture sets up a new server and a new
// fake process for each test; the test then sets the reply, calls curl, and looks at the answer
// and, where it matters, at forwarded_body(). Answers pass through fixed files under /tmp, so
// requests have to run one after another.
const char kRoot[] = "/tmp/www";
const char kBase[] = "http://127.0.0.1:8080/cgi-bin/webapi";

struct http_answer {
    std::string status_line;
    std::string headers;
    std::string body;
};

// Runs curl with the given arguments; the answer's head and body apart.
http_answer curl(const std::vector<std::string>& args)
{
    // No -f is given, so curl ends with 0 for a 404 or 501 too, and the tests can look at the
    // status line. Its own limit of 20 s comes before the 30000 given to run_process, so a hang
    // shows as a curl error with its text.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "-D", "/tmp/curl.head",
                                     "-o", "/tmp/curl.body"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Files of the last call are removed, or a curl that fails early would return the earlier
    // answer as its own.
    unlink("/tmp/curl.head");
    unlink("/tmp/curl.body");
    std::string out, err;
    EXPECT_EQ(run_process(argv, &out, &err, proc_options(), 30000), 0) << err;
    http_answer a;
    a.headers = read_file("/tmp/curl.head");
    a.status_line = a.headers.substr(0, a.headers.find("\r\n"));
    a.body = read_file("/tmp/curl.body");
    return a;
}

class lighttpd_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The file name matters: cgi.assign in the configuration below matches /webapi at the end
        // of the path, and its empty interpreter makes the server run the file itself.
        ASSERT_EQ(sh(std::string("mkdir -p ") + kRoot + "/cgi-bin && cp " + WEBAPI_BIN + " " + kRoot +
                     "/cgi-bin/webapi"),
                  0);
        sandbox_write(std::string(kRoot) + "/lighttpd.conf",
                      std::string("server.document-root = \"") + kRoot +
                          "\"\n"
                          "server.bind = \"127.0.0.1\"\n"
                          "server.port = 8080\n"
                          "server.modules = ( \"mod_cgi\" )\n"
                          "server.errorlog = \"" + kRoot + "/error.log\"\n"
                          "server.upload-dirs = ( \"/var/tmp\" )\n"
                          "cgi.assign = ( \"/webapi\" => \"\" )\n");
        // -D keeps lighttpd in the foreground, so server stands for the real process and the
        // SIGTERM in TearDown reaches it.
        ASSERT_TRUE(server.start({"/usr/sbin/lighttpd", "-D", "-f", std::string(kRoot) + "/lighttpd.conf"}));
        // An HTTP error page counts as ready, since curl without -f fails just when no proper
        // answer comes; the document root needs no index file.
        ASSERT_TRUE(wait_until(
            [] { return sh("curl -s -o /dev/null --max-time 2 http://127.0.0.1:8080/ 2>/dev/null") == 0; }, 10000))
            << read_file(std::string(kRoot) + "/error.log");
        ASSERT_TRUE(ui.start());
    }
    // Waits for the end after the signal, because the next test's server binds port 8080 again.
    void TearDown() override
    {
        server.signal(SIGTERM);
        server.wait(5000);
    }

    // The one request that reached the fake UI.
    std::string forwarded_body()
    {
        auto reqs = ui.requests();
        EXPECT_EQ(reqs.size(), 1u);
        return reqs.empty() ? "" : reqs[0].body;
    }

    test_process server;
    fake_ui ui;
};

TEST_F(lighttpd_test, get_with_query)
{
    ui.answer_default(fake_ui_answer::ok(R"({"code":200,"v":1})"));
    http_answer a = curl({std::string(kBase) + "/api/dev?x=1&y=a+b&password=p"});
    EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
    EXPECT_NE(a.headers.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(a.body, R"({"code":200,"v":1})");
    // The password is left out of data, but uri is forwarded as it came, with its query string.
    EXPECT_EQ(forwarded_body(),
              forwarded("/cgi-bin/webapi/api/dev?x=1&y=a+b&password=p", "GET", {{"x", "\"1\""}, {"y", "\"a b\""}}));
}

TEST_F(lighttpd_test, reply_code_becomes_the_status)
{
    ui.answer_default(fake_ui_answer::ok(R"({"code":404,"message":"no such thing"})"));
    http_answer a = curl({std::string(kBase) + "/missing"});
    EXPECT_EQ(a.status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(a.body, R"({"code":404,"message":"no such thing"})");
}

TEST_F(lighttpd_test, json_post)
{
    ui.answer_default(fake_ui_answer::ok(R"({"code":201})"));
    http_answer a = curl({"-H", "Content-Type: application/json", "--data-binary", R"({"k":[1,2],"q":"body"})",
                          std::string(kBase) + "/api/set?q=query"});
    EXPECT_EQ(a.status_line, "HTTP/1.1 201 Created");
    EXPECT_EQ(a.body, R"({"code":201})");
    // q keeps the place it had from the query while its value comes from the body, so it stands
    // before k although the body names k first.
    EXPECT_EQ(forwarded_body(),
              forwarded("/cgi-bin/webapi/api/set?q=query", "POST", {{"q", "\"body\""}, {"k", "[1, 2]"}}));
}

TEST_F(lighttpd_test, form_post)
{
    ui.answer_default(fake_ui_answer::ok(R"({"code":200})"));
    http_answer a = curl({"--data", "username=admin&password=s3cret&b=x+y", std::string(kBase) + "/login"});
    EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(forwarded_body(), forwarded("/cgi-bin/webapi/login", "POST",
                                          {{"b", "\"x y\""}, {"password", "\"s3cret\""}, {"username", "\"admin\""}}));
    // Nothing of the body in the server's error log (webapi's stderr).
    EXPECT_EQ(read_file(std::string(kRoot) + "/error.log").find("s3cret"), std::string::npos);
}

TEST_F(lighttpd_test, no_reply_is_501)
{
    ui.answer_default(fake_ui_answer::nothing());
    http_answer a = curl({std::string(kBase) + "/slow"});
    EXPECT_EQ(a.status_line, "HTTP/1.1 501 Not Implemented");
    EXPECT_NE(a.body.find("\"message\": \"Service operation not supported\""), std::string::npos);
}

TEST_F(lighttpd_test, multipart_upload)
{
    std::string data;
    // 13 is odd, so i * 13 % 256 runs through all 256 byte values before it repeats, NUL, CR and
    // LF among them; the upload has to treat the content as binary.
    for (int i = 0; i < 200000; i++)
        data += (char)(i * 13 % 256);
    ASSERT_TRUE(write_file("/tmp/src.bin", data));
    ui.answer_default(fake_ui_answer::ok(R"({"code":200})"));
    http_answer a = curl({"-F", "dir=/tmp", "-F", "file=@/tmp/src.bin;filename=up.bin", std::string(kBase) + "/upload"});
    EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(read_file("/tmp/up.bin"), data);
    EXPECT_EQ(forwarded_body(),
              forwarded("/cgi-bin/webapi/upload", "POST", {{"dir", "\"/tmp\""}, {"resource_path", "\"/tmp/up.bin\""}}));
}

TEST_F(lighttpd_test, sliced_upload)
{
    ui.answer_default(fake_ui_answer::ok(R"({"code":200})"));
    // The middle slice holds a NUL, so its length is given; as a plain literal it would end after
    // the first b. The stored file should have 5000 + 3 + 3 = 5006 bytes.
    const std::string slices[] = {std::string(5000, 'a'), std::string("b\0b", 3), "ccc"};
    // Slices are numbered from 1. The first two are answered by webapi itself and forward nothing;
    // the third completes the file and sends one request, with the slice numbers as text.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(write_file("/tmp/slice", slices[i]));
        http_answer a = curl({"-F", "dir=/var", "-F", "cur_slice=" + std::to_string(i + 1), "-F", "all_slice=3", "-F",
                              "file=@/tmp/slice;filename=fw.img", std::string(kBase) + "/fw"});
        if (i < 2) {
            EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
            EXPECT_EQ(a.body, kTrying);
            EXPECT_TRUE(ui.requests().empty());
        } else {
            EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
            EXPECT_EQ(a.body, R"({"code":200})");
        }
    }
    EXPECT_EQ(read_file("/var/fw.img"), slices[0] + slices[1] + slices[2]);
    EXPECT_EQ(forwarded_body(), forwarded("/cgi-bin/webapi/fw", "POST",
                                          {{"dir", "\"/var\""}, {"cur_slice", "\"3\""}, {"all_slice", "\"3\""},
                                           {"resource_path", "\"/var/fw.img\""}}));
}

TEST_F(lighttpd_test, refused_upload)
{
    // The answer carries a head, so the server passes it on every time.
    for (int i = 0; i < 5; i++) {
        // A refused directory is reported in the body alone: the status stays 200, nothing is
        // forwarded and no file appears in /etc.
        http_answer a =
            curl({"-F", "dir=/etc", "-F", "file=@/tmp/www/lighttpd.conf;filename=x.conf", std::string(kBase) + "/up"});
        EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(a.body, kInternalError);
    }
    EXPECT_TRUE(ui.requests().empty());
    EXPECT_NE(access("/etc/x.conf", F_OK), 0);
}

}  // namespace
