// tamzu_main as a whole process: command line, console greeting, apprc,
// and the termination sequence with the signal number as exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "support/proc.h"
#include "support/sandbox.h"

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
// The file whose making sets off the preloaded fault.
const char* const kFaultTrigger = "/tmp/fault_now";
// How long a test waits for the camera's QR scan to start; it only ends the
// wait (a scan starts about a second after the daemon, many seconds later on
// a loaded sanitizer build).
const int kScanStartsMs = 60000;

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A real fault in a thread while the camera runs ends through the whole
// termination sequence: it stops the running QR scan, which finishes its
// poll (up to 1 s) and pauses 1 s as it gives up its channel, within the 5 s
// that the faulting thread waits before it ends the process itself.
// The fault comes as soon as the journal shows a scan started: a scan runs
// from that line until a poll of a second has found no result, which a
// loaded machine can make happen (the scan then starts again 5 s later). A
// trial in which the scan had ended by itself before the fault tells nothing
// of its stop and is made again.
TEST(tamzu_main, a_fault_in_a_thread_ends_with_11_after_the_sequence)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the fault helper cannot be preloaded ahead of AddressSanitizer's runtime, and "
                    "UndefinedBehaviorSanitizer stops its null store before it faults";
#endif
    const int kTrials = 3;
    const std::regex scan_end("qrcode_thread:L\\d+:Exit thread successfully!");
    for (int trial = 0; trial < kTrials; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        sh(std::string("rm -f ") + kQrJournal + " " + kFaultTrigger);
        proc_options opt;
        opt.env = {"LD_PRELOAD=" SEGV_PRELOAD_LIB, std::string("TAMZU_TEST_SEGV_AFTER=") + kFaultTrigger};
        test_process p;
        ASSERT_TRUE(start_daemon(p, {}, opt)) << p.out();
        ASSERT_TRUE(wait_until([] { return ends_with(read_whole_lines(kQrJournal), " Create qrcode_thread!!!\n"); },
                               kScanStartsMs))
            << "no QR scan started\n"
            << read_whole_lines(kQrJournal) << "\n"
            << p.out();
        ASSERT_TRUE(write_file(kFaultTrigger, ""));
        EXPECT_EQ(p.wait(kExitMs), SIGSEGV) << p.out();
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
        bool ended_before = !ends_with(journal, " Create qrcode_thread!!!\n") &&
                            !ends_with(journal, " [ERROR]:null\n") &&
                            std::regex_search(out.substr(0, begin), scan_end) &&
                            !std::regex_search(out.substr(begin, end - begin), scan_end);
        if (ended_before && trial + 1 < kTrials) {
            printf("trial %d: the QR scan ended by itself before the fault; once more\n", trial);
            continue;
        }
        EXPECT_TRUE(ends_with(journal, " [ERROR]:null\n")) << "the last QR scan was not stopped while it ran\n"
                                                           << journal;
        EXPECT_TRUE(std::regex_search(out.substr(begin, end - begin), scan_end))
            << "the sequence did not wait for the QR scan's end\n"
            << out;
        return;
    }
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
