// Framing, fan-out, RTSP copies and the bounded send of the video hand-offs,
// driven with hand-made encoder streams over socket pairs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"
#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/handoff_util.h"
#include "media/rtsp_handoff.h"
#include "support/proc.h"
#include "support/slowdown.h"

namespace {

std::string drain(int fd, int ms = 200)
{
    return drain_fd(fd, ms);
}

struct pair_fds {
    int ours = -1, theirs = -1;
    pair_fds()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            ours = sv[0];
            theirs = sv[1];
        }
    }
    ~pair_fds()
    {
        if (theirs >= 0)
            close(theirs);
    }
};

// A hand-made stream: packs laid into a ring of ring_size bytes.
struct fake_stream {
    std::vector<uint8_t> ring;
    std::vector<encoder_pack> packs;
    encoder_stream s{};
    explicit fake_stream(uint32_t ring_size) : ring(ring_size, 0xEE) {}
    // Places bytes at offset, wrapping at the end of the ring.
    void add(uint32_t offset, const std::string& bytes)
    {
        for (size_t i = 0; i < bytes.size(); i++)
            ring[(offset + i) % ring.size()] = (uint8_t)bytes[i];
        encoder_pack p{};
        p.offset = offset;
        p.length = (uint32_t)bytes.size();
        packs.push_back(p);
    }
    encoder_stream* get()
    {
        s.ring_base = (uintptr_t)ring.data();
        s.ring_size = (uint32_t)ring.size();
        s.packs = packs.data();
        s.pack_count = (uint32_t)packs.size();
        return &s;
    }
};

std::string nal_pack(size_t nal_len, char fill)
{
    std::string p("\0\0\0\1", 4);
    p += (char)0x65;
    p += std::string(nal_len - 1, fill);
    return p;
}

std::string sip_message(const std::string& pack)
{
    uint32_t len = (uint32_t)pack.size() - 3;
    std::string m;
    for (int i = 0; i < 4; i++)
        m += (char)(len >> (8 * i));
    m += '{';
    m += pack.substr(4);
    return m;
}

class handoff_unit : public testing::Test {
protected:
    void SetUp() override
    {
        for (auto& slot : g_video_swap_server.slot)
            slot = {-1, 0, 0};
        Global_usr_data.rtsp_main_enable = 1;
        Global_usr_data.rtsp_sub_enable = 1;
        Global_usr_data.rtsp_feed_state = 0;
        g_rtsp_handoff_server.main_peer_fd = -1;
        g_rtsp_handoff_server.sub_peer_fd = -1;
    }
    void TearDown() override
    {
        handoff_queue_set_clock(nullptr);
        for (auto& slot : g_video_swap_server.slot) {
            if (slot.fd >= 0)
                close(slot.fd);
            slot = {-1, 0, 0};
        }
        for (int* fd : {&g_rtsp_handoff_server.main_peer_fd, &g_rtsp_handoff_server.sub_peer_fd}) {
            if (*fd > 0)
                close(*fd);
            *fd = -1;
        }
    }
};

TEST_F(handoff_unit, pack_becomes_one_framed_message_and_one_annexb_copy)
{
    struct row {
        const char* what;
        uint32_t ring_size;
        uint32_t offset;
        size_t nal_len;
    };
    const row rows[] = {
        {"100-byte pack", 4096, 16, 96},
        {"ends at the ring's end", 4096, 4096 - 100, 96},
        {"wraps at the ring's end", 4096, 4096 - 100, 296},
        {"wraps inside its start code", 4096, 4094, 60},
    };
    for (const auto& r : rows) {
        pair_fds sip, rtsp;
        g_video_swap_server.slot[0].fd = sip.ours;
        g_rtsp_handoff_server.main_peer_fd = rtsp.ours;
        fake_stream fs(r.ring_size);
        std::string pack = nal_pack(r.nal_len, 'a');
        fs.add(r.offset, pack);
        ASSERT_EQ(send_stream(&g_video_swap_ctx, fs.get(), VIDEO_STREAM_MAIN), 0);
        EXPECT_EQ(drain(sip.theirs), sip_message(pack)) << r.what;
        EXPECT_EQ(drain(rtsp.theirs), pack) << r.what;
        TearDown();
    }
    // The worked example: 100 bytes give length 97 (61 00 00 00) and "{".
    pair_fds sip;
    g_video_swap_server.slot[0].fd = sip.ours;
    fake_stream fs(1024);
    fs.add(0, nal_pack(96, 'b'));
    send_stream(&g_video_swap_ctx, fs.get(), VIDEO_STREAM_MAIN);
    std::string m = drain(sip.theirs);
    ASSERT_EQ(m.size(), 101u);
    EXPECT_EQ(m.substr(0, 5), std::string("\x61\0\0\0{", 5));
}

TEST_F(handoff_unit, packs_of_four_bytes_or_less_are_dropped_and_the_start_code_is_forced)
{
    pair_fds sip, rtsp;
    g_video_swap_server.slot[3].fd = sip.ours;
    g_rtsp_handoff_server.main_peer_fd = rtsp.ours;
    fake_stream fs(512);
    for (int len = 0; len <= 4; len++)
        fs.add(10 * len, std::string((size_t)len, '\1'));
    std::string odd_start("\7\7\7\7\x41xyz", 8);
    fs.add(200, odd_start);
    send_stream(&g_video_swap_ctx, fs.get(), VIDEO_STREAM_MAIN);
    EXPECT_EQ(drain(rtsp.theirs), std::string("\0\0\0\1\x41xyz", 8));
    EXPECT_EQ(drain(sip.theirs), std::string("\5\0\0\0{\x41xyz", 9));
}

TEST_F(handoff_unit, failed_client_is_dropped_and_the_others_get_the_message)
{
    pair_fds a, b;
    g_video_swap_server.slot[0].fd = a.ours;
    g_video_swap_server.slot[1].fd = b.ours;
    close(a.theirs);
    a.theirs = -1;
    fake_stream fs(1024);
    std::string pack = nal_pack(50, 'c');
    fs.add(0, pack);
    send_stream(&g_video_swap_ctx, fs.get(), VIDEO_STREAM_MAIN);
    EXPECT_EQ(g_video_swap_server.slot[0].fd, -1);
    EXPECT_EQ(g_video_swap_server.slot[1].fd, b.ours);
    EXPECT_EQ(drain(b.theirs), sip_message(pack));
}

TEST_F(handoff_unit, sub_stream_and_feed_state_keep_packs_from_sip_clients)
{
    pair_fds sip, sub, closing;
    g_video_swap_server.slot[0].fd = sip.ours;
    g_video_swap_server.slot[5].fd = closing.ours;
    g_video_swap_server.slot[5].close_request = 1;
    g_rtsp_handoff_server.sub_peer_fd = sub.ours;
    fake_stream fs(1024);
    std::string pack = nal_pack(40, 'd');
    fs.add(0, pack);
    send_stream(&g_video_swap_ctx, fs.get(), VIDEO_STREAM_SUB);
    EXPECT_EQ(drain(sip.theirs), "");
    EXPECT_EQ(drain(sub.theirs), pack);
    EXPECT_EQ(g_video_swap_server.slot[5].fd, closing.ours) << "the sub stream visits no slot";

    Global_usr_data.rtsp_feed_state = 1;
    send_stream(&g_video_swap_ctx, fs.get(), VIDEO_STREAM_MAIN);
    EXPECT_EQ(drain(sip.theirs), "");
    EXPECT_EQ(g_video_swap_server.slot[5].fd, -1) << "a close request is served while the feed owns the slots";
    EXPECT_EQ(read(closing.theirs, &pack[0], 1), 0);
}

TEST_F(handoff_unit, disabled_rtsp_stream_drops_its_client_at_the_first_pack)
{
    pair_fds rtsp;
    g_rtsp_handoff_server.main_peer_fd = rtsp.ours;
    Global_usr_data.rtsp_main_enable = 0;
    fake_stream fs(1024);
    fs.add(0, nal_pack(40, 'e'));
    send_stream(&g_video_swap_ctx, fs.get(), VIDEO_STREAM_MAIN);
    EXPECT_EQ(g_rtsp_handoff_server.main_peer_fd, -1);
    char c;
    EXPECT_EQ(read(rtsp.theirs, &c, 1), 0);
}

TEST_F(handoff_unit, lost_pack_costs_only_that_pack)
{
    pair_fds sip;
    g_video_swap_server.slot[0].fd = sip.ours;
    fake_stream fs(4096);
    std::string first = nal_pack(30, 'f'), second = nal_pack(30, 'g');
    fs.add(0, first);
    fs.add(100, second);
    media_pack_buffer_fail_next(1);
    EXPECT_EQ(send_stream(&g_video_swap_ctx, fs.get(), VIDEO_STREAM_MAIN), 0);
    EXPECT_EQ(drain(sip.theirs), sip_message(second));
    EXPECT_EQ(send_stream(&g_video_swap_ctx, fs.get(), VIDEO_STREAM_MAIN), 0);
    EXPECT_EQ(drain(sip.theirs), sip_message(first) + sip_message(second));
}

// The count of slot visits without a client runs on across packs and is
// reset only at a served slot: the line comes when it reaches exactly 11,
// so once after a client in the last slot, never after one in an earlier
// slot (the count then passes 11 without meeting it).
TEST_F(handoff_unit, no_client_line_comes_once_when_nobody_has_been_served_for_11_visits)
{
    struct row {
        int served_slot;  // slot of the client served first
        int packs_after;  // main-stream packs once it is gone
        int lines;
    } rows[] = {{10, 3, 1}, {10, 1, 1}, {0, 1, 0}, {0, 3, 0}, {5, 3, 0}};
    for (const auto& r : rows) {
        pair_fds sip;
        g_video_swap_server.slot[r.served_slot].fd = sip.ours;
        fake_stream one(256);
        one.add(0, nal_pack(20, 'h'));
        stdout_capture first;
        send_stream(&g_video_swap_ctx, one.get(), VIDEO_STREAM_MAIN);
        send_stream(&g_video_swap_ctx, one.get(), VIDEO_STREAM_SUB);
        EXPECT_EQ(count_in(first.stop(), "no client connected"), 0) << r.served_slot;
        TearDown();
        fake_stream many(4096);
        for (int i = 0; i < r.packs_after; i++)
            many.add(100 * i, nal_pack(20, 'i'));
        stdout_capture after;
        send_stream(&g_video_swap_ctx, many.get(), VIDEO_STREAM_MAIN);
        EXPECT_EQ(count_in(after.stop(), "no client connected"), r.lines)
            << "client in slot " << r.served_slot << ", then " << r.packs_after << " packs";
    }
}

TEST_F(handoff_unit, null_arguments_are_refused)
{
    fake_stream fs(64);
    EXPECT_EQ(send_stream(nullptr, fs.get(), 0), -1);
    EXPECT_EQ(send_stream(&g_video_swap_ctx, nullptr, 0), -1);
    encoder_stream empty{};
    EXPECT_EQ(send_stream(&g_video_swap_ctx, &empty, 0), -1);
    EXPECT_EQ(send_265_stream(nullptr), -1);
    EXPECT_EQ(send_265_stream(&empty), -1);
}

// Reads fd into a string on its own thread until the peer closes or stop().
struct reader {
    int fd;
    std::mutex lock;
    std::string data;
    std::thread thread;
    explicit reader(int f) : fd(f)
    {
        thread = std::thread([this] {
            char buf[65536];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n <= 0)
                    return;
                std::lock_guard<std::mutex> g(lock);
                data.append(buf, (size_t)n);
            }
        });
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return data.size();
    }
    std::string stop()
    {
        shutdown(fd, SHUT_RDWR);
        thread.join();
        return data;
    }
};

int send_buffer_size(int fd)
{
    int size = 0;
    socklen_t len = sizeof(size);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
    return size;
}

// The plain build's bound on one send_stream call beside a client that
// stopped reading; slower builds widen it by their factor.
const int kSendBaseMs = 200;

int64_t frozen_clock(void)
{
    return 1000000;
}

// A client whose socket is full is not waited for: its bytes queue behind
// its slot (it stays connected), the others get every message at once, and
// it is closed when it falls HANDOFF_QUEUE_MAX bytes behind. The same holds
// for the RTSP socket's one client. The send bound's clock stands still, so
// that only the bytes decide, however long the sends take; and no send
// waits for the stalled client's socket to take its bytes.
TEST_F(handoff_unit, a_client_that_stops_reading_holds_up_nobody)
{
    handoff_queue_set_clock(frozen_clock);
    for (bool stalled_is_sip : {true, false}) {
        SCOPED_TRACE(stalled_is_sip ? "SIP client stalls" : "RTSP client stalls");
        pair_fds stalled, sip, rtsp;
        g_video_swap_server.slot[0].fd = stalled_is_sip ? stalled.ours : sip.ours;
        g_video_swap_server.slot[1].fd = stalled_is_sip ? sip.ours : -1;
        g_rtsp_handoff_server.main_peer_fd = stalled_is_sip ? rtsp.ours : stalled.ours;
        reader healthy_sip(sip.theirs), healthy_rtsp(rtsp.theirs);
        bool has_rtsp = stalled_is_sip;
        fake_stream fs(70000);
        std::string pack = nal_pack(60000, 'q');
        fs.add(0, pack);
        const std::string msg = sip_message(pack);

        // Each pack reaches the healthy clients before the next is sent, so
        // that their sockets always have room: only the stalled one fills.
        size_t sent = 0;
        int packs = 0;
        long long longest_send = 0;
        auto one_pack = [&] {
            long long t0 = mono_ms();
            ASSERT_EQ(send_stream(&g_video_swap_ctx, fs.get(), VIDEO_STREAM_MAIN), 0);
            longest_send = std::max(longest_send, mono_ms() - t0);
            sent += msg.size();
            packs++;
            ASSERT_TRUE(wait_until([&] { return healthy_sip.size() >= packs * msg.size(); }, 10000));
            if (has_rtsp) {
                ASSERT_TRUE(wait_until([&] { return healthy_rtsp.size() >= packs * pack.size(); }, 10000));
            }
        };
        // Twice the socket's buffer: more than it can hold, less than the queue.
        size_t fill = 2 * (size_t)send_buffer_size(stalled.ours) + msg.size();
        ASSERT_LT(fill, (size_t)HANDOFF_QUEUE_MAX);
        while (sent < fill)
            ASSERT_NO_FATAL_FAILURE(one_pack());
        EXPECT_EQ(stalled_is_sip ? g_video_swap_server.slot[0].fd : g_rtsp_handoff_server.main_peer_fd,
                  stalled.ours)
            << "a full socket is no reason to close";

        // Then too far behind: closed, the slot freed; the others go on.
        while (sent <= fill + HANDOFF_QUEUE_MAX)
            ASSERT_NO_FATAL_FAILURE(one_pack());
        if (stalled_is_sip)
            EXPECT_EQ(g_video_swap_server.slot[0].fd, -1);
        else
            EXPECT_EQ(g_rtsp_handoff_server.main_peer_fd, -1);
        stalled.ours = -1;  // closed by the hand-off
        // A send copies the stream into sockets with room and queues the
        // rest: well under a millisecond here, a few dozen on loaded cores.
        EXPECT_LT(longest_send, slowed_ms(kSendBaseMs)) << "a send waited for the stalled client, over " << packs
                                                        << " sends";
        ASSERT_TRUE(wait_until([&] { return healthy_sip.size() >= packs * msg.size(); }, 10000));
        std::string all;
        for (int i = 0; i < packs; i++)
            all += msg;
        EXPECT_TRUE(healthy_sip.stop() == all) << "the healthy SIP client lost or mangled messages";
        std::string rtsp_got = healthy_rtsp.stop();
        if (has_rtsp) {
            EXPECT_EQ(rtsp_got.size(), packs * pack.size());
        }
        g_video_swap_server.slot[stalled_is_sip ? 1 : 0].fd = -1;
        g_rtsp_handoff_server.main_peer_fd = -1;
        close(sip.ours);
        close(rtsp.ours);
    }
}

// A client that reads late gets every message whole and in order once it
// reads again; one that takes nothing for its send bound is closed.
TEST_F(handoff_unit, a_late_reader_gets_whole_messages_and_a_silent_one_is_closed)
{
    pair_fds late, silent;
    g_video_swap_server.slot[0].fd = late.ours;
    g_video_swap_server.slot[1].fd = silent.ours;
    fake_stream fs(70000);
    std::vector<std::string> packs;
    std::string expect;
    // Odd sizes, so that the socket fills in the middle of a message.
    size_t fill = 2 * (size_t)send_buffer_size(late.ours);
    for (size_t len = 30001; expect.size() < fill; len += 777) {
        fake_stream one(70000);
        std::string pack = nal_pack(len, (char)('a' + packs.size() % 26));
        one.add(0, pack);
        ASSERT_EQ(send_stream(&g_video_swap_ctx, one.get(), VIDEO_STREAM_MAIN), 0);
        packs.push_back(pack);
        expect += sip_message(pack);
    }
    reader r(late.theirs);
    // Queued bytes go out with the next sends; the silent client, which
    // never takes a byte, is closed once its send bound has passed.
    std::string small = nal_pack(40, 'z');
    fs.add(0, small);
    ASSERT_TRUE(wait_until(
        [&] {
            send_stream(&g_video_swap_ctx, fs.get(), VIDEO_STREAM_MAIN);
            expect += sip_message(small);
            return r.size() >= expect.size() - sip_message(small).size() * 2 && g_video_swap_server.slot[1].fd == -1;
        },
        4 * HANDOFF_SEND_TIMEOUT_MS + 10000));
    silent.ours = -1;
    EXPECT_EQ(g_video_swap_server.slot[0].fd, late.ours) << "a reading client stays";
    ASSERT_TRUE(wait_until([&] { return r.size() >= expect.size(); }, 10000));
    std::string got = r.stop();
    EXPECT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect) << "messages cut or out of order";
}

// The liveness test answers while another thread holds the slot mutex (as a
// send would), instead of waiting for it.
TEST_F(handoff_unit, liveness_never_waits_behind_a_send)
{
    pair_fds sip;
    g_video_swap_server.slot[0].fd = sip.ours;
    EXPECT_EQ(video_client_alive(&g_video_swap_ctx), 1);
    video_sock_mutex_lock();
    std::atomic<int> answer{-1};
    std::thread asker([&] { answer = video_client_alive(&g_video_swap_ctx); });
    bool answered = wait_until([&] { return answer.load() != -1; }, 10000);
    video_sock_mutex_unlock();
    asker.join();
    EXPECT_TRUE(answered) << "video_client_alive waited for the mutex";
    EXPECT_EQ(answer.load(), 1);
}

TEST(tsend_data_with_try, sends_whole_buffers_and_gives_up_on_a_peer_that_stops_reading)
{
    pair_fds p;
    std::string big(300000, 'x');
    std::string got;
    std::thread reader([&] {
        char buf[8192];
        while (got.size() < big.size()) {
            ssize_t n = read(p.theirs, buf, sizeof(buf));
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
    });
    EXPECT_EQ(tsend_data_with_try(p.ours, big.data(), (unsigned)big.size()), (int)big.size());
    reader.join();
    EXPECT_EQ(got, big);

    // Nobody reads: non-blocking and blocking sockets alike fail in about 2 s.
    for (bool nonblocking : {true, false}) {
        pair_fds q;
        if (nonblocking)
            fcntl(q.ours, F_SETFL, O_NONBLOCK);
        else {
            struct timeval tv = {2, 0};
            setsockopt(q.ours, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        }
        long long t0 = mono_ms();
        EXPECT_EQ(tsend_data_with_try(q.ours, big.data(), (unsigned)big.size()), -1) << nonblocking;
        long long took = mono_ms() - t0;
        EXPECT_GE(took, 1500) << nonblocking;
        EXPECT_LE(took, 2000 + slowed_ms(1000)) << nonblocking;
        close(q.ours);
    }
    close(p.ours);
}

TEST(tsend_data_with_try, closed_peer_fails_without_a_signal)
{
    pair_fds p;
    close(p.theirs);
    p.theirs = -1;
    // SIGPIPE keeps its default action here: a send without MSG_NOSIGNAL
    // would end the test program.
    EXPECT_EQ(tsend_data_with_try(p.ours, "abcd", 4), -1);
    close(p.ours);
}

TEST(rtsp_buf_size, is_about_1_3_seconds_in_whole_64k)
{
    const int rows[][2] = {{2048, 393216}, {512, 131072}, {1000, 196608}, {0, 0}, {1024, 196608}};
    for (const auto& r : rows)
        EXPECT_EQ(rtsp_buf_size(r[0]), r[1]) << r[0];
}

TEST(media_thread, long_names_are_cut_to_15_characters)
{
    const char* names[] = {"get_264_video_substream_loop", "short", "exactly_15_char"};
    const char* want[] = {"get_264_video_s", "short", "exactly_15_char"};
    for (int i = 0; i < 3; i++) {
        std::string comm;
        std::thread t([&] {
            media_thread_begin(names[i]);
            char buf[32] = {0};
            pthread_getname_np(pthread_self(), buf, sizeof(buf));
            comm = buf;
        });
        t.join();
        EXPECT_EQ(comm, want[i]);
    }
}

}  // namespace
