// Running a real program from a test: argv in, stdout and stderr captured to
// files, exit status or signal out, with bounded waits everywhere.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct proc_options {
    bool close_stdin = false;               // start with descriptor 0 closed
    std::string stdin_data;                 // else: fed on stdin (then EOF)
    std::vector<std::string> env;           // extra NAME=value entries
    std::string cwd;                        // working directory, empty: inherit
};

class test_process {
public:
    test_process() = default;
    ~test_process();
    test_process(const test_process&) = delete;
    test_process& operator=(const test_process&) = delete;

    bool start(const std::vector<std::string>& argv, const proc_options& opt = proc_options());
    pid_t pid() const { return pid_; }
    bool running();
    // Exit status, or 128 + signal number when killed by a signal; -1 on time-out.
    int wait(int timeout_ms);
    void signal(int sig);
    std::string out() const;
    std::string err() const;
    // Waits until stdout (or stderr) holds needle; false on time-out or exit.
    bool wait_out(const std::string& needle, int timeout_ms);
    bool wait_err(const std::string& needle, int timeout_ms);

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_path_, err_path_;
};

// Runs to completion (killed after timeout_ms); returns the status as wait() does.
int run_process(const std::vector<std::string>& argv, std::string* out, std::string* err,
                const proc_options& opt = proc_options(), int timeout_ms = 20000);

// Polls cond every 10 ms until it holds or timeout_ms pass.
bool wait_until(const std::function<bool()>& cond, int timeout_ms);

// What is left of the time a test sets aside for a series of waits: each
// wait keeps its own generous deadline but ends no later than the series, so
// a test that waits for many things in turn ends inside the 300 s that ctest
// gives it (tests/CMakeLists.txt) and a slow run fails with its own message.
class wait_budget {
public:
    explicit wait_budget(int total_ms);
    // timeout_ms, or what is left of the budget when that is less (at least 1).
    int at_most(int timeout_ms) const;
    bool used_up() const;

private:
    long long end_;
};

std::string read_file(const std::string& path);
// The file up to and including its last line end: a line that another
// process is still writing (a growing trace or log) is left out.
std::string read_whole_lines(const std::string& path);
// text up to and including its last line end.
std::string whole_lines(const std::string& text);
// Threads of process pid whose name begins with name (the kernel keeps 15
// characters of a thread name); -1 when the process cannot be read.
int threads_named(pid_t pid, const std::string& name);
// How often needle stands in text (overlapping places count).
int count_in(const std::string& text, const std::string& needle);
bool write_file(const std::string& path, const std::string& data);
// The call names of a platform call trace, one a line ("NAME args -> result");
// a last line without its line end is still being written and is left out.
std::vector<std::string> trace_call_names(const std::string& trace);
// One line of a platform call trace that the stand-in times
// (TAMZU_PLATFORM_TRACE_TIME): "NAME args -> result @us".
struct traced_call {
    std::string name, args;
    int result = 0;
    long long us = 0;  // monotonic time of the call's return
};
// The whole lines of the timed trace at path, of call name only unless name
// is empty; lines without a time are left out.
std::vector<traced_call> read_traced_calls(const std::string& path, const std::string& name = "");
// The first of calls named name at or after us; nullptr when there is none.
const traced_call* first_traced_from(const std::vector<traced_call>& calls, const std::string& name, long long us);
// Monotonic ms of the successful calls of name on channel chn ("chn=<n>" in
// their arguments) in the timed trace at path, at or after from_ms.
std::vector<long long> traced_ms_on_channel(const std::string& path, const std::string& name, int chn,
                                            long long from_ms);
// Monotonic milliseconds.
long long mono_ms();
// Reads what arrives on fd until nothing more comes for ms milliseconds.
std::string drain_fd(int fd, int ms);
