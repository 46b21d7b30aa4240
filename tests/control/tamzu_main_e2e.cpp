// tamzu_main as a whole process: command line, console greeting, apprc,
// and the termination sequence with the signal number as exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

#include "support/proc.h"
#include "support/sandbox.h"
#include "support/slowdown.h"

namespace {

// apprc is read after the signal handling is in place.
const char* const kReady = "load_app_config: ";
const int kStartMs = 10000;
const int kExitMs = 10000;

// Starts the daemon and waits until it has its signal handling.
bool start_daemon(test_process& p, std::vector<std::string> args = {}, const proc_options& opt = proc_options())
{
    args.insert(args.begin(), TAMZU_MAIN_BIN);
    if (!p.start(args, opt))
        return false;
    return p.wait_out(kReady, kStartMs);
}

TEST(tamzu_main, help_prints_four_lines_and_exits_zero)
{
    for (auto args : std::vector<std::vector<std::string>>{{"-h"}, {"-v", "3", "-h"}}) {
        args.insert(args.begin(), TAMZU_MAIN_BIN);
        std::string out, err;
        EXPECT_EQ(run_process(args, &out, &err), 0);
        EXPECT_EQ(out,
                  "Usage:\n"
                  "  tamzu_main [-v] [-h]\n"
                  "  -v : set log level to (0:error,1:warn,2:info,3:debug)\n"
                  "  -h : print this help message\n");
        EXPECT_EQ(err, "");
    }
}

TEST(tamzu_main, banner_clears_console_and_names_level)
{
    struct row {
        std::vector<std::string> args;
        const char* level;
    };
    const row rows[] = {
        {{}, "info"},          {{"-v", "0"}, "err"},   {{"-v", "3"}, "debug"}, {{"-v", "4"}, "dump"},
        {{"-v", "7"}, "err"},  {{"-v", "-1"}, "err"}, {{"-v", "word"}, "err"},
    };
    for (const auto& r : rows) {
        test_process p;
        ASSERT_TRUE(start_daemon(p, r.args)) << p.out();
        std::string out = p.out();
        std::regex banner("^\x1b\\[H\x1b\\[2J\x1b\\[3Jloglevel \\[([a-z]+)\\], building\\(\\w{3} [ 0-9]\\d \\d{4} "
                          "\\d\\d:\\d\\d:\\d\\d\\), pid \\[(\\d+)\\]\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, banner)) << out;
        EXPECT_EQ(m[1].str(), r.level) << r.args.size();
        EXPECT_EQ(std::stoi(m[2].str()), (int)p.pid());
        p.signal(SIGKILL);
    }
}

TEST(tamzu_main, unknown_option_is_reported_and_start_up_goes_on)
{
    test_process p;
    ASSERT_TRUE(start_daemon(p, {"-x"}));
    EXPECT_NE(p.err().find("invalid option"), std::string::npos) << p.err();
    EXPECT_TRUE(p.running());
}

TEST(tamzu_main, apprc_without_files_keeps_defaults)
{
    test_process p;
    ASSERT_TRUE(start_daemon(p));
    EXPECT_TRUE(p.wait_out("load_app_config: No app config file found!\n", kStartMs)) << p.out();
}

TEST(tamzu_main, apprc_level_overrides_command_line)
{
    struct row {
        const char* file;  // user apprc; factory apprc always says loglevel=1
        const char* expect;
    };
    const row rows[] = {
        {"[talk]\nloglevel=3\n", "loglevel: [debug]\n"},
        {"[talk]\nloglevel=9\n", "loglevel: [unknown]\n"},
        {"[talk]\nloglevel=0\n[talk]\nloglevel=4\n", "loglevel: [dump]\n"},
        {"", "loglevel: [warn]\n"},  // an empty user file falls back to the factory file
    };
    for (const auto& r : rows) {
        sandbox_write("/tamzu/data/apprc", r.file);
        sandbox_write("/tamzu/config/apprc", "[talk]\nloglevel=1\n");
        test_process p;
        ASSERT_TRUE(start_daemon(p, {"-v", "2"}));
        EXPECT_TRUE(p.wait_out(r.expect, kStartMs)) << r.file << "\n" << p.out();
        EXPECT_TRUE(p.wait_out("load_app_config: APP_CONFIG_FILE_PATH: /tamzu/data/apprc, "
                               "FACTORY_APP_CONFIG_FILE_PATH: /tamzu/config/apprc\n",
                               kStartMs));
        p.signal(SIGKILL);
    }
    sh("rm -f /tamzu/data/apprc /tamzu/config/apprc");
}

// An apprc that is too large, or no regular file, is refused with a log line
// and the factory file is used: a 10 MiB apprc once took the daemon to
// 223 MB, and a FIFO hung it.
TEST(tamzu_main, hostile_apprc_falls_back_to_the_factory_file)
{
    const struct {
        const char* what;
        const char* make;
        const char* log;
    } rows[] = {
        {"10 MiB of short lines", "yes 'a=b' | head -c 10485760 > /tamzu/data/apprc", "[/tamzu/data/apprc]: [too large]"},
        {"FIFO", "mkfifo /tamzu/data/apprc", "[/tamzu/data/apprc]: [not a regular file]"},
    };
    for (const auto& r : rows) {
        sh("rm -f /tamzu/data/apprc");
        ASSERT_EQ(sh(r.make), 0) << r.what;
        sandbox_write("/tamzu/config/apprc", "[talk]\nloglevel=1\n");
        test_process p;
        ASSERT_TRUE(start_daemon(p, {"-v", "2"})) << r.what;
        EXPECT_TRUE(p.wait_out("loglevel: [warn]\n", kStartMs)) << r.what << "\n" << p.out();
        EXPECT_NE(p.out().find(r.log), std::string::npos) << r.what << "\n" << p.out();
        p.signal(SIGKILL);
        p.wait(kExitMs);
    }
    sh("rm -f /tamzu/data/apprc /tamzu/config/apprc");
}

TEST(tamzu_main, is_tamzu_device_is_truncated)
{
    const std::pair<const char*, const char*> rows[] = {
        {"0.9", "[0]"}, {"3.7", "[3]"}, {"-2.5", "[-2]"}, {"1e300", "[2147483647]"}, {"abc", "[0]"}};
    for (const auto& r : rows) {
        sandbox_write("/tamzu/data/apprc", std::string("[misc]\nis_tamzu_device=") + r.first + "\n");
        test_process p;
        ASSERT_TRUE(start_daemon(p));
        EXPECT_TRUE(p.wait_out(std::string("load_app_config: is_tamzu_device : ") + r.second + "\n", kStartMs))
            << r.first << "\n"
            << p.out();
        p.signal(SIGKILL);
    }
    sh("rm -f /tamzu/data/apprc");
}

TEST(tamzu_main, termination_signals_end_with_their_number)
{
    for (int sig : {SIGTERM, SIGINT, SIGTSTP, SIGSEGV}) {
        test_process p;
        ASSERT_TRUE(start_daemon(p));
        // Signalled once it has joined the bus and its receive thread runs:
        // under ThreadSanitizer a SIGSEGV sent while the sanitizer still sets
        // up that thread kills the process outright (about one start in
        // twenty on a loaded machine), while the plain build ends through its
        // handler at that point too.
        ASSERT_TRUE(p.wait_out("dialogs_tmsg_setup count=", kStartMs)) << p.out();
        p.signal(sig);
        EXPECT_EQ(p.wait(kExitMs), sig) << strsignal(sig) << "\n" << p.out();
        std::string out = p.out();
        EXPECT_EQ(count_in(out, "tamzu_main_finish:L"), 2) << out;
        EXPECT_NE(out.find("error: tamzu_main Terminating...=" + std::to_string(sig) + " "), std::string::npos)
            << out;
        std::regex report("error: tamzu_main_finish process \\[tamzu_main\\], pid \\[" + std::to_string(p.pid()) +
                          "\\], start_time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d, runtime: "
                          "\\d\\d:\\d\\d:\\d\\d\n");
        EXPECT_TRUE(std::regex_search(out, report)) << out;
        EXPECT_NE(out.find("error: tamzu_main Terminated "), std::string::npos) << out;
    }
}

// The QR scan's journal: a line as a scan thread starts, and one with the
// reason it ended ("[ERROR]:null" when it was stopped while scanning).
const char* const kQrJournal = "/var/talk.txt";
// By then the camera's QR scan runs: it starts 1.1 s after the daemon idle
// and 1.35 s at most on two cores busy with other tests (0.8 s of it are the
// two bus requests that nobody answers), plain build at the raised priority.
const int kQrScanRunsMs = 2500;
// Nice value of a daemon whose camera a test needs running on a busy machine.
const int kBusyMachineNice = -10;

// Gives the daemon started while it lives a raised priority: the calling
// thread's nice value passes to the process it forks, and from the daemon's
// main thread to every thread that it creates.
class raised_priority {
public:
    explicit raised_priority(int nice_value)
    {
        errno = 0;
        int now = getpriority(PRIO_PROCESS, 0);
        old_ = errno == 0 ? now : 0;
        ok_ = setpriority(PRIO_PROCESS, 0, nice_value) == 0;
    }
    ~raised_priority() { setpriority(PRIO_PROCESS, 0, old_); }
    raised_priority(const raised_priority&) = delete;
    raised_priority& operator=(const raised_priority&) = delete;
    bool ok() const { return ok_; }

private:
    int old_ = 0;
    bool ok_ = false;
};

// A real fault in a thread while the camera runs ends through the whole
// termination sequence: it stops the running QR scan, which finishes its
// poll (up to 1 s) and pauses 1 s as it gives up its channel, within the 5 s
// that the faulting thread waits before it ends the process itself.
// The daemon runs at a raised priority so that the scan is there when the
// fault comes: on two cores busy with other tests, at the normal priority a
// sanitized daemon's camera came up as late as 5.5 s, and any build's scan
// ends by itself (to start again 5 s later) once a result comes more than
// the 40 ms late by which its 1 s poll outlasts the 0.96 s between results.
// The sequence's own waits are the same at either priority.
TEST(tamzu_main, a_fault_in_a_thread_ends_with_11_after_the_sequence)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the fault helper cannot be preloaded ahead of AddressSanitizer's runtime, and "
                    "UndefinedBehaviorSanitizer stops its null store before it faults";
#endif
    const int fault_ms = slowed_ms(kQrScanRunsMs);
    sh(std::string("rm -f ") + kQrJournal);
    proc_options opt;
    opt.env = {"LD_PRELOAD=" SEGV_PRELOAD_LIB, "TAMZU_TEST_SEGV_MS=" + std::to_string(fault_ms)};
    test_process p;
    {
        raised_priority priority(kBusyMachineNice);
        ASSERT_TRUE(priority.ok()) << strerror(errno);
        ASSERT_TRUE(start_daemon(p, {}, opt)) << p.out();
    }
    EXPECT_EQ(p.wait(fault_ms + kExitMs), SIGSEGV) << p.out();
    std::string out = p.out();
    size_t begin = out.find("error: tamzu_main Terminating...=11 ");
    size_t end = out.find("error: tamzu_main Terminated ");
    ASSERT_NE(begin, std::string::npos) << out;
    ASSERT_NE(end, std::string::npos) << "the sequence did not end within the faulting thread's wait\n" << out;
    ASSERT_LT(begin, end) << out;
    EXPECT_EQ(count_in(out, "error: tamzu_main Terminating..."), 1) << out;

    // The scan ran when the fault came, and the sequence stopped it and
    // waited for its end.
    std::string journal = read_whole_lines(kQrJournal);
    EXPECT_NE(journal.find(" Create qrcode_thread!!!\n"), std::string::npos)
        << "no QR scan had started by the fault at " << fault_ms << " ms\n"
        << journal << "\n"
        << out;
    const std::string stopped = " [ERROR]:null\n";
    EXPECT_TRUE(journal.size() >= stopped.size() &&
                journal.compare(journal.size() - stopped.size(), stopped.size(), stopped) == 0)
        << "the last QR scan was not stopped while it ran\n"
        << journal;
    std::regex scan_end("qrcode_thread:L\\d+:Exit thread successfully!");
    EXPECT_TRUE(std::regex_search(out.substr(begin, end - begin), scan_end))
        << "the sequence did not wait for the QR scan's end\n"
        << out;
}

// A stack overflow on the main thread (once in the XML parser, at every
// start) ends through the termination sequence: the fault handler has a
// stack of its own in every thread. The overflow comes at the main loop's
// first pause, before the camera's bring-up; the refused platform start
// keeps the camera off even where a slow start lets the bring-up come first.
TEST(tamzu_main, a_stack_overflow_ends_with_11_after_the_sequence)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the fault helper cannot be preloaded ahead of AddressSanitizer's runtime";
#endif
    proc_options opt;
    opt.env = {"LD_PRELOAD=" SEGV_PRELOAD_LIB, "TAMZU_TEST_OVERFLOW=1", "TAMZU_PLATFORM_FAIL=IMP_System_Init"};
    test_process p;
    ASSERT_TRUE(start_daemon(p, {}, opt)) << p.out();
    EXPECT_EQ(p.wait(kExitMs), SIGSEGV) << p.out();
    EXPECT_NE(p.out().find("error: tamzu_main Terminating...=11 "), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("error: tamzu_main Terminated "), std::string::npos) << p.out();
}

// The thread ids of a process, lowest first.
std::vector<pid_t> thread_ids(pid_t pid)
{
    std::vector<pid_t> out;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir)
        return out;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            out.push_back((pid_t)atoi(e->d_name));
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// True when the thread blocks SIGSEGV: no thread of the daemon does, but a
// sanitizer's own thread (ThreadSanitizer's background thread) blocks every
// signal, and one aimed at it would never be taken.
bool blocks_segv(pid_t pid, pid_t tid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    size_t at = status.find("SigBlk:");
    if (at == std::string::npos)
        return false;
    unsigned long long mask = strtoull(status.c_str() + at + 7, nullptr, 16);
    return (mask >> (SIGSEGV - 1)) & 1;
}

// kill() lets the kernel pick the thread that takes a SIGSEGV: whichever it
// is, the signal thread included, the whole sequence runs.
TEST(tamzu_main, a_sent_segv_runs_the_sequence_on_any_thread)
{
    for (size_t k = 0;; k++) {
        test_process p;
        ASSERT_TRUE(start_daemon(p));
        ASSERT_TRUE(p.wait_out("room_id is ", kStartMs));
        std::vector<pid_t> tids = thread_ids(p.pid());
        ASSERT_GE(tids.size(), 2u);
        if (k >= tids.size()) {
            p.signal(SIGKILL);
            p.wait(kExitMs);
            break;
        }
        if (blocks_segv(p.pid(), tids[k])) {
            p.signal(SIGKILL);
            p.wait(kExitMs);
            continue;
        }
        ASSERT_EQ(syscall(SYS_tgkill, p.pid(), tids[k], SIGSEGV), 0);
        EXPECT_EQ(p.wait(kExitMs), SIGSEGV) << "thread " << k << "\n" << p.out();
        EXPECT_EQ(count_in(p.out(), "error: tamzu_main Terminating...=11 "), 1) << "thread " << k << "\n" << p.out();
        EXPECT_NE(p.out().find("error: tamzu_main Terminated "), std::string::npos) << "thread " << k;
    }
}

TEST(tamzu_main, two_signals_give_one_sequence)
{
    test_process p;
    ASSERT_TRUE(start_daemon(p));
    kill(p.pid(), SIGTERM);
    kill(p.pid(), SIGINT);
    int st = p.wait(kExitMs);
    EXPECT_TRUE(st == SIGTERM || st == SIGINT) << st;
    EXPECT_EQ(count_in(p.out(), "error: tamzu_main Terminating..."), 1) << p.out();
    EXPECT_EQ(count_in(p.out(), "error: tamzu_main Terminated"), 1) << p.out();
}

TEST(tamzu_main, stray_alarm_does_not_end_the_daemon_nor_clear_the_speaker)
{
    test_process p;
    ASSERT_TRUE(start_daemon(p));
    // Both wait for the one signal thread, which takes the lower number,
    // SIGALRM, first: the daemon must still be there to end with SIGTERM.
    p.signal(SIGALRM);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(kExitMs), SIGTERM);
    EXPECT_EQ(p.out().find("clear pcm"), std::string::npos) << p.out();
}

TEST(tamzu_main, runs_with_standard_input_closed)
{
    proc_options opt;
    opt.close_stdin = true;
    test_process p;
    ASSERT_TRUE(start_daemon(p, {}, opt));
    EXPECT_TRUE(p.running());
    char target[256] = "";
    ssize_t n = readlink(("/proc/" + std::to_string(p.pid()) + "/fd/0").c_str(), target, sizeof(target) - 1);
    ASSERT_GT(n, 0);
    target[n] = '\0';
    EXPECT_STREQ(target, "/dev/null");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(kExitMs), SIGTERM);
    EXPECT_NE(p.out().find("error: tamzu_main Terminated"), std::string::npos);
}

}  // namespace
