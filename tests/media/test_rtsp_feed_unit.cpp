// The RTSP client feed's own parts: URL escaping and masking, the feed's
// stop and state hand-over, and the framing and fan-out of received frames
// to the SIP-client slots over socket pairs.
#include <gtest/gtest.h>
#include "support/proc.h"
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/rtsp_feed.h"

namespace {

TEST(escape_url_at, escapes_every_at_sign_but_the_last_when_it_fits)
{
    struct row {
        std::string in;
        size_t size;
        std::string out;
    };
    const std::string long127 = "rtsp://u:p@@" + std::string(127 - 12 - 4, 'h') + "/cam";
    const row rows[] = {
        {"rtsp://10.0.0.9/cam", 128, "rtsp://10.0.0.9/cam"},
        {"rtsp://user:pass@10.0.0.9/cam", 128, "rtsp://user:pass@10.0.0.9/cam"},
        {"rtsp://user:pa@ss@10.0.0.9/cam", 128, "rtsp://user:pa%40ss@10.0.0.9/cam"},
        {"rtsp://us@r:p@s@s@h/c", 128, "rtsp://us%40r:p%40s%40s@h/c"},
        {"", 128, ""},
        // 127 characters with two at signs: the escaped form does not fit.
        {long127, 128, long127},
        // Fits a larger buffer, but not the 256-character limit.
        {"rtsp://a@b@" + std::string(243, 'x'), 300, "rtsp://a@b@" + std::string(243, 'x')},
        {"rtsp://a@b@" + std::string(200, 'x'), 300, "rtsp://a%40b@" + std::string(200, 'x')},
    };
    ASSERT_EQ(long127.size(), 127u);
    for (const auto& r : rows) {
        std::string buf = r.in;
        buf.resize(r.size, '\0');
        escape_url_at(&buf[0], r.size, '@', "%40");
        EXPECT_EQ(std::string(buf.c_str()), r.out) << r.in;
    }
    escape_url_at(nullptr, 128, '@', "%40");  // must not crash
}

TEST(escape_url_at, never_reads_past_an_unterminated_row)
{
    // A guard byte after the row: a read past it would find the at signs.
    char mem[129];
    memset(mem, 'a', sizeof(mem));
    memcpy(mem, "rtsp://a@b@c", 12);
    mem[128] = '\0';
    escape_url_at(mem, 128, '@', "%40");
    EXPECT_EQ(std::string(mem, 12), "rtsp://a@b@c");
}

TEST(rtsp_feed_url_for_log, hides_the_whole_password)
{
    struct row {
        const char* in;
        const char* out;
    };
    const row rows[] = {
        {"rtsp://10.0.0.9:554/cam", "rtsp://10.0.0.9:554/cam"},
        {"rtsp://admin@10.0.0.9/cam", "rtsp://admin@10.0.0.9/cam"},
        {"rtsp://admin:secret@10.0.0.9:554/cam", "rtsp://admin:***@10.0.0.9:554/cam"},
        {"rtsp://admin:se@cret@10.0.0.9/cam", "rtsp://admin:***@10.0.0.9/cam"},
        {"rtsp://admin:se%40cret@10.0.0.9/cam", "rtsp://admin:***@10.0.0.9/cam"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(rtsp_feed_url_for_log(r.in), r.out) << r.in;
}

TEST(rtsp_feed_flags, a_stop_before_the_feed_begins_wins_and_an_old_feed_never_clobbers_a_new_request)
{
    Global_usr_data.rtsp_feed_state = 1;
    ASSERT_TRUE(rtsp_feed_begin());
    EXPECT_FALSE(rtsp_feed_stopping());
    rtsp_feed_stop();
    EXPECT_TRUE(rtsp_feed_stopping());
    EXPECT_EQ(Global_usr_data.rtsp_feed_state, 0);
    // A new request arrives while the stopped feed still closes.
    Global_usr_data.rtsp_feed_state = 1;
    rtsp_feed_end();
    EXPECT_EQ(Global_usr_data.rtsp_feed_state, 1) << "the stopped feed gave the state away already";
    ASSERT_TRUE(rtsp_feed_begin());
    rtsp_feed_end();
    EXPECT_EQ(Global_usr_data.rtsp_feed_state, 0);
    EXPECT_TRUE(rtsp_feed_stopping());
    // Stopped while waiting to start: it never starts.
    Global_usr_data.rtsp_feed_state = 1;
    rtsp_feed_stop();
    EXPECT_FALSE(rtsp_feed_begin());
}

std::string drain(int fd, int ms = 100)
{
    return drain_fd(fd, ms);
}

std::string message(const std::string& nal)
{
    std::string m;
    uint32_t n = (uint32_t)nal.size() + 1;
    for (int i = 0; i < 4; i++)
        m += (char)(n >> (8 * i));
    return m + "{" + nal;
}

class feed_send : public testing::Test {
protected:
    int peer[VIDEO_SWAP_SLOTS];
    void SetUp() override
    {
        for (int i = 0; i < VIDEO_SWAP_SLOTS; i++) {
            g_video_swap_server.slot[i] = {-1, 0, 0};
            peer[i] = -1;
        }
        Global_usr_data.rtsp_feed_state = 1;
        ASSERT_TRUE(rtsp_feed_begin());
    }
    void TearDown() override
    {
        rtsp_feed_stop();
        for (int i = 0; i < VIDEO_SWAP_SLOTS; i++) {
            if (g_video_swap_server.slot[i].fd >= 0)
                close(g_video_swap_server.slot[i].fd);
            g_video_swap_server.slot[i] = {-1, 0, 0};
            if (peer[i] >= 0)
                close(peer[i]);
        }
    }
    void connect_slot(int i)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        g_video_swap_server.slot[i].fd = sv[0];
        peer[i] = sv[1];
    }
    int send(const std::string& frame, bool annexb)
    {
        return rtsp_feed_send_frame(&g_video_swap_ctx, (const uint8_t*)frame.data(), frame.size(), annexb);
    }
};

TEST_F(feed_send, each_nal_of_an_access_unit_is_one_message_without_its_start_code)
{
    connect_slot(0);
    connect_slot(3);
    const std::string sps("\x67\x64\x00\x0d", 4), pps("\x68\xeb\xc3", 3);
    const std::string idr = "\x65" + std::string(998, '\x11') + "\x80";  // 1000 bytes
    std::string au = std::string("\0\0\0\1", 4) + sps + std::string("\0\0\1", 3) + pps + std::string("\0\0\0\1", 4) +
                     idr + std::string(2, '\0');  // trailing zeros before the next unit are not the NAL's
    EXPECT_EQ(send(au, true), 2);
    const std::string want = message(sps) + message(pps) + message(idr);
    EXPECT_EQ(drain(peer[0]), want);
    EXPECT_EQ(drain(peer[3]), want);
    EXPECT_EQ(message(idr).size(), 1005u);
    EXPECT_EQ(message(idr).substr(0, 4), std::string("\xe9\x03\x00\x00", 4));  // 1001
}

TEST_F(feed_send, a_frame_over_the_receive_buffer_is_cut_and_a_plain_frame_goes_whole)
{
    connect_slot(0);
    std::string big = "\x65" + std::string(RTSP_FEED_FRAME_MAX + 500, '\x22');
    EXPECT_EQ(send(std::string("\0\0\0\1", 4) + big, true), 1);
    EXPECT_EQ(drain(peer[0]), message(big.substr(0, RTSP_FEED_FRAME_MAX)));
    EXPECT_EQ(send("\xff\xd8jpeg", false), 1);
    EXPECT_EQ(drain(peer[0]), message("\xff\xd8jpeg"));
}

TEST_F(feed_send, a_failed_send_drops_that_client_and_stops_the_feed_after_the_others_got_the_frame)
{
    connect_slot(0);
    connect_slot(1);
    close(peer[0]);
    peer[0] = -1;
    g_video_swap_server.slot[2] = {-1, 0, 0};
    connect_slot(2);
    g_video_swap_server.slot[2].close_request = 1;
    const std::string nal = "\x41\x9a\x01\x02";
    EXPECT_EQ(send(std::string("\0\0\0\1", 4) + nal, true), 1);
    EXPECT_EQ(g_video_swap_server.slot[0].fd, -1);
    EXPECT_EQ(g_video_swap_server.slot[2].fd, -1) << "a close request is served first";
    EXPECT_EQ(drain(peer[1]), message(nal));
    EXPECT_TRUE(rtsp_feed_stopping());
    EXPECT_EQ(Global_usr_data.rtsp_feed_state, 0);
    // Nothing goes out once the feed is stopping.
    EXPECT_EQ(send(std::string("\0\0\0\1", 4) + nal, true), 0);
    EXPECT_EQ(drain(peer[1]), "");
}

TEST_F(feed_send, a_stop_from_another_thread_holding_the_slot_mutex_is_taken_at_once)
{
    connect_slot(0);
    // video_slot_key_update stops the feed while holding video_sock_mutex.
    std::thread t([] { video_slot_key_update(1, 12345); });
    t.join();
    EXPECT_EQ(Global_usr_data.rtsp_feed_state, 0);
    EXPECT_EQ(send(std::string("\0\0\0\1\x41\x01", 6), true), 0);
    EXPECT_EQ(drain(peer[0]), "");
}

// An RTP datagram: 12-byte header (marker, payload type 96 and sequence
// number seq), then the payload.
std::string rtp(const std::string& payload, uint16_t seq = 1)
{
    std::string h("\x80\xe0\x00\x01\x00\x00\x00\x00\x11\x22\x33\x44", 12);
    h[2] = (char)(seq >> 8);
    h[3] = (char)seq;
    return h + payload;
}

// The datagram with another RTP version in its first two bits.
std::string version(std::string dgram, int v)
{
    dgram[0] = (char)((dgram[0] & 0x3f) | v << 6);
    return dgram;
}

const std::string sc("\0\0\0\1", 4);

TEST(rtp_piece_of, tells_where_a_nal_unit_begins_and_ends_when_the_packet_is_that_datagrams)
{
    struct row {
        const char* what;
        bool hevc;
        std::string dgram, pkt;
        rtp_piece want;
    };
    const std::string slice = "\x41\x9a\x01\x02\x03";
    const std::string data = "\x9a\x05\x06\x07";
    const std::string stap = rtp(std::string("\x18\x00\x02\x67\x42\x00\x01\x68", 8));
    const std::string stap_pkt = sc + "\x67\x42" + sc + "\x68";
    const row rows[] = {
        {"single unit", false, rtp(slice, 7), sc + slice, {true, true, true, 7}},
        {"first fragment", false, rtp("\x5c\x81" + data, 0xfffe), sc + "\x41" + data, {true, true, false, 0xfffe}},
        {"middle fragment", false, rtp(std::string("\x5c\x01", 2) + data, 0xffff), data, {true, false, false, 0xffff}},
        {"last fragment", false, rtp("\x5c\x41" + data, 0), data, {true, false, true, 0}},
        {"aggregate", false, stap, stap_pkt, {true, true, true, 1}},
        {"h265 last fragment", true, rtp(std::string("\x62\x01\x41", 3) + data, 300), data, {true, false, true, 300}},
        {"h265 single unit", true, rtp(std::string("\x02\x01\xaa", 3)), sc + std::string("\x02\x01\xaa", 3),
         {true, true, true, 1}},
        // Not the datagram the packet came from: nothing is known.
        {"other datagram", false, rtp("\x5c\x41" + data), "\x01\x02\x03\x04", {false, false, true, 1}},
        {"other length", false, rtp(slice), sc + slice + "x", {false, true, true, 1}},
        // An aggregate of the same size and first start code, other units.
        {"other aggregate", false, stap, sc + "\x67\x43" + sc + "\x68", {false, true, true, 1}},
        {"aggregate without its second start code", false, stap, sc + "\x67\x42" + std::string("\0\0\2\1\x68", 5),
         {false, true, true, 1}},
        {"aggregate packet of other sizes", false, stap, sc + "\x67" + sc + "\x42\x68", {false, true, true, 1}},
        // Whole datagrams of another RTP version, and datagrams too short.
        {"version 0", false, version(rtp(slice), 0), sc + slice, {false, false, false, 0}},
        {"version 1 fragment", false, version(rtp("\x5c\x41" + data), 1), data, {false, false, false, 0}},
        {"version 3 aggregate", false, version(stap, 3), stap_pkt, {false, false, false, 0}},
        {"no RTP", false, std::string("\x00\x01", 2), data, {false, false, false, 0}},
        {"header cut short", false, rtp(slice).substr(0, 11), sc + slice, {false, false, false, 0}},
    };
    for (const auto& r : rows) {
        rtp_piece got = rtp_piece_of((const uint8_t*)r.dgram.data(), r.dgram.size(), r.hevc,
                                     (const uint8_t*)r.pkt.data(), r.pkt.size());
        EXPECT_EQ(got.known, r.want.known) << r.what;
        if (got.known) {
            EXPECT_EQ(got.starts, r.want.starts) << r.what;
            EXPECT_EQ(got.ends, r.want.ends) << r.what;
            EXPECT_EQ(got.seq, r.want.seq) << r.what;
        }
    }
}

// The library may look at its socket again after a read and before it hands
// the packet over, so the packet's datagram need not be the newest kept; two
// adjacent datagrams may carry the same payload (a repeated fragment of a
// flat picture). The match is the oldest that fits: the one read first.
TEST(rtp_head_of, finds_the_oldest_kept_datagram_that_the_packet_matches)
{
    struct row {
        const char* what;
        bool hevc;
        std::vector<std::string> heads;
        std::string pkt;
        int want;  // index of the head, -1: none
        uint16_t seq;
    };
    const std::string data = "\x9a\x05\x06\x07";
    const std::string other = "\x9a\x08\x09\x0a";
    const std::string middle = std::string("\x5c\x01", 2);
    const std::string h265_middle = std::string("\x62\x01\x01", 3);
    const row rows[] = {
        {"a repeated fragment", false, {rtp(middle + data, 10), rtp(middle + data, 11)}, data, 0, 10},
        {"a repeated fragment behind one read before", false,
         {rtp(middle + other, 8), rtp(middle + data, 9), rtp(middle + data, 10)}, data, 1, 9},
        {"a repeated h265 fragment", true, {rtp(h265_middle + data, 40), rtp(h265_middle + data, 41)}, data, 0, 40},
        {"the next one seen before the packet was handed over", false,
         {rtp(middle + data, 10), rtp(middle + other, 11)}, data, 0, 10},
        {"the newest", false, {rtp(middle + other, 10), rtp(middle + data, 11)}, data, 1, 11},
        {"none alike", false, {rtp(middle + other, 10), rtp("\x5c\x81" + data, 11)}, data, -1, 0},
        {"nothing kept", false, {}, data, -1, 0},
    };
    for (const auto& r : rows) {
        std::deque<std::vector<uint8_t>> heads;
        for (const auto& h : r.heads)
            heads.emplace_back(h.begin(), h.end());
        rtp_piece piece = {false, false, false, 0};
        int got = rtp_head_of(heads, r.hevc, (const uint8_t*)r.pkt.data(), r.pkt.size(), &piece);
        EXPECT_EQ(got, r.want) << r.what;
        if (got >= 0 && r.want >= 0) {
            EXPECT_TRUE(piece.known) << r.what;
            EXPECT_EQ(piece.seq, r.seq) << r.what;
        }
    }
}

// After the camera's BYE the feed reads the datagrams itself; it must make of
// them what the depacketizer makes, so that they pass the same match.
TEST(rtp_annexb_of, makes_the_packets_of_the_depacketizer)
{
    struct row {
        const char* what;
        bool hevc;
        std::string dgram, pkt;  // pkt empty: refused
    };
    const std::string slice = "\x41\x9a\x01\x02\x03";
    const std::string data = "\x9a\x05\x06\x07";
    const row rows[] = {
        {"single unit", false, rtp(slice), sc + slice},
        {"first fragment", false, rtp("\x5c\x81" + data), sc + "\x41" + data},
        {"middle fragment", false, rtp(std::string("\x5c\x01", 2) + data), data},
        {"last fragment", false, rtp("\x5c\x41" + data), data},
        {"aggregate", false, rtp(std::string("\x18\x00\x02\x67\x42\x00\x01\x68", 8)), sc + "\x67\x42" + sc + "\x68"},
        {"h265 single unit", true, rtp(std::string("\x02\x01\xaa", 3)), sc + std::string("\x02\x01\xaa", 3)},
        {"h265 first fragment", true, rtp(std::string("\x62\x01\x81", 3) + data), sc + std::string("\x02\x01", 2) + data},
        {"h265 last fragment", true, rtp(std::string("\x62\x01\x41", 3) + data), data},
        {"h265 aggregate", true, rtp(std::string("\x60\x01\x00\x03\x40\x01\x0c\x00\x02\x42\x01", 11)),
         sc + std::string("\x40\x01\x0c", 3) + sc + std::string("\x42\x01", 2)},
        {"aggregate overrunning its datagram", false, rtp(std::string("\x18\x00\x09\x67\x42", 5)), ""},
        {"fragment without data", false, rtp("\x5c\x81"), ""},
        {"reserved type", false, rtp("\x1e\x01\x02"), ""},
        {"no RTP", false, std::string("\x00\x01", 2) + slice, ""},
        {"version 1", false, version(rtp(slice), 1), ""},
        {"version 3 fragment", false, version(rtp("\x5c\x81" + data), 3), ""},
        {"header only", false, rtp(""), ""},
    };
    for (const auto& r : rows) {
        std::vector<uint8_t> pkt = {0xee};
        uint32_t ts = 0;
        rtp_piece piece = {false, false, false, 0};
        bool made = rtp_annexb_of((const uint8_t*)r.dgram.data(), r.dgram.size(), r.hevc, &pkt, &ts, &piece);
        EXPECT_EQ(made, !r.pkt.empty()) << r.what;
        if (!made)
            continue;
        EXPECT_EQ(std::string(pkt.begin(), pkt.end()), r.pkt) << r.what;
        // What it says of the packet is what matching the packet tells.
        rtp_piece matched = rtp_piece_of((const uint8_t*)r.dgram.data(), r.dgram.size(), r.hevc, pkt.data(), pkt.size());
        EXPECT_TRUE(matched.known) << r.what;
        EXPECT_TRUE(piece.known) << r.what;
        EXPECT_EQ(piece.starts, matched.starts) << r.what;
        EXPECT_EQ(piece.ends, matched.ends) << r.what;
        EXPECT_EQ(piece.seq, matched.seq) << r.what;
    }
    std::string stamped = rtp(slice);
    stamped.replace(4, 4, "\x12\x34\x56\x78");
    std::vector<uint8_t> pkt;
    uint32_t ts = 0;
    rtp_piece piece;
    ASSERT_TRUE(rtp_annexb_of((const uint8_t*)stamped.data(), stamped.size(), false, &pkt, &ts, &piece));
    EXPECT_EQ(ts, 0x12345678u);
}

TEST(rtcp_bye_reason, finds_the_reason_of_a_bye_in_a_compound_packet)
{
    // Receiver report without blocks, then a BYE of one source.
    const std::string rr("\x80\xc9\x00\x01\x11\x22\x33\x44", 8);
    const std::string bye("\x81\xcb\x00\x05\x11\x22\x33\x44\x0d" "End Of Stream\0\0", 24);
    const std::string bare("\x81\xcb\x00\x01\x11\x22\x33\x44", 8);
    struct row {
        std::string pkt;
        bool found;
        std::string reason;
    };
    const row rows[] = {
        {rr + bye, true, "End Of Stream"},
        {rr + bare, false, ""},
        {rr, false, ""},
        {rr + bye.substr(0, 12), false, ""},  // cut short
    };
    for (const auto& r : rows) {
        std::string reason;
        EXPECT_EQ(rtcp_bye_reason((const uint8_t*)r.pkt.data(), r.pkt.size(), &reason), r.found) << r.pkt.size();
        EXPECT_EQ(reason, r.reason);
    }
}

}  // namespace
