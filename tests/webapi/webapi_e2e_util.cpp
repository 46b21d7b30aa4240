// Helpers of the webapi end-to-end tests; see webapi_e2e_util.h.
#include "webapi_e2e_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <regex>

#include "support/proc.h"

// Runs webapi under a CGI environment and builds the texts that the tests compare with. The three
// run functions narrow down to run_webapi_command, which starts the process and turns a checked
// time stamp into {TS}, the same mark that envelope writes, so that outputs can be compared as
// plain strings. multipart and multipart_env make the request of an upload, and expect_webapi_case
// plays a whole webapi_case against a fake process.
const char kBoundary[] = "----tamzuBoundary7MA4YWxk";
const char kTrying[] = "{\"result\":\"100\", \"text\":\"Trying\"}";
const char kInternalError[] = "{\"result\":\"500\", \"text\":\"Internal Error\"}";
const std::string kTryingOut = head(200) + kTrying;
const std::string kInternalErrorOut = head(200) + kInternalError;

webapi_run run_webapi(const std::vector<std::string>& env, const std::string& body, bool close_stdin)
{
    return run_webapi_program(WEBAPI_BIN, env, body, close_stdin);
}

webapi_run run_webapi_program(const char* program, const std::vector<std::string>& env, const std::string& body,
                              bool close_stdin)
{
    return run_webapi_command({program}, env, body, close_stdin);
}

webapi_run run_webapi_command(const std::vector<std::string>& command, const std::vector<std::string>& env,
                              const std::string& body, bool close_stdin)
{
    // env -i starts from an empty environment, so none of the test's own variables reach the
    // program. The NAME=value entries have to come before the command: env takes the first
    // argument without an equals sign as the program to run.
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), command.begin(), command.end());
    proc_options opt;
    opt.stdin_data = body;
    opt.close_stdin = close_stdin;
    webapi_run r;
    time_t before = time(nullptr);
    r.status = run_process(argv, &r.out, &r.err, opt, 20000);
    time_t after = time(nullptr);

    static const std::regex stamp("\"timestamp\": ([0-9]+),");
    std::smatch m;
    // Output without such a field, like a reply passed through from the bus, stays as it is.
    // Otherwise the stamp has to lie between the two clock readings taken around the run, which
    // allows for a run that crosses a second.
    if (std::regex_search(r.out, m, stamp)) {
        long long ts = std::stoll(m[1].str());
        EXPECT_GE(ts, (long long)before);
        EXPECT_LE(ts, (long long)after);
        r.out = m.prefix().str() + "\"timestamp\": {TS}," + m.suffix().str();
    }
    return r;
}

std::string head(int status)
{
    return "Status: " + std::to_string(status) +
           "\r\nCache-Control: no-cache,no-store\r\nConnection: Keep-Alive\r\n"
           "Content-Type: application/json; charset=utf-8\r\n\r\n";
}

std::string envelope(int status, const std::string& message)
{
    return head(status) + "{\n\t\"code\": " + std::to_string(status) + ",\n\t\"message\": \"" + message +
           "\",\n\t\"timestamp\": {TS},\n\t\"data\": {}\n}";
}

// Escapes just quotes and backslashes, so test data with control characters would not match what
// cJSON prints.
static std::string json_text(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Keys are escaped here but values are inserted as they are, so a string value has to bring its
// own quotes. The vector of pairs keeps order and repeated keys, both part of the comparison. No
// pairs give an empty object with its closing brace on a new line.
std::string forwarded(const std::string& uri, const std::string& method,
                      const std::vector<std::pair<std::string, std::string>>& data)
{
    std::string out = "{\n\t\"uri\":\t" + json_text(uri) + ",\n\t\"method\":\t" + json_text(method) + ",\n\t\"data\":\t{\n";
    for (size_t i = 0; i < data.size(); i++) {
        out += "\t\t" + json_text(data[i].first) + ":\t" + data[i].second;
        out += i + 1 < data.size() ? ",\n" : "\n";
    }
    return out + "\t}\n}";
}

std::string multipart(const std::vector<mp_part>& parts)
{
    std::string body;
    for (const auto& p : parts) {
        body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.has_file)
            body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + p.data + "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

mp_part text_field(const std::string& name, const std::string& value)
{
    return {name, value, "", false};
}

// The arguments come as file name, then data, while mp_part holds data first.
mp_part file_field(const std::string& name, const std::string& filename, const std::string& data)
{
    return {name, data, filename, true};
}

std::vector<std::string> multipart_env(const std::string& body, const std::string& uri)
{
    return {"REQUEST_METHOD=POST", "REQUEST_URI=" + uri,
            std::string("CONTENT_TYPE=multipart/form-data; boundary=") + kBoundary,
            "CONTENT_LENGTH=" + std::to_string(body.size())};
}

webapi_case webapi_get_case()
{
    const std::string r404 = R"({"code":404,"msg":"gone"})";
    return {"GET forwarded, reply status passed through",
            {"REQUEST_METHOD=GET", "REQUEST_URI=/api/s?x=1", "QUERY_STRING=x=1&password=p"},
            "",
            fake_ui_answer::ok(r404),
            head(404) + r404,
            forwarded("/api/s?x=1", "GET", {{"x", "\"1\""}})};
}

webapi_case webapi_upload_case()
{
    // The length is given because the text starts with a NUL: without it the string would be
    // empty, which in webapi_case means that no file is expected.
    const std::string stored("\0\1\2", 3);
    const std::string mp = multipart({text_field("dir", "/tmp"), file_field("file", "v.bin", stored)});
    return {"upload stored and its path forwarded",
            multipart_env(mp),
            mp,
            fake_ui_answer::ok(R"({"code":200})"),
            head(200) + R"({"code":200})",
            forwarded("/up", "POST", {{"dir", "\"/tmp\""}, {"resource_path", "\"/tmp/v.bin\""}}),
            stored};
}

void expect_webapi_case(const std::vector<std::string>& command, const webapi_case& c)
{
    SCOPED_TRACE(c.what);
    // A file left from an earlier run would otherwise satisfy the checks below.
    unlink("/tmp/v.bin");
    fake_ui ui;
    ASSERT_TRUE(ui.start());
    ui.answer_default(c.answer);
    webapi_run r = run_webapi_command(command, c.env, c.body);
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
        return;
    }
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, c.forwarded);
}
