// Shared helpers of the webapi end-to-end tests: running the binary with a
// clean CGI environment, and the exact texts it writes and forwards.
#pragma once

#include <string>
#include <utility>
#include <vector>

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
