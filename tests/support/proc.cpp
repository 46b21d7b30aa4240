// Test process runner; see proc.h.
#include "support/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Runs a program with its output going to temporary files, reaps it, and reads back what it wrote.
// Deadlines rest on this monotonic clock, which setting the wall clock does not move, and
// wait_until polls conditions against it. In test_process, start comes first; running then reaps
// the child and stores the status that wait returns, while wait_out and wait_err poll the output
// files. The trace functions turn lines of a call trace into names, records and times, and leave
// out a last line without its end.
long long mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms)
{
    long long end = mono_ms() + timeout_ms;
    for (;;) {
        // The condition is tested before the deadline, so it runs at least once even with a
        // time-out of 0, and once more after the last sleep.
        if (cond())
            return true;
        if (mono_ms() >= end)
            return false;
        usleep(10000);
    }
}

wait_budget::wait_budget(int total_ms) : end_(mono_ms() + total_ms) {}

int wait_budget::at_most(int timeout_ms) const
{
    // With 3000 ms left, at_most(5000) gives 3000 and at_most(1000) gives 1000. Once the budget is
    // spent the result is 1, never 0 or negative.
    return (int)std::max(1LL, std::min((long long)timeout_ms, end_ - mono_ms()));
}

bool wait_budget::used_up() const
{
    return mono_ms() >= end_;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened gives an empty string, just as an empty file does.
    ss << in.rdbuf();
    return ss.str();
}

std::string whole_lines(const std::string& text)
{
    size_t end = text.rfind('\n');
    // "a\nb" gives "a\n"; text without any line end gives nothing.
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string read_whole_lines(const std::string& path)
{
    return whole_lines(read_file(path));
}

bool write_file(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return (bool)out;
}

static std::string temp_path(const char* tag)
{
    // The process id keeps names apart between test processes, the counter between the files and
    // threads of one process.
    static std::atomic<int> counter{0};
    const char* dir = getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    char buf[256];
    snprintf(buf, sizeof(buf), "%s/proc-%d-%d.%s", dir, (int)getpid(), counter++, tag);
    return buf;
}

test_process::~test_process()
{
    if (pid_ > 0 && running()) {
        kill(pid_, SIGKILL);
        wait(2000);
    }
    if (!out_path_.empty())
        unlink(out_path_.c_str());
    if (!err_path_.empty())
        unlink(err_path_.c_str());
}

bool test_process::start(const std::vector<std::string>& argv, const proc_options& opt)
{
    out_path_ = temp_path("out");
    err_path_ = temp_path("err");
    // O_CLOEXEC closes these descriptors at the child's execv; the copies that dup2 makes on 1 and
    // 2 do not inherit the flag and stay open.
    int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in_pipe[2] = {-1, -1};
    if (out_fd < 0 || err_fd < 0 || (!opt.close_stdin && pipe2(in_pipe, O_CLOEXEC) != 0))
        return false;

    // The pointers refer to the strings in argv, which outlive the execv. The list must end with a
    // null pointer.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        // In a process group of its own the child is spared signals sent to the test's group, such
        // as Ctrl-C at a terminal.
        setpgid(0, 0);
        if (opt.close_stdin)
            close(0);
        else
            dup2(in_pipe[0], 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // Blocked and ignored signals survive execv, so the program would inherit the test's mask,
        // and the ignored SIGPIPE that an earlier start() set below.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // putenv keeps the pointer instead of copying; the child's own copy of opt lives until
        // execv.
        for (const auto& e : opt.env)
            putenv(const_cast<char*>(e.c_str()));
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        execv(args[0], args.data());
        // start() has returned true by then, so the caller learns of a failed chdir as status 126
        // and of a failed execv as 127. _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    if (!opt.close_stdin) {
        // With the parent's read end closed, writing to a child that has gone fails instead of
        // blocking on a full pipe. SIGPIPE is ignored below so that this failure ends the loop and
        // not the test.
        close(in_pipe[0]);
        const char* p = opt.stdin_data.data();
        size_t left = opt.stdin_data.size();
        ::signal(SIGPIPE, SIG_IGN);
        while (left > 0) {
            ssize_t n = write(in_pipe[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= (size_t)n;
        }
        // Closing the last write end gives the child end of file after the data.
        close(in_pipe[1]);
    }
    status_ = -1;
    return true;
}

bool test_process::running()
{
    // A status of 0 or more means the child is already reaped; asking waitpid again would fail.
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // exit(3) gives 3, and death by SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return r == 0;
}

int test_process::wait(int timeout_ms)
{
    if (pid_ <= 0)
        return -1;
    // running() fills in status_ when it reaps the child; on time-out it is still -1.
    wait_until([this] { return !running(); }, timeout_ms);
    return status_;
}

void test_process::signal(int sig)
{
    // Asking running() first keeps the signal from going to a process that was given the number of
    // a child already reaped.
    if (pid_ > 0 && running())
        kill(pid_, sig);
}

std::string test_process::out() const { return read_file(out_path_); }
std::string test_process::err() const { return read_file(err_path_); }

// Waits until text() holds needle; stops early once the process has ended
// without writing it.
static bool wait_text(test_process& p, std::string (test_process::*text)() const, const std::string& needle,
                      int timeout_ms)
{
    bool seen = false;
    wait_until(
        [&] {
            bool alive = p.running();  // before the read: what an ended process wrote is all there
            seen = (p.*text)().find(needle) != std::string::npos;
            return seen || !alive;
        },
        timeout_ms);
    return seen;
}

bool test_process::wait_out(const std::string& needle, int timeout_ms)
{
    return wait_text(*this, &test_process::out, needle, timeout_ms);
}

bool test_process::wait_err(const std::string& needle, int timeout_ms)
{
    return wait_text(*this, &test_process::err, needle, timeout_ms);
}

int run_process(const std::vector<std::string>& argv, std::string* out, std::string* err,
                const proc_options& opt, int timeout_ms)
{
    test_process p;
    if (!p.start(argv, opt))
        return -1;
    int st = p.wait(timeout_ms);
    // st keeps the -1 of the time-out, so the caller sees that the program did not finish by
    // itself. The second wait lets the kill take effect before the output is read.
    if (st < 0) {
        p.signal(SIGKILL);
        p.wait(2000);
    }
    if (out)
        *out = p.out();
    if (err)
        *err = p.err();
    return st;
}

std::vector<std::string> trace_call_names(const std::string& trace)
{
    std::vector<std::string> names;
    // The smaller of the next space and the line end closes the name: in a line without a space,
    // find() would run on into a later line.
    for (size_t start = 0, nl; (nl = trace.find('\n', start)) != std::string::npos; start = nl + 1)
        names.push_back(trace.substr(start, std::min(trace.find(' ', start), nl) - start));
    return names;
}

std::vector<traced_call> read_traced_calls(const std::string& path, const std::string& name)
{
    std::vector<traced_call> out;
    std::istringstream in(read_whole_lines(path));
    std::string line;
    while (std::getline(in, line)) {
        // "F chn=2 -> 0 @1500" gives name F, args "chn=2", result 0 and us 1500. The arrow and the
        // time are sought from the right, so the same marks inside the arguments do no harm.
        size_t sp = line.find(' '), arrow = line.rfind(" -> "), at = line.rfind(" @");
        if (sp == std::string::npos || arrow == std::string::npos || at == std::string::npos)
            continue;
        traced_call c;
        c.name = line.substr(0, sp);
        if (!name.empty() && c.name != name)
            continue;
        c.args = line.substr(sp + 1, arrow - sp - 1);
        c.result = std::stoi(line.substr(arrow + 4));
        c.us = std::stoll(line.substr(at + 2));
        out.push_back(c);
    }
    return out;
}

const traced_call* first_traced_from(const std::vector<traced_call>& calls, const std::string& name, long long us)
{
    // Takes the first match in the order of calls, not the one with the smallest time. The pointer
    // leads into calls and is valid only while that vector lives unchanged.
    for (const traced_call& c : calls)
        if (c.name == name && c.us >= us)
            return &c;
    return nullptr;
}

std::vector<long long> traced_ms_on_channel(const std::string& path, const std::string& name, int chn,
                                            long long from_ms)
{
    std::vector<long long> out;
    const std::string want = "chn=" + std::to_string(chn);
    for (const traced_call& c : read_traced_calls(path, name)) {
        size_t at = c.args.find(want);
        // The number must end at a space or at the end of the arguments, or "chn=1" would also
        // match "chn=10".
        bool exact = at != std::string::npos && (at + want.size() == c.args.size() || c.args[at + want.size()] == ' ');
        // Microseconds are rounded down before the comparison: a call at 5000900 us counts as 5000
        // ms.
        if (exact && c.result >= 0 && c.us / 1000 >= from_ms)
            out.push_back(c.us / 1000);
    }
    return out;
}

int count_in(const std::string& text, const std::string& needle)
{
    int n = 0;
    // Moving on by one character finds overlapping places: "aa" stands twice in "aaa".
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        n++;
    return n;
}

int threads_named(pid_t pid, const std::string& name)
{
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(task.c_str());
    if (!dir)
        return -1;
    int n = 0;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = read_file(task + "/" + e->d_name + "/comm");
        // Only the length of name, at most 15, is compared, so the line end in comm does not
        // matter and a longer name matches by its first 15 characters. A thread that ended
        // meanwhile reads as empty.
        if (comm.compare(0, std::min<size_t>(name.size(), 15), name, 0, 15) == 0)
            n++;
    }
    closedir(dir);
    return n;
}

std::string drain_fd(int fd, int ms)
{
    std::string out;
    char buf[65536];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // The wait starts anew after each read, so ms bounds the silence and not the whole call.
        // End of file or an error ends it at once.
        if (poll(&p, 1, ms) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}
