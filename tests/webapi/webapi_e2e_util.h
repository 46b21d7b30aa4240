// Shared helpers of the webapi end-to-end tests: running the binary with a
// clean CGI environment, and the exact texts it writes and forwards.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/bus_peers.h"

struct webapi_run {
    int status = -1;
    std::string out;  // the envelope's time stamp replaced by {TS} once checked
    std::string err;
};

// Runs WEBAPI_BIN with only the given environment and body on stdin.
webapi_run run_webapi(const std::vector<std::string>& env, const std::string& body, bool close_stdin = false);
// The same with another build of the program.
webapi_run run_webapi_program(const char* program, const std::vector<std::string>& env, const std::string& body,
                              bool close_stdin = false);
// The same with a command line that runs the program (an emulator and its
// options before it, say).
webapi_run run_webapi_command(const std::vector<std::string>& command, const std::vector<std::string>& env,
                              const std::string& body, bool close_stdin = false);

// The response head with a status line.
std::string head(int status);
// The program's own answer; the time stamp written as {TS}.
std::string envelope(int status, const std::string& message);
// The forwarded request as cJSON prints it; values are JSON texts.
std::string forwarded(const std::string& uri, const std::string& method,
                      const std::vector<std::pair<std::string, std::string>>& data);

// A multipart body with boundary kBoundary; a part with a file name (even an
// empty one when has_file is set) is a file part.
struct mp_part {
    std::string name;
    std::string data;
    std::string filename;
    bool has_file = false;
};
extern const char kBoundary[];
std::string multipart(const std::vector<mp_part>& parts);
mp_part text_field(const std::string& name, const std::string& value);
mp_part file_field(const std::string& name, const std::string& filename, const std::string& data);
// The CGI environment of a multipart POST of body.
std::vector<std::string> multipart_env(const std::string& body, const std::string& uri = "/up");

// The upload's own answers, and the whole output with them.
extern const char kTrying[];
extern const char kInternalError[];
extern const std::string kTryingOut;
extern const std::string kInternalErrorOut;

// One request to a webapi program with the fake user-interface process
// answering, and all that must come of it.
struct webapi_case {
    const char* what;
    std::vector<std::string> env;
    std::string body;
    fake_ui_answer answer;
    std::string out;          // exact standard output; {TS} stands for the time stamp
    std::string forwarded;    // exact JSON sent to the bus; empty: nothing sent
    std::string stored = "";  // what /tmp/v.bin then holds; empty: no such file
};
// A GET forwarded, the reply's status passed through.
webapi_case webapi_get_case();
// A multipart upload of a binary file stored as /tmp/v.bin, its path forwarded.
webapi_case webapi_upload_case();
// Runs c through command against a fresh fake user-interface process (in
// the sandbox) and checks the exit status, the output, the forwarded JSON
// and the stored file.
void expect_webapi_case(const std::vector<std::string>& command, const webapi_case& c);
