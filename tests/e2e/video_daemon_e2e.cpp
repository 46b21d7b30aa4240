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
#include "support/reload_checks.h"
#include "support/sandbox.h"
#include "support/slowdown.h"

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
const int kDialogsPort = 9810;
const char* const kTrace = "/tmp/platform.trace";

const int kMainFps = 15;  // as sys_xml sets it

// The stream settings; code is "/sys/rtsp/code" (265: the 265 route).
std::string sys_xml(int main_res, int sub_res, int main_kbps, int sub_kbps, int code = 264)
{
    return "<sys><rtsp><main_resolution>" + std::to_string(main_res) + "</main_resolution><sub_resolution>" +
           std::to_string(sub_res) + "</sub_resolution><main_bitrate>" + std::to_string(main_kbps) +
           "</main_bitrate><sub_bitrate>" + std::to_string(sub_kbps) + "</sub_bitrate><main_framerate>" +
           std::to_string(kMainFps) + "</main_framerate><sub_framerate>10</sub_framerate><code>" +
           std::to_string(code) + "</code></rtsp></sys>";
}

class video_daemon : public ::testing::Test {
protected:
    void start(int main_res, int sub_res, int main_kbps, int sub_kbps)
    {
        ASSERT_TRUE(ui.start());
        unlink(kTrace);
        sandbox_write("/tamzu/data/sys.xml", sys_xml(main_res, sub_res, main_kbps, sub_kbps));
        proc_options opt;
        opt.env = {std::string("TAMZU_PLATFORM_TRACE=") + kTrace, "TAMZU_PLATFORM_TRACE_TIME=1"};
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

    // The bring-up runs on the main loop 100 ms after the first load, which
    // follows the daemon's announcement to the user-interface process at
    // once: the main loop's second pass runs it, about 200 ms after the load.
    std::vector<bus_request_record> announced = ui.requests("/ui/status_report");
    ASSERT_FALSE(announced.empty());
    long long brought_up = -1;
    for (const traced_call& c : read_traced_calls(kTrace))
        if (c.name.rfind("IMP_AO_", 0) != 0 && c.name.rfind("IMP_AI_", 0) != 0) {
            brought_up = c.us / 1000;
            break;
        }
    ASSERT_GE(brought_up, 0);
    const long long after = brought_up - announced[0].mono_ms;
    printf("the bring-up began %lld ms after the announcement\n", after);
    EXPECT_GE(after, 100) << "the bring-up came before its timer";
    EXPECT_LE(after, soft_timer_deadline_ms(100)) << "the bring-up came late";
}

// The main RTSP socket takes its stream from encoder channel 2, or from
// channel 0 while the 265 route is on; a reload switches the route at the
// stream loops' next pass, and the main socket then carries channel 0's
// pictures at the sub stream's size.
TEST_F(video_daemon, a_reload_switches_the_265_route_at_the_stream_loops_next_pass)
{
    start(2, 1, 1024, 256);  // main 1280 x 720, sub 640 x 480
    main_rtsp_reader rtsp;
    ASSERT_TRUE(rtsp.start(kStartMs));
    ASSERT_TRUE(wait_until([&] { return annexb_pictures(rtsp.bytes()) >= 2; }, kPicturesMs));
    for (int code : {265, 264}) {
        SCOPED_TRACE(code);
        sandbox_write("/tamzu/data/sys.xml", sys_xml(2, 1, 1024, 256, code));
        const long long requested = mono_ms();
        ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/setid", "", kStartMs).code, 200);
        ASSERT_TRUE(h265_route_switched(kTrace, code == 265, requested, kStartMs, kMainFps));
        if (code != 265)
            continue;
        // Channel 2 has stopped: from channel 0's next IDR on, the stream
        // decodes at channel 0's size.
        const size_t switched = rtsp.size();
        std::vector<std::string> from_sps;
        ASSERT_TRUE(wait_until(
            [&] {
                std::vector<std::string> nals = split_annexb(rtsp.bytes(switched));
                auto sps = std::find_if(nals.rbegin(), nals.rend(),
                                        [](const std::string& n) { return nal_type(n) == NAL_SPS; });
                if (sps == nals.rend())
                    return false;
                from_sps.assign(sps.base() - 1, nals.end() - 1);  // the last unit may be arriving
                return std::count_if(from_sps.begin(), from_sps.end(), is_picture) >= 3;
            },
            kPicturesMs));
        write_file("/tmp/rtsp_265_route.h264", join_annexb(from_sps));
        probe_result p = probe_h264("/tmp/rtsp_265_route.h264");
        EXPECT_EQ(p.width, 640);
        EXPECT_EQ(p.height, 480);
    }
    EXPECT_TRUE(daemon.running()) << "a change of the route alone must not end the daemon";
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
