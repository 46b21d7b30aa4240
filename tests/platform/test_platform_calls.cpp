// The platform calls: the video bring-up, streams of the H.264 and JPEG
// channels, the stream ring seen through the calls, the chosen picture,
// the call trace, fault injection, IVS channels and the log call.
#include "platform_helpers.h"

#include "support/proc.h"
#include "platform/stream_ring.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

using namespace platform_test;

namespace {

// Drives the IMP calls the way a camera daemon does and checks their results, the bytes they
// deliver and the trace they write. Pictures run from a frame source channel through a bind to an
// encoder or IVS group, and on to the channels registered in that group, where a test polls, gets
// and releases them. Channels have to be created, bound, enabled and told to receive before
// anything arrives, and taken down in the opposite direction. Settings such as ring size, faults
// and trace file come from environment variables, set before the calls they are to affect.
class platform_calls : public platform_fixture {};

// 160 x 120 at 10 pictures per second with a GOP of 10; the tests that use it address encoder
// channel 0.
constexpr h264_chn kSmall = {0, 0, 160, 120, 10, 200};

// The bring-up of the daemon's pipeline with its channel numbers and
// values; returns the name of the first failing step, or "" when all pass.
std::string daemon_bring_up()
{
    IMPSensorInfo sensor = board_sensor();
    // The result is not looked at. The trace test expects this call as the first one, before the
    // ISP is opened.
    IMP_OSD_SetPoolSize(0x80000);
    // The order is fixed: a sensor can't be added before the ISP is open, and IMP_System_Init
    // fails as long as there is no sensor.
    if (IMP_ISP_Open() < 0)
        return "IMP_ISP_Open";
    if (IMP_ISP_AddSensor(&sensor) < 0)
        return "IMP_ISP_AddSensor";
    if (IMP_ISP_EnableSensor() < 0)
        return "IMP_ISP_EnableSensor";
    if (IMP_System_Init() < 0)
        return "IMP_System_Init";
    // The tuning setters below fail until this call has been made.
    if (IMP_ISP_EnableTuning() < 0)
        return "IMP_ISP_EnableTuning";
    IMP_ISP_Tuning_SetContrast(128);
    IMP_ISP_Tuning_SetSharpness(128);
    IMP_ISP_Tuning_SetSaturation(128);
    IMP_ISP_Tuning_SetBrightness(128);
    if (IMP_ISP_Tuning_SetISPRunningMode(IMPISP_RUNNING_MODE_DAY) < 0)
        return "IMP_ISP_Tuning_SetISPRunningMode";

    // The index is the channel number. Channels 0 to 2 are physical; channel 3 is an extension
    // channel that gets its pictures from another channel.
    IMPFSChnAttr rows[4] = {fs_attr(640, 480, 25, FS_PHY_CHANNEL), fs_attr(1280, 720, 25, FS_PHY_CHANNEL),
                            fs_attr(1280, 720, 20, FS_PHY_CHANNEL), fs_attr(1280, 720, 25, FS_EXT_CHANNEL)};
    rows[0].crop = {0, 0, 0, 1280, 720};
    for (int i = 0; i < 4; i++) {
        if (IMP_FrameSource_CreateChn(i, &rows[i]) < 0)
            return "IMP_FrameSource_CreateChn";
        if (IMP_FrameSource_SetChnAttr(i, &rows[i]) < 0)
            return "IMP_FrameSource_SetChnAttr";
    }
    // Group 1 is created too but gets no encoder channel, which is why a query of channel 1 has to
    // fail after the bring-up.
    for (int g = 0; g < 4; g++)
        if (IMP_Encoder_CreateGroup(g) < 0)
            return "IMP_Encoder_CreateGroup";
    if (IMP_IVS_CreateGroup(0) < 0)
        return "IMP_IVS_CreateGroup";
    struct h264_row {
        int chn, w, h, fps;
        uint32_t kbps;
    };
    // Channel 2 comes before channel 0, so a fault set on IMP_Encoder_CreateChn without a number
    // hits channel 2 first.
    for (const h264_row &r : {h264_row{2, 1280, 720, 20, 2048}, h264_row{0, 640, 480, 25, 512}}) {
        IMPEncoderChnAttr attr{};
        // The GOP length equals the frame rate, which gives one IDR picture per second.
        if (IMP_Encoder_SetDefaultParam(&attr, IMP_ENC_PROFILE_AVC_BASELINE, IMP_ENC_RC_MODE_CBR,
                                        static_cast<uint16_t>(r.w), static_cast<uint16_t>(r.h),
                                        static_cast<uint32_t>(r.fps), 1, static_cast<uint32_t>(r.fps), 2, -1,
                                        r.kbps) < 0)
            return "IMP_Encoder_SetDefaultParam";
        // Set after the defaults so that they can't overwrite it. Multiplying first keeps the
        // precision of the integer division: 2048 * 4 / 3 is 2730, while 2048 / 3 * 4 would be
        // 2728. The trace test looks for 2730 and 682.
        attr.rcAttr.attrRcMode.attrCbr.uMaxPictureSize = r.kbps * 4 / 3;
        if (IMP_Encoder_CreateChn(r.chn, &attr) < 0)
            return "IMP_Encoder_CreateChn";
        if (IMP_Encoder_RegisterChn(r.chn, r.chn) < 0)
            return "IMP_Encoder_RegisterChn";
    }
    IMPEncoderChnAttr jpeg{};
    IMP_Encoder_SetDefaultParam(&jpeg, IMP_ENC_PROFILE_JPEG, IMP_ENC_RC_MODE_FIXQP, 1280, 720, 25, 1, 0, 0, 25, 0);
    // The "(7)" in the returned name tells this failure apart from one of the H.264 channels,
    // which the fault test relies on.
    if (IMP_Encoder_CreateChn(7, &jpeg) < 0)
        return "IMP_Encoder_CreateChn(7)";
    // Channel 7 sits in group 3, unlike the H.264 channels, whose group has their own number. So
    // it encodes what frame source 3 delivers.
    if (IMP_Encoder_RegisterChn(3, 7) < 0)
        return "IMP_Encoder_RegisterChn(3, 7)";
    // Channel 3 shows the pictures of channel 1, so it delivers nothing unless both are enabled.
    if (IMP_FrameSource_SetSource(3, 1) < 0)
        return "IMP_FrameSource_SetSource";
    // Row 1 is missing here because frame source 1 feeds the IVS group, bound below.
    for (int row : {0, 2, 3}) {
        IMPCell fs{DEV_ID_FS, row, 0}, enc{DEV_ID_ENC, row, 0};
        if (IMP_System_Bind(&fs, &enc) < 0)
            return "IMP_System_Bind";
    }
    IMPCell fs1{DEV_ID_FS, 1, 0}, ivs0{DEV_ID_IVS, 0, 0};
    if (IMP_System_Bind(&fs1, &ivs0) < 0)
        return "IMP_System_Bind(ivs)";
    IMP_FrameSource_SetFrameDepth(1, 0);
    // Channel 3 stays off, and the trace test checks both that and the order of 2 before 0. The
    // number in the returned name shows which channel failed.
    for (int chn : {2, 0, 1})
        if (IMP_FrameSource_EnableChn(chn) < 0)
            return "IMP_FrameSource_EnableChn(" + std::to_string(chn) + ")";
    return "";
}

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

} // namespace

TEST_F(platform_calls, DaemonBringUpSucceeds)
{
    EXPECT_EQ(daemon_bring_up(), "");
    IMPEncoderChnStat st{};
    // Being registered in a group does not start a channel: receiving stays false until
    // IMP_Encoder_StartRecvPic.
    for (int chn : {0, 2, 7}) {
        ASSERT_EQ(IMP_Encoder_Query(chn, &st), 0) << chn;
        EXPECT_TRUE(st.registered) << chn;
        EXPECT_FALSE(st.receiving) << chn;
    }
    EXPECT_LT(IMP_Encoder_Query(1, &st), 0) << "group 1 has no channel";
    // Channel 3 is off: its JPEG encoder gets nothing until it is enabled.
    ASSERT_EQ(IMP_Encoder_StartRecvPic(7), 0);
    // Starting the encoder succeeds although its source is off; the lack of pictures shows only as
    // a poll that times out.
    EXPECT_LT(IMP_Encoder_PollingStream(7, 300), 0);
    ASSERT_EQ(IMP_FrameSource_EnableChn(3), 0);
    encoder_stream s{};
    ASSERT_TRUE(get_stream(7, s));
    ASSERT_EQ(IMP_Encoder_ReleaseStream(7, &s), 0);
    EXPECT_EQ(IMP_Encoder_StopRecvPic(7), 0);
    EXPECT_EQ(IMP_FrameSource_DisableChn(3), 0);
    EXPECT_EQ(IMP_Encoder_StopRecvPic(7), 0) << "stopping a stopped channel succeeds";
}

TEST_F(platform_calls, CallsInTheWrongOrderFail)
{
    // The attributes are valid, so the calls that take them can fail only for their order or their
    // channel number.
    IMPFSChnAttr attr = fs_attr(160, 120, 10, FS_PHY_CHANNEL);
    IMPCell fs{DEV_ID_FS, 0, 0}, enc{DEV_ID_ENC, 0, 0};
    encoder_stream s{};
    struct wrong_call {
        const char *what;
        std::function<int()> call;
    };
    std::vector<wrong_call> before_init = {
        {"create a frame source before init", [&] { return IMP_FrameSource_CreateChn(0, &attr); }},
        {"create a group before init", [] { return IMP_Encoder_CreateGroup(0); }},
        {"bind before init", [&] { return IMP_System_Bind(&fs, &enc); }},
        {"add a sensor before opening the ISP", [] {
             IMPSensorInfo info{};
             std::strcpy(info.name, "gc2053");
             return IMP_ISP_AddSensor(&info);
         }},
        {"tuning before it is enabled", [] { return IMP_ISP_Tuning_SetContrast(128); }},
        {"init the system before the sensor", [] { return IMP_System_Init(); }},
    };
    // These failed calls must leave nothing behind, since the regular system_init below has to
    // succeed afterwards.
    for (const wrong_call &w : before_init)
        EXPECT_LT(w.call(), 0) << w.what;

    ASSERT_TRUE(system_init());
    // The system is up now, so what makes these fail is a missing object, a number out of range, a
    // channel of the wrong type or a null algorithm.
    std::vector<wrong_call> after_init = {
        {"enable a channel never created", [] { return IMP_FrameSource_EnableChn(0); }},
        {"bind a channel never created", [&] { return IMP_System_Bind(&fs, &enc); }},
        {"register in a missing group", [] { return IMP_Encoder_RegisterChn(0, 0); }},
        {"start a missing encoder channel", [] { return IMP_Encoder_StartRecvPic(5); }},
        {"get from a missing channel", [&] { return IMP_Encoder_GetStream(5, &s, true); }},
        {"poll a missing channel", [] { return IMP_Encoder_PollingStream(5, 0); }},
        {"release a stream never taken", [&] { return IMP_Encoder_ReleaseStream(5, &s); }},
        {"channel number out of range", [&] { return IMP_FrameSource_CreateChn(IMP_FS_MAX_CHN, &attr); }},
        {"source of a physical channel", [] { return IMP_FrameSource_SetSource(0, 1); }},
        {"IVS channel without algorithm", [] { return IMP_IVS_CreateChn(0, nullptr); }},
        {"result of a missing IVS channel", [] { return IMP_IVS_PollingResult(0, 0); }},
    };
    for (const wrong_call &w : after_init)
        EXPECT_LT(w.call(), 0) << w.what;

    // Each attribute set is wrong in one value: a rate of 0, then an odd width, which does not fit
    // NV12 because its chroma has half the width.
    IMPFSChnAttr bad_rate = fs_attr(160, 120, 0, FS_PHY_CHANNEL);
    IMPFSChnAttr odd_size = fs_attr(161, 120, 10, FS_PHY_CHANNEL);
    EXPECT_LT(IMP_FrameSource_CreateChn(0, &bad_rate), 0);
    EXPECT_LT(IMP_FrameSource_CreateChn(0, &odd_size), 0);
    EXPECT_LT(IMP_FrameSource_CreateChn(0, nullptr), 0);
    IMPEncoderChnAttr hevc{};
    // The result is left unchecked on purpose of the test below: refusing H.265 is asked of
    // IMP_Encoder_CreateChn.
    IMP_Encoder_SetDefaultParam(&hevc, IMP_ENC_PROFILE_HEVC_MAIN, IMP_ENC_RC_MODE_CBR, 160, 120, 10, 1, 10, 2, -1,
                                500);
    EXPECT_LT(IMP_Encoder_CreateChn(0, &hevc), 0) << "no H.265 encoder here";
}

TEST_F(platform_calls, NotReceivingMeansNoWaitWithoutLimit)
{
    // The channel is complete except that IMP_Encoder_StartRecvPic was not called.
    ASSERT_TRUE(build_h264(kSmall));
    encoder_stream s{};
    // A time-out of 0 means waiting without limit, so on a channel that is not receiving the call
    // has to return an error at once instead of hanging.
    EXPECT_LT(IMP_Encoder_PollingStream(0, 0), 0) << "would wait forever";
    EXPECT_LT(IMP_Encoder_GetStream(0, &s, true), 0) << "would wait forever";
    EXPECT_LT(IMP_Encoder_GetStream(0, &s, false), 0);
    EXPECT_LT(IMP_Encoder_PollingStream(0, 200), 0) << "time-out passes";
}

TEST_F(platform_calls, H264StreamsStartWithAnIdrAndFlushMakesTheNextOneIdr)
{
    ASSERT_TRUE(build_h264(kSmall));
    ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);
    encoder_stream s{};
    ASSERT_TRUE(get_stream(0, s));
    EXPECT_TRUE(s.isIDR);
    std::vector<int> types = nal_types(s);
    // Three is a lower bound: other NAL units may stand between the PPS and the slice, so the test
    // fixes the first two and the last.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 7) << "SPS first";
    EXPECT_EQ(types[1], 8) << "then PPS";
    EXPECT_EQ(types.back(), 5) << "IDR slice last";
    // Every pack has to begin with the four-byte start code 0, 0, 0, 1, with at least the NAL
    // header byte behind it.
    for (uint32_t i = 0; i < s.pack_count; i++) {
        std::vector<uint8_t> p = pack_bytes(s, i);
        ASSERT_GT(p.size(), 4u);
        EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
    }
    ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);

    // The GOP is 10 pictures long, so the second picture must be a P picture without a repeated
    // SPS or PPS.
    ASSERT_TRUE(get_stream(0, s));
    EXPECT_FALSE(s.isIDR);
    EXPECT_EQ(nal_types(s), std::vector<int>{1}) << "a P picture is one slice";
    ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);

    // The flushes come within the GOP, so these IDR pictures are due to the flush and not to the
    // regular interval. A P picture left waiting from before the flush must not be handed out, or
    // isIDR would be false.
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(IMP_Encoder_FlushStream(0), 0);
        ASSERT_TRUE(get_stream(0, s));
        EXPECT_TRUE(s.isIDR) << round;
        types = nal_types(s);
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types[0], 7);
        EXPECT_EQ(types[1], 8);
        EXPECT_EQ(types.back(), 5);
        ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
    }
}

TEST_F(platform_calls, IdrOnlyOncePerGop)
{
    ASSERT_TRUE(build_h264(kSmall)); // 10 pictures per second, GOP of 10
    ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);
    std::vector<int> idr_at;
    for (int i = 0; i < 25; i++) {
        encoder_stream s{};
        ASSERT_TRUE(get_stream(0, s)) << i;
        // Takes the number the stream carries, not the loop index. Without gaps, the 25 pictures
        // have their IDRs at 0, 10 and 20.
        if (s.isIDR)
            idr_at.push_back(static_cast<int>(s.seq));
        ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
    }
    // 25 pictures span at least two GOP starts: a channel that made an IDR
    // only at its start fails here.
    ASSERT_GE(idr_at.size(), 2u);
    for (size_t i = 1; i < idr_at.size(); i++)
        EXPECT_EQ(idr_at[i] - idr_at[i - 1], 10) << "IDR pictures only every GOP";
}

TEST_F(platform_calls, WrappedPacksOfASmallOddRingReassemble)
{
    // Set before the channel is built. With 4001 bytes the ring is soon used up, so packs run over
    // its end and continue at its start.
    set_env("TAMZU_PLATFORM_RING_SIZE", "4001");
    ASSERT_TRUE(build_h264({0, 0, 160, 120, 25, 300}));
    ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);
    int wrapped = 0;
    // Stops after three wrapped packs; the limit of 400 pictures, about 16 seconds at 25 per
    // second, keeps a ring that does not wrap from running on.
    for (int i = 0; i < 400 && wrapped < 3; i++) {
        encoder_stream s{};
        ASSERT_TRUE(get_stream(0, s)) << i;
        EXPECT_EQ(s.ring_size, 4001u);
        for (uint32_t k = 0; k < s.pack_count; k++) {
            // The bytes come back in one piece even if the pack wraps, so the checks below hold
            // for wrapped and unwrapped packs alike.
            std::vector<uint8_t> p = pack_bytes(s, k);
            ASSERT_GT(p.size(), 4u);
            EXPECT_EQ(p[0] | p[1] | p[2], 0);
            EXPECT_EQ(p[3], 1);
            EXPECT_EQ(p[4] & 0x80, 0) << "forbidden bit of the NAL header";
            // The low five bits of the header are the NAL type: 0x67 gives 7, an SPS. Allowed here
            // are P slice 1, IDR slice 5, SEI 6, SPS 7 and PPS 8.
            int type = p[4] & 0x1f;
            EXPECT_TRUE(type == 1 || type == 5 || type == 6 || type == 7 || type == 8) << type;
            wrapped += pack_wraps(s, k);
        }
        ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
    }
    EXPECT_GE(wrapped, 3);
}

TEST_F(platform_calls, HeldStreamStaysIntactWhileTheEncoderGoesOn)
{
    use_still_picture();
    constexpr uint32_t kRing = 4001;
    set_env("TAMZU_PLATFORM_RING_SIZE", std::to_string(kRing));
    ASSERT_TRUE(build_h264({0, 0, 160, 120, 25, 400}));
    ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);
    encoder_stream held{};
    ASSERT_TRUE(get_stream(0, held));
    // Taken right after the get, to be compared with the same ring bytes once the encoder has
    // filled the rest.
    std::vector<uint8_t> copy = stream_bytes(held);
    uint32_t last_seq = held.seq;

    // Read and release everything after the held stream until the channel
    // stalls: space behind a held stream never comes back, so the ring fills.
    size_t bytes_after = 0, largest = 0;
    int64_t dropped = imp_host_dropped_pictures(0);
    const long long give_up = mono_ms() + kStallWaitMs;
    for (;;) {
        // A poll that times out does not end the loop by itself, as a slow machine may just be
        // late. The channel also has to count as stalled, measured against the drop count at the
        // last stream received.
        if (IMP_Encoder_PollingStream(0, 100) != 0) {
            if (channel_stalled(0, dropped))
                break;
            ASSERT_LT(mono_ms(), give_up) << "the channel neither stalled nor went on";
            continue;
        }
        encoder_stream s{};
        ASSERT_EQ(IMP_Encoder_GetStream(0, &s, false), 0);
        dropped = imp_host_dropped_pictures(0);
        // The numbers only have to grow; steps of one are not demanded, as pictures may be
        // dropped.
        EXPECT_GT(s.seq, last_seq);
        last_seq = s.seq;
        size_t n = stream_bytes(s).size();
        bytes_after += n;
        largest = std::max(largest, n);
        ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
        // The held stream still takes its part of the 4001 bytes, so later streams can't add up to
        // the ring size unless some bytes were used twice.
        ASSERT_LT(bytes_after, kRing) << "space behind the held stream was reused";
    }
    EXPECT_GT(last_seq, held.seq + 5) << "the encoder went on";
    // Full means that less than two of the largest streams would still fit, or that the limit on
    // the number of streams is reached. With 1500 bytes held, 2000 after it and a largest stream
    // of 300, 1500 + 2000 + 600 = 4100 is above 4001.
    EXPECT_TRUE(bytes_after + copy.size() + 2 * largest > kRing ||
                last_seq - held.seq + 1 >= imp_host::stream_ring::kMaxStreams)
        << "the ring was not full: " << bytes_after << " bytes after the held stream";
    EXPECT_GT(imp_host_dropped_pictures(0), 0);
    EXPECT_EQ(stream_bytes(held), copy);

    // The held stream is the oldest, so its release also gives back the space of the streams
    // behind it that were released earlier.
    ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &held), 0);
    EXPECT_LT(IMP_Encoder_ReleaseStream(0, &held), 0) << "released twice";
    encoder_stream next{};
    ASSERT_TRUE(get_stream(0, next)) << "the encoder goes on once the space is back";
    EXPECT_GT(next.seq, last_seq);
    ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &next), 0);
    EXPECT_LT(IMP_Encoder_DestroyChn(0), 0) << "still registered";
}

TEST_F(platform_calls, StreamsWaitUnreadAndDropWhenNobodyReads)
{
    use_still_picture();
    set_env("TAMZU_PLATFORM_RING_SIZE", "20011");
    ASSERT_TRUE(build_h264({0, 0, 160, 120, 25, 300}));
    ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);
    IMPEncoderChnStat st{};
    // Waits for both signs of a full ring, unread streams and a dropped picture; the first alone
    // would also be true of a ring with room left.
    ASSERT_TRUE(wait_until(
        [&] {
            return IMP_Encoder_Query(0, &st) == 0 && st.leftStreamFrames >= 3 && imp_host_dropped_pictures(0) > 0;
        },
        20000));
    EXPECT_GT(st.curPacks, 0u);
    EXPECT_LE(st.leftStreamBytes, 20011u);
    // The oldest stream is still the IDR that started the channel.
    encoder_stream s{};
    // Number 0 at the front shows that a full ring drops the new pictures and keeps the ones
    // already waiting.
    ASSERT_EQ(IMP_Encoder_GetStream(0, &s, false), 0);
    EXPECT_TRUE(s.isIDR);
    EXPECT_EQ(s.seq, 0u);
    ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
}

TEST_F(platform_calls, DescriptorIsReadableWhileAStreamIsReady)
{
    ASSERT_TRUE(build_h264(kSmall));
    int fd = IMP_Encoder_GetFd(0);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    // With a time-out of 0, poll only looks at the present state, so this can't block.
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing encoded yet";
    ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // Stopping first freezes the number of waiting streams. Otherwise a new one could arrive
    // between the query and the last release and make the descriptor readable again.
    ASSERT_EQ(IMP_Encoder_StopRecvPic(0), 0);
    IMPEncoderChnStat st{};
    ASSERT_EQ(IMP_Encoder_Query(0, &st), 0);
    // The stream that made the descriptor readable still waits.
    ASSERT_GE(st.leftStreamFrames, 1u);
    for (uint32_t i = 0; i < st.leftStreamFrames; i++) {
        encoder_stream s{};
        ASSERT_EQ(IMP_Encoder_GetStream(0, &s, false), 0);
        ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
    }
    EXPECT_EQ(poll(&p, 1, 0), 0) << "every stream was taken";
}

TEST_F(platform_calls, JpegChannelGivesPicturesOfItsSize)
{
    ASSERT_TRUE(build_jpeg(320, 180));
    ASSERT_EQ(IMP_Encoder_StartRecvPic(7), 0);
    encoder_stream s{};
    ASSERT_TRUE(get_stream(7, s));
    EXPECT_EQ(s.pack_count, 1u);
    // Copied out before the release, because the encoder may overwrite the ring space afterwards.
    std::vector<uint8_t> jpeg = stream_bytes(s);
    ASSERT_EQ(IMP_Encoder_ReleaseStream(7, &s), 0);
    ASSERT_EQ(IMP_Encoder_StopRecvPic(7), 0);
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(decode_jpeg(jpeg, w, h, rgb));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
}

TEST_F(platform_calls, JpegPacksWrapInASmallOddRingAndStillDecode)
{
    use_still_picture();
    set_env("TAMZU_PLATFORM_RING_SIZE", "5003");
    ASSERT_TRUE(build_jpeg(160, 90));
    ASSERT_EQ(IMP_Encoder_StartRecvPic(7), 0);
    int wrapped = 0;
    // Reading goes on until two packs have wrapped, at most 100 pictures. Looking at pack 0 is
    // enough, since a JPEG stream has a single pack.
    for (int i = 0; i < 100 && wrapped < 2; i++) {
        encoder_stream s{};
        ASSERT_TRUE(get_stream(7, s));
        wrapped += pack_wraps(s, 0);
        std::vector<uint8_t> jpeg = stream_bytes(s);
        ASSERT_EQ(IMP_Encoder_ReleaseStream(7, &s), 0);
        int w = 0, h = 0;
        std::vector<uint8_t> rgb;
        // A wrapped picture decodes only if its two parts are joined in the right order and
        // length.
        ASSERT_TRUE(decode_jpeg(jpeg, w, h, rgb)) << "picture " << i;
        EXPECT_EQ(w, 160);
    }
    EXPECT_GE(wrapped, 2);
}

TEST_F(platform_calls, ExtensionChannelNeedsItsSource)
{
    ASSERT_TRUE(build_jpeg(160, 90));
    // Channel 3 itself stays enabled; just its source goes off.
    ASSERT_EQ(IMP_FrameSource_DisableChn(1), 0);
    ASSERT_EQ(IMP_Encoder_StartRecvPic(7), 0);
    EXPECT_LT(IMP_Encoder_PollingStream(7, 400), 0) << "channel 3 shows channel 1's pictures only";
    ASSERT_EQ(IMP_FrameSource_EnableChn(1), 0);
    // Switching the source on again is enough: neither channel 3 nor the encoder is started anew.
    EXPECT_EQ(IMP_Encoder_PollingStream(7, 5000), 0);
}

TEST_F(platform_calls, ChosenPictureShowsUpInTheJpegGrab)
{
    // Four coloured quarters, as PPM, PGM and JPEG files.
    const int w = 64, h = 36;
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    const uint8_t colours[4][3] = {{220, 30, 30}, {30, 200, 40}, {40, 40, 210}, {240, 240, 240}};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The index is row times two plus column: x 40, y 5 gives 0 * 2 + 1 = 1, the green
            // quarter at the top right.
            const uint8_t *c = colours[(y >= h / 2) * 2 + (x >= w / 2)];
            std::memcpy(&rgb[(static_cast<size_t>(y) * w + x) * 3], c, 3);
        }
    std::string ppm = "P6\n64 36\n255\n" + std::string(rgb.begin(), rgb.end());
    std::vector<uint8_t> grey(static_cast<size_t>(w) * h);
    // The grey file takes the green byte of each pixel, so its quarters are 30, 200, 40 and 240;
    // the comparison below uses want[1] for it.
    for (size_t i = 0; i < grey.size(); i++)
        grey[i] = rgb[i * 3 + 1];
    std::string pgm = "P5\n64 36\n255\n" + std::string(grey.begin(), grey.end());
    ASSERT_TRUE(write_file(dir_ + "/pic.ppm", ppm));
    ASSERT_TRUE(write_file(dir_ + "/pic.pgm", pgm));
    ASSERT_TRUE(write_jpeg(dir_ + "/pic.jpg", w, h, rgb, 95));

    struct picture_case {
        const char *file;
        bool colour;
    };
    for (const picture_case &c : {picture_case{"pic.ppm", true}, picture_case{"pic.pgm", false},
                                  picture_case{"pic.jpg", true}}) {
        set_env("TAMZU_FRAME_PICTURE", dir_ + "/" + c.file);
        // 64 x 36 grows to 320 x 180 by exactly 5 in both directions, so the picture fills the
        // frame without bands and the quarters stay quarters.
        ASSERT_TRUE(build_jpeg(320, 180)) << c.file;
        ASSERT_EQ(IMP_Encoder_StartRecvPic(7), 0);
        encoder_stream s{};
        ASSERT_TRUE(get_stream(7, s)) << c.file;
        std::vector<uint8_t> jpeg = stream_bytes(s);
        ASSERT_EQ(IMP_Encoder_ReleaseStream(7, &s), 0);
        int gw = 0, gh = 0;
        std::vector<uint8_t> got;
        ASSERT_TRUE(decode_jpeg(jpeg, gw, gh, got)) << c.file;
        ASSERT_EQ(gw, 320);
        ASSERT_EQ(gh, 180);
        // Compare away from the quarter borders, where scaling blurs.
        double diff = 0;
        int n = 0;
        for (int y = 10; y < gh; y += 20)
            for (int x = 10; x < gw; x += 20) {
                // The samples lie at x 10, 30 up to 310 and y 10, 30 up to 170. Dropped are x 150
                // and 170, each 10 away from the middle at 160, and y 90, which leaves 14 * 8 =
                // 112 points.
                if (std::abs(x - gw / 2) < 12 || std::abs(y - gh / 2) < 12)
                    continue;
                const uint8_t *want = colours[(y >= gh / 2) * 2 + (x >= gw / 2)];
                const uint8_t *px = &got[(static_cast<size_t>(y) * gw + x) * 3];
                for (int k = 0; k < 3; k++)
                    diff += std::abs(px[k] - (c.colour ? want[k] : want[1]));
                n += 3;
            }
        // The mean error per colour value may reach almost 12 of 255, which leaves room for JPEG
        // loss and colour conversion but not for a swapped quarter.
        EXPECT_LT(diff / n, 12.0) << c.file;
        // Takes the platform down so that the next file starts with a fresh bring-up.
        imp_host_reset();
    }
}

TEST_F(platform_calls, TraceRecordsTheBringUpInOrderWithItsArguments)
{
    std::string trace = dir_ + "/trace.txt";
    set_env("TAMZU_PLATFORM_TRACE", trace);
    ASSERT_EQ(daemon_bring_up(), "");
    // Read while the platform is still up, so each line has to be in the file by the time its call
    // returns.
    std::string text = read_file(trace);
    std::vector<std::string> names = trace_call_names(text);
    ASSERT_GE(names.size(), 10u);
    EXPECT_EQ(names[0], "IMP_OSD_SetPoolSize");
    EXPECT_EQ(names[1], "IMP_ISP_Open");
    EXPECT_EQ(names[4], "IMP_System_Init");
    EXPECT_EQ(names.back(), "IMP_FrameSource_EnableChn");
    // 524288 is the 0x80000 of the bring-up; the trace writes it in decimal.
    EXPECT_TRUE(contains(text, "IMP_OSD_SetPoolSize size=524288 -> 0\n"));
    EXPECT_TRUE(contains(text, "IMP_ISP_AddSensor name=gc2053 cbus_type=1 i2c.type=gc2053 i2c.addr=0x37"));
    EXPECT_TRUE(contains(text, "IMP_FrameSource_CreateChn chn=0 picWidth=640 picHeight=480 pixFmt=10 "
                               "crop=0,0,0,1280,720 scaler=1,640,480 outFrmRateNum=25 outFrmRateDen=1 nrVBs=2 "
                               "type=0 -> 0\n"));
    EXPECT_TRUE(contains(text, "IMP_Encoder_CreateChn chn=2 profile=0x42 rcMode=1 width=1280 height=720 "
                               "frmRateNum=20 frmRateDen=1 uGopLength=20 uMaxSameSenceCnt=2 iInitialQP=-1 "
                               "uTargetBitRate=2048 uMaxPictureSize=2730"));
    EXPECT_TRUE(contains(text, "uTargetBitRate=512 uMaxPictureSize=682"));
    EXPECT_TRUE(contains(text, "IMP_Encoder_CreateChn chn=7 profile=0x4000000 rcMode=0"));
    EXPECT_TRUE(contains(text, "IMP_Encoder_RegisterChn group=3 chn=7 -> 0\n"));
    EXPECT_TRUE(contains(text, "IMP_FrameSource_SetSource extChn=3 sourceChn=1 -> 0\n"));
    // A cell is written as device, group, output: frame source 1 goes to IVS group 0.
    EXPECT_TRUE(contains(text, "IMP_System_Bind src=0,1,0 dst=3,0,0 -> 0\n"));
    EXPECT_FALSE(contains(text, "IMP_FrameSource_EnableChn chn=3"));
    size_t enable2 = text.find("IMP_FrameSource_EnableChn chn=2");
    size_t enable0 = text.find("IMP_FrameSource_EnableChn chn=0");
    size_t bind = text.find("IMP_System_Bind src=0,2,0 dst=1,2,0");
    // These checks must come before the comparisons: npos is the largest size_t, so a missing
    // enable line would otherwise pass as coming after the bind.
    ASSERT_NE(enable2, std::string::npos);
    ASSERT_NE(enable0, std::string::npos);
    ASSERT_NE(bind, std::string::npos);
    EXPECT_LT(bind, enable2);
    EXPECT_LT(enable2, enable0);
}

TEST_F(platform_calls, RequestedFaultsFailTheirCalls)
{
    struct fault_case {
        // A comma-separated list of call names, with blanks around them allowed. A name may carry
        // ":" and a number, which limits the fault to that channel.
        const char *fail;        // TAMZU_PLATFORM_FAIL
        std::string first_failure; // of the bring-up
    };
    // Without a number the first use of the call fails: IMP_FrameSource_EnableChn stops at channel
    // 2, with ":1" only after 2 and 0 have passed. For IMP_System_Bind the number is that of the
    // source channel, so ":1" hits the bind to IVS.
    std::vector<fault_case> cases = {
        {"IMP_ISP_Open", "IMP_ISP_Open"},
        {"IMP_System_Init", "IMP_System_Init"},
        {"IMP_Encoder_CreateChn", "IMP_Encoder_CreateChn"},
        {"IMP_Encoder_CreateChn:7", "IMP_Encoder_CreateChn(7)"},
        {" IMP_IVS_CreateGroup , IMP_Encoder_CreateChn", "IMP_IVS_CreateGroup"},
        {"IMP_FrameSource_EnableChn", "IMP_FrameSource_EnableChn(2)"},
        {"IMP_FrameSource_EnableChn:1", "IMP_FrameSource_EnableChn(1)"},
        {"IMP_System_Bind:1", "IMP_System_Bind(ivs)"},
        {"IMP_Encoder_GetStream", ""}, // not part of the bring-up
    };
    for (const fault_case &c : cases) {
        // The distance from the start of the vector is the index of the case. A trace file for
        // each case keeps an injected line of an earlier case from being counted.
        std::string trace = dir_ + "/trace-" + std::to_string(&c - cases.data());
        set_env("TAMZU_PLATFORM_TRACE", trace);
        set_env("TAMZU_PLATFORM_FAIL", c.fail);
        EXPECT_EQ(daemon_bring_up(), c.first_failure) << c.fail;
        bool injected = contains(read_file(trace), "-> -1 (injected)");
        EXPECT_EQ(injected, !c.first_failure.empty()) << c.fail;
        imp_host_reset();
    }
}

TEST_F(platform_calls, InjectedStreamFaultsReachTheCaller)
{
    set_env("TAMZU_PLATFORM_FAIL", "IMP_Encoder_StartRecvPic:1,IMP_Encoder_PollingStream");
    ASSERT_TRUE(build_h264(kSmall));
    ASSERT_TRUE(build_h264({1, 1, 160, 120, 10, 200}));
    EXPECT_LT(IMP_Encoder_StartRecvPic(1), 0);
    EXPECT_EQ(IMP_Encoder_StartRecvPic(0), 0) << "only channel 1 fails";
    // This entry has no channel number, so it hits channel 0 as well, while the start of channel 0
    // went through.
    EXPECT_LT(IMP_Encoder_PollingStream(0, 5000), 0);
    encoder_stream s{};
    // The fault stays with the polling call: the encoder runs on, and a blocking get still
    // delivers its stream.
    EXPECT_EQ(IMP_Encoder_GetStream(0, &s, true), 0);
    EXPECT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
}

TEST_F(platform_calls, IvsChannelsRunTheAlgorithmsOnChannelOne)
{
    EXPECT_EQ(PersonDetGetVersion(), 0x10118);
    ASSERT_TRUE(system_init());
    IMPFSChnAttr attr = fs_attr(320, 180, 25, FS_PHY_CHANNEL);
    ASSERT_EQ(IMP_FrameSource_CreateChn(1, &attr), 0);
    ASSERT_EQ(IMP_IVS_CreateGroup(0), 0);
    IMPCell fs{DEV_ID_FS, 1, 0}, ivs{DEV_ID_IVS, 0, 0};
    ASSERT_EQ(IMP_System_Bind(&fs, &ivs), 0);
    ASSERT_EQ(IMP_FrameSource_EnableChn(1), 0);

    // The frame size given to both algorithms is that of channel 1, whose pictures they receive.
    persondet_param pd{};
    pd.frame_skip = 2;
    pd.frameWidth = 320;
    pd.frameHeight = 180;
    pd.score = 0.45f;
    scancode_param sc{};
    sc.width = 320;
    sc.height = 180;
    sc.types[0] = SCANCODE_TYPE_QRCODE;
    // Each init call returns an interface that the test hands back to the matching exit call at
    // the end, after the IVS channels using it are destroyed.
    IMPIVSInterface *person = PersonDetInterfaceInit(&pd);
    IMPIVSInterface *codes = ScanCodeInterfaceInit(&sc);
    ASSERT_NE(person, nullptr);
    ASSERT_NE(codes, nullptr);
    EXPECT_EQ(PersonDetInterfaceInit(nullptr), nullptr);

    ASSERT_EQ(IMP_IVS_CreateChn(0, person), 0);
    ASSERT_EQ(IMP_IVS_RegisterChn(0, 0), 0);
    ASSERT_EQ(IMP_IVS_CreateChn(1, codes), 0);
    ASSERT_EQ(IMP_IVS_RegisterChn(0, 1), 0);
    EXPECT_LT(IMP_IVS_RegisterChn(0, 1), 0) << "already in a group";
    EXPECT_LT(IMP_IVS_DestroyGroup(0), 0) << "still has channels";
    EXPECT_LT(IMP_IVS_PollingResult(0, 0), 0) << "not receiving yet";
    ASSERT_EQ(IMP_IVS_StartRecvPic(0), 0);
    ASSERT_EQ(IMP_IVS_StartRecvPic(1), 0);

    ASSERT_EQ(IMP_IVS_PollingResult(0, -1), 0);
    void *r = nullptr;
    ASSERT_EQ(IMP_IVS_GetResult(0, &r), 0);
    // The result pointer has no type of its own; which struct it points to depends on the
    // algorithm of the channel.
    EXPECT_EQ(static_cast<persondet_param_output_t *>(r)->count, 0);
    EXPECT_EQ(IMP_IVS_ReleaseResult(0, r), 0);
    // A result can be given back once; a second release has to be refused, as with encoder
    // streams.
    EXPECT_LT(IMP_IVS_ReleaseResult(0, r), 0);

    ASSERT_EQ(IMP_IVS_PollingResult(1, 5000), 0);
    ASSERT_EQ(IMP_IVS_GetResult(1, &r), 0);
    EXPECT_EQ(static_cast<scancode_result *>(r)->count, 0);
    EXPECT_EQ(IMP_IVS_ReleaseResult(1, r), 0);

    persondet_param got{};
    ASSERT_EQ(IMP_IVS_GetParam(0, &got), 0);
    // Compares the struct as bytes, so the fields left at zero have to come back unchanged too.
    EXPECT_EQ(std::memcmp(&got, &pd, sizeof pd), 0);
    got.sense = 2;
    got.is_update = 1;
    ASSERT_EQ(IMP_IVS_SetParam(0, &got), 0);
    persondet_param again{};
    ASSERT_EQ(IMP_IVS_GetParam(0, &again), 0);
    EXPECT_EQ(again.sense, 2);

    // Stop, unregister, destroy is the working order; destroying a channel that is still in its
    // group has to fail without harming the steps after it.
    for (int chn : {0, 1}) {
        EXPECT_EQ(IMP_IVS_StopRecvPic(chn), 0);
        EXPECT_EQ(IMP_IVS_StopRecvPic(chn), 0) << "stopping twice succeeds";
        EXPECT_LT(IMP_IVS_DestroyChn(chn), 0) << "still registered";
        EXPECT_EQ(IMP_IVS_UnRegisterChn(chn), 0);
        EXPECT_EQ(IMP_IVS_DestroyChn(chn), 0);
    }
    PersonDetInterfaceExit(person);
    ScanCodeInterfaceExit(codes);
}

TEST_F(platform_calls, TearDownInReverseOrderSucceeds)
{
    ASSERT_TRUE(build_h264(kSmall));
    ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);
    encoder_stream s{};
    ASSERT_TRUE(get_stream(0, s));
    ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
    ASSERT_EQ(IMP_Encoder_StopRecvPic(0), 0);
    IMPCell fs{DEV_ID_FS, 0, 0}, enc{DEV_ID_ENC, 0, 0};
    // The refused calls in this test must change nothing, because the same objects are taken down
    // properly a few lines later.
    EXPECT_LT(IMP_FrameSource_DestroyChn(0), 0) << "still enabled";
    EXPECT_EQ(IMP_FrameSource_DisableChn(0), 0);
    EXPECT_LT(IMP_Encoder_DestroyGroup(0), 0) << "still has a channel";
    EXPECT_LT(IMP_Encoder_RegisterChn(0, 0), 0) << "already in a group";
    EXPECT_EQ(IMP_System_UnBind(&fs, &enc), 0);
    EXPECT_LT(IMP_System_UnBind(&fs, &enc), 0);
    // From here the objects go in order of dependence: the channel leaves its group, then channel,
    // group and frame source are destroyed, and the system exits last.
    EXPECT_EQ(IMP_Encoder_UnRegisterChn(0), 0);
    EXPECT_EQ(IMP_Encoder_DestroyChn(0), 0);
    EXPECT_EQ(IMP_Encoder_DestroyGroup(0), 0);
    EXPECT_EQ(IMP_FrameSource_DestroyChn(0), 0);
    EXPECT_EQ(IMP_System_Exit(), 0);
}

TEST_F(platform_calls, GetFrameHandsOutPicturesOfTheChannel)
{
    ASSERT_TRUE(system_init());
    IMPFSChnAttr attr = fs_attr(64, 48, 25, FS_PHY_CHANNEL);
    ASSERT_EQ(IMP_FrameSource_CreateChn(0, &attr), 0);
    ASSERT_EQ(IMP_FrameSource_EnableChn(0), 0);
    IMPFrameInfo *f = nullptr;
    // At depth 0 the channel keeps no pictures for callers, although it is enabled.
    EXPECT_LT(IMP_FrameSource_GetFrame(0, &f), 0) << "frame depth 0";
    ASSERT_EQ(IMP_FrameSource_SetFrameDepth(0, 2), 0);
    ASSERT_EQ(IMP_FrameSource_GetFrame(0, &f), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width, 64u);
    EXPECT_EQ(f->height, 48u);
    // NV12 takes one and a half bytes per pixel: 64 * 48 * 3 / 2 = 4608.
    EXPECT_EQ(f->size, 64u * 48u * 3u / 2u);
    EXPECT_NE(f->virAddr, 0u);
    EXPECT_EQ(IMP_FrameSource_ReleaseFrame(0, f), 0);
    EXPECT_LT(IMP_FrameSource_ReleaseFrame(0, f), 0);
}

TEST(imp_log, PrintsTheMessageAsItStandsFromLevelThree)
{
    testing::internal::CaptureStdout();
    // The message has no line end and none may be added, so the "OK" of the next call has to
    // continue on the same line.
    imp_log_write(IMP_LOG_LEVEL_ERROR, imp_log_options, IMP_LOG_OUT_STDOUT, "Sample-Common", "file", 1, "func",
                  "Open Snap file %s ", "/tmp/x.jpg");
    imp_log_write(IMP_LOG_LEVEL_INFO, 0, IMP_LOG_OUT_STDOUT, "Sample-Common", "file", 2, "func", "OK\n");
    // Level 2 lies below the threshold, so nothing of this message may appear in the captured
    // text.
    imp_log_write(2, 0, IMP_LOG_OUT_STDOUT, "Sample-Common", "file", 3, "func", "dropped\n");
    // The two options put "[tag] func: " in front of the message; file name and line number were
    // not asked for and stay out.
    imp_log_write(IMP_LOG_LEVEL_ERROR, IMP_LOG_OPTION_TAG | IMP_LOG_OPTION_FUNC, IMP_LOG_OUT_STDOUT, "tag", "file", 4,
                  "func", "n=%d\n", 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open Snap file /tmp/x.jpg OK\n[tag] func: n=5\n");
}
