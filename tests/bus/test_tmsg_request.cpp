// Requesting side of the bus (full variant): port lookup, the tmsg.ini
// loader, time-outs, reply parsing, the sender check, and each reply reaching
// its own request. Peers listen on free ports that a scratch tmsg.ini routes
// test prefixes to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/tmsg.h"
#include "bus/tmsg_internal.h"
#include <sys/stat.h>

#include "common/regular_file.h"
#include "support/bus_peers.h"
#include "support/proc.h"
#include "support/slowdown.h"

namespace {

// Sends requests through tmsg to live UDP peers on loopback and checks return codes, bodies,
// elapsed time and messages on standard error. Where a request goes is decided by the process-wide
// table loaded from tmsg.ini, so a test that depends on that table first points it at a scratch
// file and then makes the first lookup. The fixture starts its fake before writing the route to
// it, and tests then script answers and inspect the requests the fake recorded. The table is
// shared state, so two of these tests must not run at once in one process.
const int kSlackMs = 10000;  // upper bound for anything that should be quick

// Creates a new file under a unique name and returns that name. The caller owns the file: nothing
// here removes it.
std::string scratch_ini(const std::string& text)
{
    // This must be a writable array, since mkstemp replaces the six X characters in place.
    char path[] = "/tmp/tmsg_ini_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0)
        close(fd);
    write_file(path, text);
    return path;
}

// Loads text as the process's tmsg.ini.
void use_ini(const std::string& text)
{
    // The name is kept between calls so the next call can delete the previous file. Deleting it
    // right after the reset would be too early, because the file is read only when the table is
    // first used.
    static std::string path;
    if (!path.empty())
        unlink(path.c_str());
    path = scratch_ini(text);
    tmsg_ini_reset(path.c_str());
}

int free_udp_port(const char* addr = "127.0.0.1")
{
    bus_client c(addr);
    return c.local_port();
}

TEST(tmsg_lookup, static_prefixes_match_without_boundary)
{
    // An empty file leaves the exec table without rows, so the results below come from the static
    // table alone.
    use_ini("");
    // A prefix matches as plain leading text: "/uix/y" starts with "/ui" and gives 9801, and
    // "/dialogsx" gives 9810. "/u" is shorter than "/ui" and "ui/x" lacks the slash, so both give
    // -1.
    const std::pair<const char*, int> rows[] = {
        {"/talk", 9800},      {"/ui/webapi/request", 9801}, {"/uix/y", 9801},    {"/monitor/a", 9802},
        {"/upgrade", 9803},   {"/media/x", 9804},           {"/nvs", 9805},      {"/wx/1", 9860},
        {"/face/a", 9861},    {"/dialogs/run", 9810},       {"/dialogsx", 9810}, {"/nope", -1},
        {"ui/x", -1},         {"", -1},                     {"/u", -1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tmsg_lookup_port(r.first), r.second) << r.first;
    EXPECT_EQ(tmsg_lookup_port(nullptr), -1);
}

// One run of the loader. Rows are compared by position, so they must be listed in the order the
// loader stores them.
struct ini_case {
    const char* name;
    std::string file;
    std::vector<std::pair<std::string, int>> rows;  // expected exec table
    std::string stderr_text;                        // expected messages
};

TEST(tmsg_ini, loader_rows)
{
    std::string long_key(200, 'k');
    std::string thirty_three;
    std::vector<std::pair<std::string, int>> thirty_two;
    // The file gets p0 to p32 with ports 20000 to 20032, but only p0 to p31 are expected, which
    // sets the table limit at 32 rows.
    for (int i = 0; i < 33; i++) {
        thirty_three += "p" + std::to_string(i) + "=" + std::to_string(20000 + i) + "\n";
        if (i < 32)
            thirty_two.push_back({"/p" + std::to_string(i), 20000 + i});
    }
    // Keys get a leading slash if they lack one, and the first of two equal keys wins, so cam
    // stays at 7005. Ports must lie in 1 to 65535 and are read from their leading digits:
    // "40000junk" gives 40000, "x1" gives nothing. The 127-character limit on a key counts the
    // slash, which leaves 126 of the 200 letters.
    const ini_case cases[] = {
        {"blanks and tabs", "  cam\t=  7000  \n", {{"/cam", 7000}}, ""},
        {"slash kept", "/door=7001\n", {{"/door", 7001}}, ""},
        {"conflict",
         "/talk=7002\nui=7003\ncam=7004\n",
         {{"/cam", 7004}},
         "tmsg: PATH url \"/talk\" conflict with static msg_port\n"
         "tmsg: PATH url \"/ui\" conflict with static msg_port\n"},
        {"duplicate", "cam=7005\n/cam=7006\n", {{"/cam", 7005}}, "tmsg: PATH url \"/cam\" duplicate in exec table\n"},
        {"bad ports",
         "a=0\nb=65536\nc=abc\nd=-1\ne=\nf= x1\ng=65535\nh=40000junk\n",
         {{"/g", 65535}, {"/h", 40000}},
         ""},
        {"no equals, empty key, comment-like", "just text\n=7007\n \t=7008\n#x=7009\n", {{"/#x", 7009}}, ""},
        {"key cut to 127", long_key + "=7010\n", {{"/" + long_key.substr(0, 126), 7010}}, ""},
        {"33rd row not read", thirty_three, thirty_two, ""},
        {"missing trailing newline", "cam=7011", {{"/cam", 7011}}, ""},
    };
    for (const auto& c : cases) {
        use_ini(c.file);
        // Capturing has to start before tmsg_exec_count, because that call is the first use of the
        // table and so the one that loads the file and prints the messages.
        testing::internal::CaptureStderr();
        int count = tmsg_exec_count();
        std::string err = testing::internal::GetCapturedStderr();
        // A wrong count stops the test here, before the loop below asks for rows that may not
        // exist.
        ASSERT_EQ(count, (int)c.rows.size()) << c.name;
        for (size_t i = 0; i < c.rows.size(); i++) {
            EXPECT_EQ(tmsg_exec_url((int)i), c.rows[i].first) << c.name;
            EXPECT_EQ(tmsg_exec_port((int)i), c.rows[i].second) << c.name;
        }
        std::string want = c.stderr_text;
        // the messages name the file that was read
        for (size_t at = want.find("PATH"); at != std::string::npos; at = want.find("PATH"))
            want.replace(at, 4, "");
        // The path is removed from the real text just as PATH was from the expected one, so both
        // read "tmsg:  url" with two spaces. Erasing by the length of the template works because
        // mkstemp keeps the length of the name.
        std::string got = err;
        size_t p;
        while ((p = got.find("/tmp/tmsg_ini_")) != std::string::npos)
            got.erase(p, strlen("/tmp/tmsg_ini_XXXXXX"));
        EXPECT_EQ(got, want) << c.name;
    }
}

TEST(tmsg_ini, overlong_line_is_read_in_pieces)
{
    // 255 characters without "=" are one piece; the rest is the next "line".
    use_ini(std::string(255, 'x') + "cam=7012\n");
    // If the line were taken whole, the key would start with x characters and "/cam" would not
    // appear.
    ASSERT_EQ(tmsg_exec_count(), 1);
    EXPECT_STREQ(tmsg_exec_url(0), "/cam");
}

TEST(tmsg_ini, lookup_uses_exec_rows_after_static_ones)
{
    // "/ui2" is not equal to a static prefix, so it loads without a conflict message. It still
    // never gets "/ui2/x", because the static rows are tried first and "/ui" already matches.
    use_ini("ui2=7020\ncam=40000\nsh=7021\n");
    EXPECT_EQ(tmsg_lookup_port("/ui2/x"), 9801);  // reached by "/ui" first
    EXPECT_EQ(tmsg_lookup_port("/cam/snap"), 40000);
    EXPECT_EQ(tmsg_lookup_port("/camera"), 40000);
    EXPECT_EQ(tmsg_lookup_port("/ca"), -1);
}

TEST(tmsg_ini, missing_file_is_read_once)
{
    // Creating the file and deleting it again yields a name that does not exist. use_ini cannot
    // serve here, since it would write the file.
    std::string path = scratch_ini("");
    unlink(path.c_str());
    tmsg_ini_reset(path.c_str());
    // This lookup uses up the one load even though there is nothing to read, which is why the file
    // written next has no effect.
    EXPECT_EQ(tmsg_lookup_port("/cam"), -1);
    write_file(path, "cam=7030\n");
    EXPECT_EQ(tmsg_lookup_port("/cam"), -1);  // loaded once per process
    unlink(path.c_str());
}

// A tmsg.ini that is no regular file, or larger than 64 KiB, is refused with
// one line on standard error: a FIFO would hang every request, and a huge
// file cost every request seconds and the web server's log megabytes.
TEST(tmsg_ini, only_a_regular_file_within_64_kib_is_read)
{
    std::string fifo = scratch_ini("");
    // mkfifo fails when the name is taken, so the scratch file has to go first.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The valid row comes first, so finding no "/cam" shows that a file over the limit is dropped
    // as a whole and not read up to the limit.
    std::string big = "cam=7030\n";
    while ((long)big.size() <= CONFIG_FILE_MAX)
        big += "# filler line\n";
    std::string large = scratch_ini(big);
    const struct {
        std::string path;
        const char* why;
    } rows[] = {{fifo, "not a regular file"}, {large, "too large"}};
    for (const auto& r : rows) {
        // The reset makes the next lookup load again; without it the second file would never be
        // opened.
        tmsg_ini_reset(r.path.c_str());
        testing::internal::CaptureStderr();
        EXPECT_EQ(tmsg_lookup_port("/cam"), -1) << r.why;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "tmsg: " + r.path + " refused: " + r.why + "\n");
        unlink(r.path.c_str());
    }
}

// A fake serving the prefix "/t" on a free port.
class tmsg_request_test : public testing::Test {
protected:
    void SetUp() override
    {
        // The fake has to be running before its port is written into the file. A failed start ends
        // SetUp here, and gtest then skips the test body.
        ASSERT_TRUE(ui.start());
        use_ini("t=" + std::to_string(ui.port()) + "\n");
    }
    // gtest builds a new fixture for each test, so scripted answers and recorded requests do not
    // carry over.
    fake_ui ui{0};
};

TEST_F(tmsg_request_test, sends_post_with_body_and_reads_reply)
{
    ui.answer("/t/echo", fake_ui_answer::ok("<params>x</params>", 200));
    tmsg m;
    EXPECT_EQ(m.body(), nullptr);
    EXPECT_EQ(m.request("/t/echo", "<a>1</a>", 2000), 200);
    ASSERT_NE(m.body(), nullptr);
    EXPECT_STREQ(m.body(), "<params>x</params>");
    auto reqs = ui.requests("/t/echo");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw, "POST /t/echo MSG/1.0\r\n\r\n<a>1</a>");

    // A null body still sends the blank line, so the request ends right after the header.
    EXPECT_EQ(m.request("/t/echo", nullptr, 2000), 200);
    reqs = ui.requests("/t/echo");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].raw, "POST /t/echo MSG/1.0\r\n\r\n");
}

TEST_F(tmsg_request_test, reply_parsing)
{
    struct row {
        const char* reply;
        int code;
        const char* body;  // nullptr: no body
    };
    // The code is the second word, and the first word is not checked, as the "X" row shows. The
    // body starts after the first blank line: with a blank line and nothing behind it the body is
    // "", without one it is null. The two parts are independent, so an unreadable code gives -1
    // while the body is still returned. A number too large for the code also gives -1, but -7 is
    // passed through.
    const row rows[] = {
        {"MSG/1.0 200 OK\r\n\r\n", 200, ""},
        {"MSG/1.0 404 OK\r\n\r\n<r/>", 404, "<r/>"},
        {"MSG/1.0 201 OK", 201, nullptr},
        {"MSG/1.0 abc OK\r\n\r\nbody", -1, "body"},
        {"MSG/1.0 abc OK", -1, nullptr},
        {"MSG/1.0", -1, nullptr},
        {"MSG/1.0 99999999999 OK\r\n\r\n", -1, ""},
        {"MSG/1.0 -7 OK\r\n\r\nneg", -7, "neg"},
        {"MSG/1.0 200x OK\r\n\r\n", 200, ""},
        {"X 200 OK\r\n\r\na\r\n\r\nb", 200, "a\r\n\r\nb"},
    };
    for (const auto& r : rows) {
        ui.answer("/t/r", fake_ui_answer::raw_text(r.reply));
        tmsg m;
        EXPECT_EQ(m.request("/t/r", nullptr, 2000), r.code) << r.reply;
        if (r.body) {
            ASSERT_NE(m.body(), nullptr) << r.reply;
            EXPECT_STREQ(m.body(), r.body) << r.reply;
        } else {
            EXPECT_EQ(m.body(), nullptr) << r.reply;
        }
    }
}

TEST_F(tmsg_request_test, empty_datagram_is_no_reply)
{
    // UDP can carry a datagram of zero bytes. It must give the same result as silence: -1 and a
    // null body.
    ui.answer("/t/empty", fake_ui_answer::raw_text(""));
    tmsg m;
    EXPECT_EQ(m.request("/t/empty", nullptr, 2000), -1);
    EXPECT_EQ(m.body(), nullptr);
}

TEST_F(tmsg_request_test, body_of_earlier_reply_is_cleared)
{
    ui.answer("/t/a", fake_ui_answer::ok("first"));
    ui.answer("/t/quiet", fake_ui_answer::nothing());
    // Both requests use this one object; a new one would have no earlier body to clear.
    tmsg m;
    ASSERT_EQ(m.request("/t/a", nullptr, 2000), 200);
    ASSERT_STREQ(m.body(), "first");
    EXPECT_EQ(m.request("/t/quiet", nullptr, 100), -1);
    EXPECT_EQ(m.body(), nullptr);
}

TEST_F(tmsg_request_test, silence_costs_the_whole_time_out)
{
    ui.answer_default(fake_ui_answer::nothing());
    // Two different values show that the time-out passed in is the one used, not a fixed 400 ms.
    for (int timeout : {150, 400}) {
        tmsg m;
        long long t0 = mono_ms();
        EXPECT_EQ(m.request("/t/x", "b", timeout), -1);
        long long took = mono_ms() - t0;
        EXPECT_GE(took, timeout);
        // And no more: the requester gives up when its time-out is over.
        EXPECT_LT(took, timeout + slowed_ms(250));
        EXPECT_EQ(m.body(), nullptr);
    }
}

TEST(tmsg_request, nobody_listening_costs_the_whole_time_out)
{
    // The client that held this port is gone when the call returns. Sending to a closed port can
    // fail at once, and the request must use up its 300 ms all the same.
    int port = free_udp_port();
    use_ini("gone=" + std::to_string(port) + "\n");
    tmsg m;
    long long t0 = mono_ms();
    EXPECT_EQ(m.request("/gone", nullptr, 300), -1);
    EXPECT_GE(mono_ms() - t0, 300);
}

TEST_F(tmsg_request_test, zero_time_out_sends_and_returns_at_once)
{
    tmsg m;
    // With a time-out of zero or less, 0 means the request went out, and says nothing about a
    // reply.
    for (int timeout : {0, -5}) {
        EXPECT_EQ(m.request("/t/post", "p", timeout), 0);
        EXPECT_EQ(m.body(), nullptr);
    }
    EXPECT_EQ(m.post("/t/post", "q"), 0);
    // The calls above return without waiting for the fake, so the test waits until it has recorded
    // three requests: two from the loop and one from post. Index 2 is then the post.
    ASSERT_TRUE(ui.wait_for("/t/post", 3, kSlackMs));
    EXPECT_EQ(ui.requests("/t/post")[2].body, "q");
}

TEST_F(tmsg_request_test, long_request_is_cut_to_32767_bytes)
{
    std::string body(40000, 'a');
    tmsg m;
    m.request("/t/big", body.c_str(), 0);
    ASSERT_TRUE(ui.wait_for("/t/big", 1, kSlackMs));
    auto r = ui.requests("/t/big")[0];
    // The limit covers the header too. "POST /t/big MSG/1.0" and the blank line take 23 bytes, so
    // 32744 of the 40000 body bytes arrive.
    EXPECT_EQ(r.raw.size(), 32767u);
    EXPECT_EQ(r.raw.substr(0, 24), "POST /t/big MSG/1.0\r\n\r\na");
}

TEST_F(tmsg_request_test, long_reply_is_cut_to_32767_bytes)
{
    ui.answer("/t/bigreply", fake_ui_answer::ok(std::string(40000, 'r')));
    tmsg m;
    EXPECT_EQ(m.request("/t/bigreply", nullptr, 2000), 200);
    ASSERT_NE(m.body(), nullptr);
    // The reply header takes 18 bytes of the 32767, which leaves 32749 for the body.
    EXPECT_EQ(strlen(m.body()), 32767u - strlen("MSG/1.0 200 OK\r\n\r\n"));
}

TEST(tmsg_request, unknown_prefix_is_not_in_service)
{
    use_ini("");
    tmsg m;
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.request("/nope/x", "b", 400), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tmsg::request /nope/x not in service!\n");
}

TEST(tmsg_request, show_lists_both_tables)
{
    use_ini("cam=7000\ndoor=7001\n");
    tmsg m;
    testing::internal::CaptureStderr();
    // The listing goes to standard error and the call returns 0, where another URL without an
    // owner returns -1.
    EXPECT_EQ(m.request("/show", nullptr, 400), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tmsg::request /show not in service!\n"
              "tmsg::request show_buf: static:\n"
              "  /talk 9800\n  /ui 9801\n  /monitor 9802\n  /upgrade 9803\n  /media 9804\n"
              "  /nvs 9805\n  /wx 9860\n  /face 9861\n  /dialogs 9810\n"
              "dynamic:\n  /cam 7000\n  /door 7001\n\n");
    EXPECT_EQ(m.body(), nullptr);
}

TEST(tmsg_request, show_owned_by_an_exec_row_is_an_ordinary_request)
{
    fake_ui ui(0);
    ASSERT_TRUE(ui.start());
    ui.answer("/show", fake_ui_answer::ok("", 202));
    // "sh" becomes "/sh", which matches "/show" as leading text. The URL now has an owner, so the
    // request is sent there and no listing is printed.
    use_ini("sh=" + std::to_string(ui.port()) + "\n");
    tmsg m;
    EXPECT_EQ(m.request("/show", nullptr, 2000), 202);
    EXPECT_EQ(ui.requests("/show").size(), 1u);
}

// Answers one request from 127.0.0.2 first and then, when asked, from
// 127.0.0.1, to the requester's port.
class two_address_server {
public:
    explicit two_address_server(bool also_loopback) : also_(also_loopback)
    {
        // The thread starts in the constructor body, when the sockets and also_ that run() uses
        // are already set up.
        thread_ = std::thread([this] { run(); });
    }
    // Joining here keeps the sockets alive until run() is done, since members are destroyed only
    // after this body.
    ~two_address_server() { thread_.join(); }
    int port() const { return local_.local_port(); }
    bool ok() const { return local_.ok() && foreign_.ok(); }

private:
    void run()
    {
        struct pollfd pfd = {local_.fd(), POLLIN, 0};
        // The 5 s limit lets the destructor's join finish even when no request arrives.
        if (poll(&pfd, 1, 5000) < 1)
            return;
        struct sockaddr_in from = {};
        socklen_t len = sizeof(from);
        char buf[2048];
        if (recvfrom(local_.fd(), buf, sizeof(buf), 0, (struct sockaddr*)&from, &len) < 0)
            return;
        // The foreign reply goes first, so a requester that skipped the sender check would return
        // 555.
        send_to(foreign_.fd(), from, "MSG/1.0 555 OK\r\n\r\nforeign");
        // The pause gives the requester time to meet the foreign reply on its own, before the good
        // one is there.
        usleep(50000);
        if (also_)
            send_to(local_.fd(), from, "MSG/1.0 200 OK\r\n\r\nlocal");
    }
    static void send_to(int fd, const struct sockaddr_in& to, const char* text)
    {
        sendto(fd, text, strlen(text), 0, (const struct sockaddr*)&to, sizeof(to));
    }
    bool also_;
    bus_client local_{"127.0.0.1"};
    bus_client foreign_{"127.0.0.2"};
    std::thread thread_;
};

TEST(tmsg_request, reply_from_foreign_address_is_ignored)
{
    for (bool also_loopback : {false, true}) {
        two_address_server server(also_loopback);
        ASSERT_TRUE(server.ok());
        use_ini("far=" + std::to_string(server.port()) + "\n");
        tmsg m;
        long long t0 = mono_ms();
        // Without a loopback reply the wait runs to its end; with one the
        // wait is long enough for any machine to send it.
        int code = m.request("/far", nullptr, also_loopback ? 10000 : 600);
        if (also_loopback) {
            // Getting 200 shows that the foreign reply was dropped and the same request went on
            // waiting.
            EXPECT_EQ(code, 200);
            ASSERT_NE(m.body(), nullptr);
            EXPECT_STREQ(m.body(), "local");
        } else {
            EXPECT_EQ(code, -1);
            EXPECT_EQ(m.body(), nullptr);
            EXPECT_GE(mono_ms() - t0, 600);
        }
    }
}

// Atomic because the signal handler changes it while the test thread is in the middle of other
// work.
std::atomic<int> signals_seen{0};
void count_signal(int)
{
    signals_seen++;
}

// A wait interrupted by signals goes on until its deadline.
TEST_F(tmsg_request_test, signals_do_not_end_the_wait)
{
    struct sigaction sa = {};
    sa.sa_handler = count_signal;  // no SA_RESTART: poll fails with EINTR
    sigemptyset(&sa.sa_mask);
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    ui.answer("/t/late", fake_ui_answer::ok("late").after(300));
    ui.answer("/t/never", fake_ui_answer::nothing());
    // Signals are aimed at the thread that makes the requests, so it is that thread's wait they
    // interrupt.
    pthread_t self = pthread_self();
    std::atomic<bool> done{false};
    std::thread pester([&] {
        while (!done) {
            pthread_kill(self, SIGUSR1);
            usleep(20000);
        }
    });
    tmsg m;
    int late = m.request("/t/late", nullptr, 3000);
    // The text is copied now because the next request on the same object clears the body.
    std::string late_body = m.body() ? m.body() : "(null)";
    long long t0 = mono_ms();
    // Signals come about 20 ms apart. If each one started the 400 ms afresh, this call would not
    // return while they last; if one ended the wait, took would fall short of 400.
    int never = m.request("/t/never", nullptr, 400);
    long long took = mono_ms() - t0;
    done = true;
    // The old handler may come back only after this join, since a late SIGUSR1 under the default
    // action would end the process. The checks also wait until here, because leaving the test with
    // the thread still joinable would call std::terminate.
    pester.join();
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_GT(signals_seen.load(), 5);
    EXPECT_EQ(late, 200);
    EXPECT_EQ(late_body, "late");
    EXPECT_EQ(never, -1);
    EXPECT_GE(took, 400);
}

// Threads that ask at once each get the reply to their own request. Every
// reply names its request, and the fake holds each one back a little, so
// that all threads wait for a reply together.
TEST_F(tmsg_request_test, requests_from_many_threads_do_not_mix)
{
    const int kThreads = 4, kEach = 20;
    ui.answer_default(fake_ui_answer::naming("{url}:{body}").after(2));
    std::atomic<int> good{0};
    std::mutex mixed_lock;
    std::string mixed;  // the first reply that answered another request
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared and outlives them through the joins below.
        threads.emplace_back([&, t] {
            tmsg m;
            std::string url = "/t/th" + std::to_string(t);
            for (int i = 0; i < kEach; i++) {
                std::string body = "req-" + std::to_string(t) + "-" + std::to_string(i);
                int code = m.request(url.c_str(), body.c_str(), 3000);
                std::string got = m.body() ? m.body() : "(none)";
                if (code == 200 && got == url + ":" + body) {
                    good++;
                    continue;
                }
                std::lock_guard<std::mutex> guard(mixed_lock);
                if (mixed.empty())
                    mixed = url + ":" + body + " got " + std::to_string(code) + " " + got;
            }
        });
    }
    // After the joins no thread writes any more, so mixed can be read without its lock.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(good.load(), kThreads * kEach) << mixed;
}

// A reply that comes after its requester gave up is never taken for the
// reply to that requester's next request, made on the same request object
// or on a new one. The fake answers in arrival order from one thread, so the
// late reply goes out while the next request waits, just before its own.
TEST_F(tmsg_request_test, a_late_reply_is_never_taken_for_the_next_request)
{
    // The first request gives up at 100 ms and its reply leaves at about 400 ms, well inside the
    // 3000 ms the next request may wait.
    const int kGiveUpMs = 100, kLateMs = 400;
    ui.answer("/t/slow", fake_ui_answer::naming("{url}:{body}").after(kLateMs));
    ui.answer("/t/next", fake_ui_answer::naming("{url}:{body}"));
    for (bool same_object : {true, false}) {
        SCOPED_TRACE(same_object ? "same object" : "new object");
        // A trial counts when the first request gave up and the next one was
        // waiting before the late reply went out; a machine too busy for
        // that gets another trial.
        bool checked = false;
        for (int trial = 0; trial < 5 && !checked; trial++) {
            tmsg first, fresh;
            tmsg& next = same_object ? first : fresh;
            // The fake keeps requests from earlier trials, so the count taken now is the index of
            // the one this trial is about to send.
            size_t asked = ui.requests("/t/slow").size();
            if (first.request("/t/slow", "one", kGiveUpMs) != -1)
                continue;
            long long next_at = mono_ms();
            int code = next.request("/t/next", "two", 3000);
            std::string got = next.body() ? next.body() : "(none)";
            auto slow = ui.requests("/t/slow");
            ASSERT_GT(slow.size(), asked);
            // If the slow request arrived at 1000 ms, its reply leaves at 1400, and the trial
            // counts only if the next request began before 1350. The 50 ms margin makes sure that
            // request was already waiting.
            if (next_at >= slow[asked].mono_ms + kLateMs - 50)
                continue;
            EXPECT_EQ(code, 200);
            EXPECT_EQ(got, "/t/next:two");
            checked = true;
        }
        // Five trials without the right timing fail the test, so it cannot pass without having
        // checked anything.
        EXPECT_TRUE(checked) << "no trial where the late reply came during the next request";
    }
}

TEST(tmsg_parse_reply, reads_code_and_body)
{
    const char* body = nullptr;
    EXPECT_EQ(tmsg_parse_reply("MSG/1.0 200 OK\r\n\r\nabc", &body), 200);
    EXPECT_STREQ(body, "abc");
    // An empty text must also reset body, which still points at "abc" from the call before.
    EXPECT_EQ(tmsg_parse_reply("", &body), -1);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(tmsg_parse_reply("   ", &body), -1);
    EXPECT_EQ(tmsg_parse_reply("MSG/1.0 \r\n\r\n", &body), -1);
    // The code is missing but the blank line is there, so body is an empty string and not null.
    EXPECT_STREQ(body, "");
}

}  // namespace
