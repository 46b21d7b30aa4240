// Console lines of a received datagram while another thread prints: the
// time prefix stays with its "recvfrom address" text, and "收到消息:" with the
// body dump that follows it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"
#include "control/lan_discovery_internal.h"

namespace {

// Sends one unhandled message through lan_handle_datagram 20000 times while a second thread prints
// "noise", then checks that no console line was split or reordered. The fakes in lan_ops give
// fixed addresses and count outside calls, which must stay at zero. The captured text is read only
// after the noise thread has joined, and is walked line by line against the four lines that one
// datagram prints.
struct in_addr lines_addr(const char* text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

int lines_select(struct sockaddr_in* a)
{
    a->sin_addr = lines_addr("192.168.1.23");
    return 0;
}

int lines_if(const char* ifname, struct sockaddr_in* a, struct sockaddr_in* m)
{
    a->sin_addr = lines_addr(std::string(ifname) == "wlan0" ? "10.0.0.23" : "192.168.1.23");
    m->sin_addr = lines_addr("255.255.255.0");
    return 1;
}

std::atomic<int> lines_outside_calls{0};

void lines_send_udp(struct in_addr, int, const char*, int)
{
    lines_outside_calls++;
}

void lines_send_ack(struct in_addr, const char*, uint8_t, int)
{
    lines_outside_calls++;
}

// Returns false without touching the reply; the call is only counted, as a message with this
// active should ask nothing.
bool lines_ui(const char*, const char*, std::string*)
{
    lines_outside_calls++;
    return false;
}

void lines_no_pause(int) {}

#define LINES_TIME_SHAPE "\33[1;35m####-##-## ##:##:##:###\33[0m"

TEST(lan_discovery_lines, each_line_is_whole_while_another_thread_prints)
{
    lan_ops = {lines_select, lines_if, lines_send_udp, lines_send_ack, lines_ui, lines_no_pause};
    lines_outside_calls = 0;
    const std::string msg = "<event><active>noted</active></event>";
    struct sockaddr_in sender = {};
    sender.sin_family = AF_INET;
    sender.sin_port = htons(8400);
    sender.sin_addr = lines_addr("192.168.1.100");
    const int datagrams = 20000;

    stdout_capture cap;
    std::atomic<bool> stop_noise{false};
    std::thread noise([&] {
        while (!stop_noise.load()) {
            printf("noise\n");
            // Flushing after each line hands it to the captured stream at once, so noise falls
            // between the datagram's lines instead of in large blocks.
            fflush(stdout);
        }
    });
    for (int i = 0; i < datagrams; i++)
        lan_handle_datagram(msg.data(), msg.size(), sender);
    stop_noise = true;
    // The thread uses stop_noise by reference and prints to stdout, so it must end before the
    // capture does.
    noise.join();
    std::string out = cap.stop();
    lan_ops_reset();
    EXPECT_EQ(lines_outside_calls.load(), 0);

    // What one datagram prints, line by line; the first line starts with the
    // time prefix.
    const std::vector<std::string> expect = {
        "recvfrom address: 192.168.1.100:8400",
        "收到消息:\33[1;34mget_ip_thread body:\33[0m",
        msg + "\33[1;34mEND\33[0m",
        "unprocessed active is noted",
    };
    const std::string time_shape = LINES_TIME_SHAPE;
    size_t next = 0;
    int whole = 0;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = out.substr(start, end - start);
        if (line == "noise")
            continue;
        // Only the first of the four lines carries the time prefix; it is checked by shape because
        // its digits change.
        if (next == 0) {
            ASSERT_TRUE(shape_match(line.substr(0, time_shape.size()), time_shape)) << line;
            line = line.substr(time_shape.size());
        }
        ASSERT_EQ(line, expect[next]) << "datagram " << whole;
        // Runs 0, 1, 2, 3 and back to 0, so 20000 datagrams need 80000 matching lines.
        next = (next + 1) % expect.size();
        if (next == 0)
            whole++;
    }
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(whole, datagrams);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
}

}  // namespace
