// Serving side of the bus (full variant): the process joins under "/unit",
// which a scratch tmsg.ini routes to a free port, and plain clients send it
// well-formed and broken datagrams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/tmsg.h"
#include "bus/tmsg_internal.h"
#include "support/bus_peers.h"
#include "support/proc.h"

namespace {

const int kReplyMs = 5000;     // generous: a reply that comes, comes fast
const int kSilenceMs = 500;    // how long we listen for a reply that must not come

// What the handlers saw, written on the receive thread before they reply.
std::mutex seen_lock;
int echo_calls = 0;
bool last_body_null = false;
std::string last_body;
std::atomic<int> intact_result{0};  // 0 not yet, 1 body unchanged after the reply, 2 changed

// What the handlers saw, read under the lock they write it under.
std::string seen_body()
{
    std::lock_guard<std::mutex> guard(seen_lock);
    return last_body;
}

bool seen_body_null()
{
    std::lock_guard<std::mutex> guard(seen_lock);
    return last_body_null;
}

void echo_handler(const char* body)
{
    {
        std::lock_guard<std::mutex> guard(seen_lock);
        echo_calls++;
        last_body_null = body == nullptr;
        last_body = body ? body : "";
    }
    tmsg_reply(200, body ? (std::string("echo:") + body).c_str() : nullptr);
}

// Replies with a long text of its own, then reads its request body.
void intact_handler(const char* body)
{
    std::string before = body ? body : "";
    tmsg_reply(200, std::string(40000, 'r').c_str());
    intact_result = before == (body ? body : "") ? 1 : 2;
}

void slow_handler(const char* body)
{
    usleep(200000);
    tmsg_reply(201, body);
}

int port = -1;
std::string url_127 = "/unit/" + std::string(121, 'u');

void late_handler(const char*)
{
    tmsg_reply(202, "late");
}

void long_url_handler(const char*)
{
    tmsg_reply(203, nullptr);
}

class tmsg_server_test : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (port > 0)
            return;
        {
            bus_client probe;
            port = probe.local_port();
        }
        std::string ini = "/tmp/tmsg_server_ini_" + std::to_string(getpid());
        write_file(ini, "unit=" + std::to_string(port) + "\n");
        tmsg_ini_reset(ini.c_str());
        ASSERT_EQ(tmsg_init("/unit"), 0);
        unlink(ini.c_str());
        tmsg_register("/unit/echo", echo_handler);
        tmsg_register("/unit/slow", slow_handler);
        tmsg_register("/unit/intact", intact_handler);
        tmsg_register(url_127.c_str(), long_url_handler);
    }
    void SetUp() override
    {
        ASSERT_GT(port, 0);
        std::lock_guard<std::mutex> guard(seen_lock);
        echo_calls = 0;
        last_body.clear();
        last_body_null = false;
    }
    static int calls()
    {
        std::lock_guard<std::mutex> guard(seen_lock);
        return echo_calls;
    }
};

TEST_F(tmsg_server_test, exact_url_reaches_its_handler)
{
    bus_reply r = bus_request(port, "/unit/echo", "<a>1</a>", kReplyMs);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.raw, "MSG/1.0 200 OK\r\n\r\necho:<a>1</a>");
    EXPECT_EQ(calls(), 1);
    EXPECT_EQ(seen_body(), "<a>1</a>");
}

TEST_F(tmsg_server_test, reply_is_cut_and_leaves_the_request_body_intact)
{
    std::string body = "<params>" + std::string(1000, 'q') + "</params>";
    bus_reply r = bus_request(port, "/unit/intact", body, kReplyMs);
    ASSERT_TRUE(r.received);
    // The reply text is cut at 32767 bytes and sent with that length.
    EXPECT_EQ(r.raw.size(), 32767u);
    EXPECT_EQ(r.raw.substr(0, 19), "MSG/1.0 200 OK\r\n\r\nr");
    ASSERT_TRUE(wait_until([] { return intact_result.load() != 0; }, kReplyMs));
    EXPECT_EQ(intact_result.load(), 1);
}

TEST_F(tmsg_server_test, other_urls_get_400)
{
    for (const char* url : {"/unit/echo/x", "/unit/ech", "/unit/ECHO", "/unit", "/unit/echox", "/other"}) {
        bus_reply r = bus_request(port, url, "b", kReplyMs);
        ASSERT_TRUE(r.received) << url;
        EXPECT_EQ(r.raw, "MSG/1.0 400 OK\r\n\r\n") << url;
    }
    EXPECT_EQ(calls(), 0);
}

TEST_F(tmsg_server_test, url_longer_than_a_row_matches_nothing)
{
    bus_reply r = bus_request(port, url_127, "", kReplyMs);
    EXPECT_EQ(r.code, 203);
    r = bus_request(port, url_127 + "zz", "", kReplyMs);
    EXPECT_EQ(r.code, 400);
}

TEST_F(tmsg_server_test, request_without_blank_line_has_null_body)
{
    bus_client c;
    bus_reply r = c.exchange(port, "POST /unit/echo MSG/1.0\r\n", kReplyMs);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.raw, "MSG/1.0 200 OK\r\n\r\n");
    EXPECT_TRUE(seen_body_null());
    // The version is not looked at; tabs separate tokens as well.
    r = c.exchange(port, "POST\t/unit/echo\r\n\r\nx", kReplyMs);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(seen_body(), "x");
}

TEST_F(tmsg_server_test, other_methods_get_no_reply)
{
    bus_client c;
    for (const char* method : {"GET", "post", "POSTX", "PUT"}) {
        bus_reply r = c.exchange(port, std::string(method) + " /unit/echo MSG/1.0\r\n\r\nx", kSilenceMs);
        EXPECT_FALSE(r.received) << method;
    }
    EXPECT_EQ(calls(), 0);
    EXPECT_EQ(c.exchange(port, bus_request_text("/unit/echo"), kReplyMs).code, 200);
}

TEST_F(tmsg_server_test, lone_post_does_not_rerun_the_previous_url)
{
    bus_client c;
    ASSERT_EQ(c.exchange(port, bus_request_text("/unit/echo", "first"), kReplyMs).code, 200);
    bus_reply r = c.exchange(port, "POST", kReplyMs);
    EXPECT_EQ(r.raw, "MSG/1.0 400 OK\r\n\r\n");
    r = c.exchange(port, "POST ", kReplyMs);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(calls(), 1);
}

TEST_F(tmsg_server_test, oversize_datagram_is_cut_to_32767_bytes)
{
    std::string head = "POST /unit/echo MSG/1.0\r\n\r\n";
    std::string data = head + std::string(50000, 'b');
    bus_client c;
    bus_reply r = c.exchange(port, data, kReplyMs);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(seen_body().size(), 32767 - head.size());
}

TEST_F(tmsg_server_test, malformed_datagrams_do_not_stop_the_server)
{
    const char nul_text[] = "POST /unit/echo\0 MSG/1.0\r\n\r\n";
    std::string nul_inside(nul_text, sizeof(nul_text) - 1);
    std::string random;
    unsigned seed = 7;
    for (int i = 0; i < 3000; i++) {
        seed = seed * 1103515245 + 12345;
        random.push_back((char)(seed >> 16));
    }
    const std::string junk[] = {
        "",      " ",       "\r\n\r\n",      nul_inside,       random,
        std::string(65000, 'x'), "POST " + std::string(300, '/'), "\xff\xfe\x00\x01",
    };
    bus_client c;
    for (const auto& d : junk)
        c.send(port, d);
    // Whatever came back for the junk, a good request from another client,
    // served after all of it, is still answered.
    bus_client after;
    bus_reply r = after.exchange(port, bus_request_text("/unit/echo", "after"), kReplyMs);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "echo:after");
    EXPECT_EQ(seen_body(), "after");
}

TEST_F(tmsg_server_test, two_senders_at_once_each_get_their_own_reply)
{
    bus_client a, b;
    ASSERT_TRUE(a.send(port, bus_request_text("/unit/slow", "from-a")));
    ASSERT_TRUE(b.send(port, bus_request_text("/unit/slow", "from-b")));
    bus_reply ra = a.receive(kReplyMs);
    bus_reply rb = b.receive(kReplyMs);
    EXPECT_EQ(ra.raw, "MSG/1.0 201 OK\r\n\r\nfrom-a");
    EXPECT_EQ(rb.raw, "MSG/1.0 201 OK\r\n\r\nfrom-b");
    // Nothing else arrives for either.
    EXPECT_FALSE(a.receive(300).received);
    EXPECT_FALSE(b.receive(10).received);
}

// A process that serves also asks: each of its requests waits on a socket
// of its own, so the receive thread, busy answering other senders, never
// takes a reply meant for one of them, and each asking thread gets the reply
// to its own request.
TEST_F(tmsg_server_test, requests_of_a_serving_process_get_their_own_replies)
{
    const int kThreads = 3, kEach = 10;
    fake_ui peer(0);
    ASSERT_TRUE(peer.start());
    peer.answer_default(fake_ui_answer::naming("{url}:{body}").after(2));
    std::string ini = "/tmp/tmsg_server_ini3_" + std::to_string(getpid());
    write_file(ini, "unit=" + std::to_string(port) + "\npeer=" + std::to_string(peer.port()) + "\n");
    tmsg_ini_reset(ini.c_str());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            tmsg m;
            std::string url = "/peer/th" + std::to_string(t);
            for (int i = 0; i < kEach; i++) {
                std::string body = std::to_string(t) + "-" + std::to_string(i);
                if (m.request(url.c_str(), body.c_str(), kReplyMs) == 200 && m.body() &&
                    m.body() == url + ":" + body)
                    good++;
            }
        });
    }
    // Meanwhile the server answers a client of its own.
    bus_client c;
    int served = 0;
    for (int i = 0; i < 2 * kThreads * kEach; i++) {
        std::string body = "c" + std::to_string(i);
        served += c.exchange(port, bus_request_text("/unit/echo", body), kReplyMs).body == "echo:" + body;
    }
    for (auto& th : threads)
        th.join();
    unlink(ini.c_str());
    EXPECT_EQ(good.load(), kThreads * kEach);
    EXPECT_EQ(served, 2 * kThreads * kEach);
}

TEST_F(tmsg_server_test, request_before_registration_gets_400)
{
    static bool registered = false;
    if (registered)
        GTEST_SKIP() << "already registered in this process";
    EXPECT_EQ(bus_request(port, "/unit/late", "", kReplyMs).code, 400);
    ASSERT_EQ(tmsg_register("/unit/late", late_handler), 0);
    registered = true;
    bus_reply r = bus_request(port, "/unit/late", "", kReplyMs);
    EXPECT_EQ(r.raw, "MSG/1.0 202 OK\r\n\r\nlate");
}

TEST_F(tmsg_server_test, joining_a_taken_port_fails)
{
    bus_client holder;
    std::string ini = "/tmp/tmsg_server_ini2_" + std::to_string(getpid());
    write_file(ini, "unit=" + std::to_string(port) + "\ntaken=" + std::to_string(holder.local_port()) + "\n");
    tmsg_ini_reset(ini.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(tmsg_init("/taken"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tmsg_init bind error!\n");
    unlink(ini.c_str());
    // The running server is untouched.
    EXPECT_EQ(bus_request(port, "/unit/echo", "", kReplyMs).code, 200);
}

TEST(tmsg_server, prefix_without_owner_is_not_in_service)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(tmsg_init("/nobody"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tmsg_init /nobody not in service!\n");
}

// The message goes to stdout; the death test matches stderr, so the child
// sends its stdout there.
TEST(tmsg_server_death, the_257th_registration_ends_the_process)
{
    EXPECT_EXIT(
        {
            dup2(2, 1);
            while (tmsg_handler_count() < TMSG_HANDLER_MAX - 1)
                tmsg_register("/fill", late_handler);
            // the 256th fits
            if (tmsg_register("/fill/256", late_handler) != 0 || tmsg_handler_count() != TMSG_HANDLER_MAX)
                _exit(3);
            tmsg_register("/fill/257", late_handler);
            _exit(4);
        },
        testing::ExitedWithCode(255), "fatal error msg_url_index overflow:256\n");
}

}  // namespace
