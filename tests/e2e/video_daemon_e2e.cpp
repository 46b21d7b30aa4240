// The video pipeline of the running daemon: the settings of sys.xml reach
// the encoders at the first load, and the SIP client and the RTSP server get
// decodable H.264 at the configured sizes on their fixed sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/media/handoff_client.h"
#include "support/bus_peers.h"
#include "support/proc.h"
#include "support/sandbox.h"

namespace {

// Pictures each recording holds; it waits for them however slowly the
// stand-in camera runs (several times slower under ThreadSanitizer).
const int kPictures = 12;
// The recordings of one test together wait at most this long: with the
// daemon's start and stop that stays inside the 300 s ctest gives a test
// (tests/CMakeLists.txt), so a run too slow for it fails with its own
// message instead of being killed.
const int kRecordingsMs = 240000;
// One of the three recordings one after another of a test.
const int kPicturesMs = kRecordingsMs / 3;

const int kStartMs = 15000;
const char* const kTrace = "/tmp/platform.trace";

std::string sys_xml(int main_res, int sub_res, int main_kbps, int sub_kbps)
{
    return "<sys><rtsp><main_resolution>" + std::to_string(main_res) + "</main_resolution><sub_resolution>" +
           std::to_string(sub_res) + "</sub_resolution><main_bitrate>" + std::to_string(main_kbps) +
           "</main_bitrate><sub_bitrate>" + std::to_string(sub_kbps) +
           "</sub_bitrate><main_framerate>15</main_framerate><sub_framerate>10</sub_framerate></rtsp></sys>";
}

class video_daemon : public ::testing::Test {
protected:
    void start(int main_res, int sub_res, int main_kbps, int sub_kbps)
    {
        ASSERT_TRUE(ui.start());
        unlink(kTrace);
        sandbox_write("/tamzu/data/sys.xml", sys_xml(main_res, sub_res, main_kbps, sub_kbps));
        proc_options opt;
        opt.env = {std::string("TAMZU_PLATFORM_TRACE=") + kTrace};
        ASSERT_TRUE(daemon.start({TAMZU_MAIN_BIN}, opt));
        ASSERT_TRUE(wait_until([] { return access(SIP_SOCK, F_OK) == 0 && access(MAIN_SOCK, F_OK) == 0 &&
                                           access(SUB_SOCK, F_OK) == 0; },
                               kStartMs))
            << daemon.out();
    }
    void TearDown() override
    {
        if (IsSkipped())
            return;
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait(10000), SIGTERM);
    }

    fake_ui ui;
    test_process daemon;
};

// Reads SIP messages up to kPictures pictures into an Annex-B file; returns
// the NAL types in order.
std::vector<int> collect_sip(handoff_client& c, const std::string& file)
{
    std::vector<std::string> nals = c.read_sip_pictures(kPictures, kPicturesMs);
    write_file(file, join_annexb(nals));
    std::vector<int> types;
    for (const auto& n : nals)
        types.push_back(nal_type(n));
    return types;
}

// Records kPictures pictures of an RTSP hand-off socket and decodes them.
void expect_rtsp_stream(const char* sock, int width, int height)
{
    SCOPED_TRACE(sock);
    handoff_client c;
    ASSERT_TRUE(c.connect_to(sock));
    std::string bytes = c.read_pictures(kPictures, kPicturesMs);
    ASSERT_GE(annexb_pictures(bytes), kPictures);
    // From the first SPS, where a decoder can start, without the unit that
    // may still have been arriving.
    std::vector<std::string> nals = split_annexb(bytes);
    nals.pop_back();
    auto sps = std::find_if(nals.begin(), nals.end(), [](const std::string& n) { return nal_type(n) == NAL_SPS; });
    write_file("/tmp/rtsp.h264", join_annexb(std::vector<std::string>(sps, nals.end())));
    probe_result p = probe_h264("/tmp/rtsp.h264");
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.width, width);
    EXPECT_EQ(p.height, height);
    EXPECT_GE(p.frames, kPictures);
}

TEST_F(video_daemon, sip_and_rtsp_streams_decode_at_the_configured_sizes)
{
    start(3, 4, 1024, 256);

    handoff_client sip;
    ASSERT_TRUE(sip.connect_to(SIP_SOCK));
    std::vector<int> types = collect_sip(sip, "/tmp/sip.h264");
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], NAL_SPS);
    EXPECT_EQ(types[1], NAL_PPS);
    // The first picture a new client gets is an IDR (an SEI may come before it).
    auto first_slice = std::find_if(types.begin(), types.end(), [](int t) { return t == NAL_SLICE || t == NAL_IDR; });
    ASSERT_NE(first_slice, types.end());
    EXPECT_EQ(*first_slice, NAL_IDR);
    probe_result p = probe_h264("/tmp/sip.h264");
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(p.height, 1080);
    EXPECT_GE(p.frames, kPictures);

    expect_rtsp_stream(SUB_SOCK, 352, 288);
    expect_rtsp_stream(MAIN_SOCK, 1920, 1080);
}

TEST_F(video_daemon, bring_up_passes_the_configured_rates_to_the_encoders)
{
    start(2, 1, 900, 300);
    ASSERT_TRUE(wait_until(
        [] {
            std::string trace = read_whole_lines(kTrace);
            return trace.find("IMP_Encoder_StartRecvPic") != std::string::npos ||
                   trace.find("IMP_FrameSource_EnableChn") != std::string::npos;
        },
        kStartMs));
    std::string trace = read_whole_lines(kTrace);
    size_t main_chn = trace.find("IMP_Encoder_CreateChn chn=2 ");
    size_t sub_chn = trace.find("IMP_Encoder_CreateChn chn=0 ");
    ASSERT_NE(main_chn, std::string::npos) << trace;
    ASSERT_NE(sub_chn, std::string::npos) << trace;
    std::string main_line = trace.substr(main_chn, trace.find('\n', main_chn) - main_chn);
    std::string sub_line = trace.substr(sub_chn, trace.find('\n', sub_chn) - sub_chn);
    EXPECT_NE(main_line.find("width=1280 "), std::string::npos) << main_line;
    EXPECT_NE(main_line.find("uTargetBitRate=900 "), std::string::npos) << main_line;
    EXPECT_NE(sub_line.find("width=640 "), std::string::npos) << sub_line;
    EXPECT_NE(sub_line.find("uTargetBitRate=300 "), std::string::npos) << sub_line;
}

// The camera's scene keeps both encoders busy: each RTSP hand-off socket
// carries its configured bit rate, within 20 %, over 10 s of the stream's own
// time (its pictures at the configured picture rate) after a warm-up of 2 s,
// however fast the machine delivers them. Buffers, ring wraps and send
// bounds see real load.
TEST_F(video_daemon, main_and_sub_streams_run_at_their_configured_bit_rates)
{
    const int kMainKbps = 2048, kSubKbps = 512;
    const int kWarmUpS = 2, kMeasureS = 10;
    start(2, 1, kMainKbps, kSubKbps);
    struct reader {
        const char* sock;
        int kbps;
        int fps;  // as sys_xml sets them
        std::string bytes;
        bool connected = false;
    } readers[] = {{MAIN_SOCK, kMainKbps, 15, "", false}, {SUB_SOCK, kSubKbps, 10, "", false}};
    std::vector<std::thread> threads;
    for (reader& r : readers)
        threads.emplace_back([&r, kWarmUpS, kMeasureS] {
            handoff_client c;
            if (!(r.connected = c.connect_to(r.sock)))
                return;
            r.bytes = c.read_pictures(r.fps * (kWarmUpS + kMeasureS), kRecordingsMs);
        });
    for (auto& t : threads)
        t.join();
    for (const reader& r : readers) {
        ASSERT_TRUE(r.connected) << r.sock;
        // Bytes from the first picture after the warm-up to the end of the
        // last, counted from the first SPS as annexb_pictures counts.
        const int first = r.fps * kWarmUpS, count = r.fps * kMeasureS;
        size_t bytes = 0;
        int pictures = 0;
        bool decodable = false;
        for (const auto& nal : split_annexb(r.bytes)) {
            decodable = decodable || nal_type(nal) == NAL_SPS;
            if (!decodable)
                continue;
            if (pictures >= first && pictures < first + count)
                bytes += 4 + nal.size();
            pictures += is_picture(nal);
        }
        ASSERT_GE(pictures, first + count) << r.sock;
        double kbps = (double)bytes * 8 * r.fps / count / 1000;
        EXPECT_GE(kbps, r.kbps * 0.8) << r.sock;
        EXPECT_LE(kbps, r.kbps * 1.2) << r.sock;
        printf("%s: %.0f kbit/s of %d configured\n", r.sock, kbps, r.kbps);
    }
}

}  // namespace
