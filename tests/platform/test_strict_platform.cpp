// The stand-in is as strict as the chip: rings sized like real ones, a few
// streams held at most, released memory scribbled over, IDR pictures only
// where an encoder makes them, extension channels fed by their source, and
// calls out of order, in the wrong state or with the wrong sensor refused.
#include "platform_helpers.h"

#include "platform/platform_state.h"
#include "platform/stream_ring.h"
#include "support/proc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace platform_test;

namespace {

class strict_platform : public platform_fixture {};

// The restart test relies on the GOP length of this channel, so changing these numbers can change
// which pictures are IDR.
constexpr h264_chn kStrictSmall = {0, 0, 160, 120, 10, 200};

// Where a pack lay in the ring. It is copied out before the release, so that the later check needs
// nothing from the released stream.
struct pack_span {
    uint32_t offset;
    uint32_t length;
};

} // namespace

TEST_F(strict_platform, RingIsSizedByBitRateAndPictureSize)
{
    // The size is kbps * 128 + width * height / 4, rounded up to 4096 and kept between 131072 and
    // 2097152. For 640x480 at 512: 65536 + 76800 = 142336, which rounds up to 35 * 4096 = 143360.
    // The 160x120 row comes to only 30400 and is raised to the minimum; the last row comes to
    // 2105600 and is cut to the maximum.
    const struct {
        h264_chn chn;
        uint32_t ring;
    } rows[] = {
        {{2, 2, 1280, 720, 25, 2048}, 495616}, // 2048 * 128 + 1280 * 720 / 4, in 4 KiB
        {{0, 0, 640, 480, 25, 512}, 143360},
        {{1, 1, 160, 120, 10, 200}, 131072},   // the smallest ring
        {{3, 3, 640, 360, 25, 8000}, 1085440},
        {{4, 4, 640, 360, 25, 16000}, 2097152}, // the largest
    };
    ASSERT_TRUE(system_init());
    for (const auto &r : rows) {
        ASSERT_TRUE(build_h264(r.chn)) << r.chn.width;
        ASSERT_EQ(IMP_Encoder_StartRecvPic(r.chn.enc_chn), 0);
        // The ring size is read from a stream, so each channel has to encode a picture before it
        // can be checked.
        encoder_stream s{};
        ASSERT_TRUE(get_stream(r.chn.enc_chn, s));
        EXPECT_EQ(s.ring_size, r.ring) << r.chn.width << "x" << r.chn.height << " at " << r.chn.kbps;
        ASSERT_EQ(IMP_Encoder_ReleaseStream(r.chn.enc_chn, &s), 0);
        ASSERT_EQ(IMP_Encoder_StopRecvPic(r.chn.enc_chn), 0);
    }
}

// A reader that forgets its releases gets a few more streams, then nothing:
// the encoder drops pictures instead of filling a large ring.
TEST_F(strict_platform, UnreleasedStreamsStallTheChannelWithinAFewPictures)
{
    ASSERT_TRUE(build_h264({0, 0, 320, 180, 25, 512}));
    ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);
    std::vector<encoder_stream> held;
    int64_t dropped = imp_host_dropped_pictures(0);
    // A channel that neither delivers nor counts as stalled would loop here for ever; the deadline
    // turns that into a failure. The bound of 40 streams does the same for a channel that never
    // stalls.
    const long long give_up = mono_ms() + kStallWaitMs;
    while (held.size() < 40) {
        // One empty poll is not yet proof of a stall, as the next picture may just be late. Only
        // channel_stalled ends the loop.
        if (IMP_Encoder_PollingStream(0, 100) != 0) {
            if (channel_stalled(0, dropped))
                break;
            ASSERT_LT(mono_ms(), give_up) << "the channel neither stalled nor went on";
            continue;
        }
        encoder_stream s{};
        ASSERT_EQ(IMP_Encoder_GetStream(0, &s, false), 0);
        // Refreshed after each stream, so that channel_stalled gets the drop count as it stood at
        // the last stream taken and not at the start.
        dropped = imp_host_dropped_pictures(0);
        held.push_back(s);
    }
    EXPECT_LT(held.size(), 12u) << "the channel went on without releases";
    // The exact number is left open: from kMaxTaken up to 11 streams may be held when the channel
    // stalls.
    EXPECT_GE(held.size(), imp_host::stream_ring::kMaxTaken);
    EXPECT_GT(imp_host_dropped_pictures(0), 0);
    for (encoder_stream &s : held)
        ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
    encoder_stream s{};
    ASSERT_TRUE(get_stream(0, s)) << "pictures come again once the streams are back";
    ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
}

TEST_F(strict_platform, ReleasedStreamBytesAreScribbledOver)
{
    ASSERT_TRUE(build_h264(kStrictSmall));
    ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);
    encoder_stream s{};
    ASSERT_TRUE(get_stream(0, s));
    std::vector<pack_span> spans;
    for (uint32_t i = 0; i < s.pack_count; i++)
        spans.push_back({s.packs[i].offset, s.packs[i].length});
    // Base and size are kept because the ring is read after s has been given back.
    const uint8_t *ring = reinterpret_cast<const uint8_t *>(s.ring_base);
    const uint32_t ring_size = s.ring_size;
    ASSERT_FALSE(spans.empty()) << "a stream without packs";
    // An Annex B start code is 0, 0, 0, 1, so its fourth byte is 1. This shows that picture data
    // was there before the release; otherwise finding scribble afterwards would prove little.
    ASSERT_EQ(ring[spans[0].offset + 3], 1) << "a start code before the release";
    ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
    // Reception stops before the bytes are counted, so that no new picture is written while they
    // are read.
    ASSERT_EQ(IMP_Encoder_StopRecvPic(0), 0);
    size_t scribbled = 0, total = 0;
    // The modulo follows a pack over the end of the ring. In a ring of 131072, a pack of 200 bytes
    // at offset 131000 has 72 bytes at the end and 128 at the start.
    for (const pack_span &p : spans)
        for (uint32_t k = 0; k < p.length; k++, total++)
            scribbled += ring[(p.offset + k) % ring_size] == imp_host::stream_ring::kScribble;
    ASSERT_GT(total, 0u) << "packs without bytes";
    EXPECT_EQ(scribbled, total) << "a reader after the release would still see the picture";
}

TEST_F(strict_platform, ReleasedFrameBytesAreScribbledOver)
{
    ASSERT_TRUE(system_init());
    IMPFSChnAttr attr = fs_attr(64, 48, 25, FS_PHY_CHANNEL);
    ASSERT_EQ(IMP_FrameSource_CreateChn(0, &attr), 0);
    ASSERT_EQ(IMP_FrameSource_SetFrameDepth(0, 2), 0);
    ASSERT_EQ(IMP_FrameSource_EnableChn(0), 0);
    IMPFrameInfo *f = nullptr;
    ASSERT_EQ(IMP_FrameSource_GetFrame(0, &f), 0);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(f->virAddr);
    // Pointer and size are copied out while the frame is still held, since f must not be used
    // after its release.
    const uint32_t size = f->size;
    // Twelve bits a pixel: 3072 bytes of luma and 1536 of chroma, 4608 in all. The scribble must
    // cover both.
    ASSERT_EQ(size, 64u * 48u * 3u / 2u) << "the picture's bytes";
    ASSERT_EQ(IMP_FrameSource_ReleaseFrame(0, f), 0);
    ASSERT_EQ(IMP_FrameSource_DisableChn(0), 0);
    size_t scribbled = 0;
    for (uint32_t i = 0; i < size; i++)
        scribbled += bytes[i] == imp_host::kFrameScribble;
    EXPECT_EQ(scribbled, size);
}

// Only the first picture, the GOP boundary and a flush make an IDR; a
// channel started again goes on with its GOP.
TEST_F(strict_platform, RestartingReceptionMakesNoIdrButAFlushDoes)
{
    ASSERT_TRUE(build_h264(kStrictSmall)); // GOP of 10 pictures
    ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);
    encoder_stream s{};
    ASSERT_TRUE(get_stream(0, s));
    EXPECT_TRUE(s.isIDR) << "the channel's first picture";
    ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
    // The first picture and these three rounds need at least four pictures of the GOP. With a much
    // shorter GOP its boundary would fall in here and make an IDR that has nothing to do with the
    // restart.
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(IMP_Encoder_StopRecvPic(0), 0);
        ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);
        ASSERT_TRUE(get_stream(0, s));
        EXPECT_FALSE(s.isIDR) << "a restart alone made an IDR, round " << round;
        ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
    }
    ASSERT_EQ(IMP_Encoder_StopRecvPic(0), 0);
    // The flush comes between stop and start, so the request has to outlive the restart. The
    // rounds above have shown that the restart is not what makes the IDR.
    ASSERT_EQ(IMP_Encoder_FlushStream(0), 0);
    ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);
    ASSERT_TRUE(get_stream(0, s));
    EXPECT_TRUE(s.isIDR) << "a flush made while stopped holds for the next picture";
    ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
}

TEST_F(strict_platform, ExtensionChannelNeedsASourceToBeEnabled)
{
    ASSERT_TRUE(system_init());
    IMPFSChnAttr phy = fs_attr(320, 180, 10, FS_PHY_CHANNEL), ext = fs_attr(160, 90, 25, FS_EXT_CHANNEL);
    ASSERT_EQ(IMP_FrameSource_CreateChn(0, &phy), 0);
    ASSERT_EQ(IMP_FrameSource_CreateChn(3, &ext), 0);
    // The refusals come before the valid SetSource. If one of the bad sources were accepted, the
    // channel would be tied to a source that cannot feed it.
    EXPECT_LT(IMP_FrameSource_EnableChn(3), 0) << "no source yet";
    EXPECT_LT(IMP_FrameSource_SetSource(3, 3), 0) << "itself";
    EXPECT_LT(IMP_FrameSource_SetSource(3, 1), 0) << "a channel never created";
    EXPECT_LT(IMP_FrameSource_SetSource(0, 3), 0) << "a physical channel has no source";
    ASSERT_EQ(IMP_FrameSource_SetSource(3, 0), 0);
    // Channel 0 is created but not enabled at this point: an extension channel needs a source that
    // is set, not one that is running.
    EXPECT_EQ(IMP_FrameSource_EnableChn(3), 0);
}

// The extension channel shows its source's pictures, scaled, at the
// source's pace: 10 pictures a second here although it asks for 25. (That
// it gets nothing while its source is off: ExtensionChannelNeedsItsSource.)
TEST_F(strict_platform, ExtensionChannelTakesItsSourcesPicturesScaled)
{
    use_still_picture(); // left half dark, right half bright
    // Stretching fills the whole picture, so the edge between dark and bright lies at half the
    // width, column 80 of 160.
    set_env("TAMZU_FRAME_PICTURE_MODE", "stretch");
    ASSERT_TRUE(system_init());
    IMPFSChnAttr phy = fs_attr(320, 180, 10, FS_PHY_CHANNEL), other = fs_attr(320, 180, 25, FS_PHY_CHANNEL),
                 ext = fs_attr(160, 90, 25, FS_EXT_CHANNEL);
    ASSERT_EQ(IMP_FrameSource_CreateChn(0, &phy), 0);
    ASSERT_EQ(IMP_FrameSource_CreateChn(1, &other), 0);
    ASSERT_EQ(IMP_FrameSource_CreateChn(3, &ext), 0);
    ASSERT_EQ(IMP_FrameSource_SetSource(3, 0), 0);
    ASSERT_EQ(IMP_FrameSource_SetFrameDepth(3, 4), 0);
    // Channel 1 runs at 25 pictures a second as a decoy. If channel 3 took its pictures from
    // there, the average gap below would come out near 40 ms.
    ASSERT_EQ(IMP_FrameSource_EnableChn(1), 0);
    ASSERT_EQ(IMP_FrameSource_EnableChn(3), 0);
    IMPFrameInfo *f = nullptr;
    ASSERT_EQ(IMP_FrameSource_EnableChn(0), 0);
    // 21 pictures give 20 gaps, enough to spread the delay of a single late picture.
    const int kFrames = 21;
    int64_t first = 0, last = 0;
    for (int i = 0; i < kFrames; i++) {
        ASSERT_EQ(IMP_FrameSource_GetFrame(3, &f), 0) << i;
        EXPECT_EQ(f->width, 160u);
        EXPECT_EQ(f->height, 90u);
        const uint8_t *y = reinterpret_cast<const uint8_t *>(f->virAddr);
        // Row 45 is the middle of 90 rows. Columns 20 and 140 lie well inside the two halves, away
        // from the edge that scaling may blur; the tolerance of 8 allows for small changes in
        // brightness.
        EXPECT_NEAR(y[45 * 160 + 20], 60, 8) << "left half";
        EXPECT_NEAR(y[45 * 160 + 140], 180, 8) << "right half";
        (i == 0 ? first : last) = f->timeStamp;
        ASSERT_EQ(IMP_FrameSource_ReleaseFrame(3, f), 0);
    }
    // On average a picture every 100 ms. The source keeps its schedule: a
    // late picture shortens only the gap after it, so over 20 gaps a late
    // first one costs the average at most 5 ms; a channel at its own 25 per
    // second would average 40 ms.
    EXPECT_GE((last - first) / (kFrames - 1), 85000) << "pictures of the 10-per-second source";
}

TEST_F(strict_platform, EnablingAnEnabledOrDisablingADisabledChannelFails)
{
    ASSERT_TRUE(system_init());
    IMPFSChnAttr attr = fs_attr(64, 48, 25, FS_PHY_CHANNEL);
    ASSERT_EQ(IMP_FrameSource_CreateChn(0, &attr), 0);
    EXPECT_LT(IMP_FrameSource_DisableChn(0), 0) << "never enabled";
    EXPECT_EQ(IMP_FrameSource_EnableChn(0), 0);
    EXPECT_LT(IMP_FrameSource_EnableChn(0), 0) << "enabled twice";
    // This success also shows that the refused second enable left the channel enabled.
    EXPECT_EQ(IMP_FrameSource_DisableChn(0), 0);
    EXPECT_LT(IMP_FrameSource_DisableChn(0), 0) << "disabled twice";
    EXPECT_EQ(IMP_FrameSource_EnableChn(0), 0) << "enabled again";
    EXPECT_EQ(IMP_FrameSource_DisableChn(0), 0);
}

TEST_F(strict_platform, SystemInitNeedsTheBoardsSensorAddedAndEnabled)
{
    // Each row spoils one field of an otherwise correct sensor, so a refusal can be put down to
    // that field alone.
    const struct {
        const char *what;
        std::function<void(IMPSensorInfo &)> change;
    } wrong[] = {
        {"another sensor", [](IMPSensorInfo &s) { std::strcpy(s.name, "gc2063"); }},
        {"another I2C device type", [](IMPSensorInfo &s) { std::strcpy(s.i2c.type, "imx307"); }},
        {"another I2C address", [](IMPSensorInfo &s) { s.i2c.addr = 0x36; }},
        {"another I2C adapter", [](IMPSensorInfo &s) { s.i2c.i2c_adapter_id = 1; }},
        {"SPI instead of I2C", [](IMPSensorInfo &s) { s.cbus_type = IMP_SENSOR_CBUS_SPI; }},
        {"no name", [](IMPSensorInfo &s) { s.name[0] = '\0'; }},
    };
    ASSERT_EQ(IMP_ISP_Open(), 0);
    EXPECT_LT(IMP_ISP_Open(), 0) << "opened twice";
    for (const auto &w : wrong) {
        // A fresh copy for each row, or the changes would add up and hide a field that is not
        // checked.
        IMPSensorInfo sensor = board_sensor();
        w.change(sensor);
        EXPECT_LT(IMP_ISP_AddSensor(&sensor), 0) << w.what;
    }
    // Fails although six sensors were offered: a refused one must not count as added.
    EXPECT_LT(IMP_System_Init(), 0) << "no sensor";
    IMPSensorInfo sensor = board_sensor();
    ASSERT_EQ(IMP_ISP_AddSensor(&sensor), 0);
    // Adding is not enough. The order that works is open, add, enable, then IMP_System_Init.
    EXPECT_LT(IMP_System_Init(), 0) << "sensor not enabled";
    ASSERT_EQ(IMP_ISP_EnableSensor(), 0);
    EXPECT_EQ(IMP_System_Init(), 0);
    EXPECT_LT(IMP_System_Init(), 0) << "initialised twice";
}

// The encoder makes the profile it is given, or refuses it.
TEST_F(strict_platform, EncoderHonoursItsProfileOrRefusesIt)
{
    const struct {
        uint32_t profile;
        int profile_idc; // first byte of the SPS after its header; -1: refused
    } rows[] = {
        {IMP_ENC_PROFILE_AVC_BASELINE, 66},
        {IMP_ENC_PROFILE_AVC_MAIN, 77},
        {IMP_ENC_PROFILE_AVC_HIGH, 100},
        {88, -1},
        {IMP_ENC_PROFILE_HEVC_MAIN, -1},
    };
    ASSERT_TRUE(system_init());
    IMPFSChnAttr fs = fs_attr(160, 120, 10, FS_PHY_CHANNEL);
    ASSERT_EQ(IMP_FrameSource_CreateChn(0, &fs), 0);
    ASSERT_EQ(IMP_Encoder_CreateGroup(0), 0);
    IMPCell src{DEV_ID_FS, 0, 0}, dst{DEV_ID_ENC, 0, 0};
    ASSERT_EQ(IMP_System_Bind(&src, &dst), 0);
    ASSERT_EQ(IMP_FrameSource_EnableChn(0), 0);
    // The source and its binding stay up for the whole table; only encoder channel 0 is made and
    // destroyed in each row.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.profile);
        IMPEncoderChnAttr attr{};
        // Filling in the defaults succeeds even for the profiles that are refused. The refusal
        // comes from IMP_Encoder_CreateChn.
        ASSERT_EQ(IMP_Encoder_SetDefaultParam(&attr, r.profile, IMP_ENC_RC_MODE_CBR, 160, 120, 10, 1, 10, 2, -1, 200),
                  0);
        if (r.profile_idc < 0) {
            EXPECT_LT(IMP_Encoder_CreateChn(0, &attr), 0);
            // Nothing was created, so there is nothing to tear down before the next row.
            continue;
        }
        ASSERT_EQ(IMP_Encoder_CreateChn(0, &attr), 0);
        ASSERT_EQ(IMP_Encoder_RegisterChn(0, 0), 0);
        ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);
        encoder_stream s{};
        ASSERT_TRUE(get_stream(0, s));
        std::vector<uint8_t> sps = pack_bytes(s, 0);
        ASSERT_GT(sps.size(), 5u);
        // Bytes 0 to 3 are the start code and byte 4 is the NAL header, whose low five bits give
        // the type: 0x67 & 0x1f = 7, an SPS. Byte 5 is then profile_idc.
        EXPECT_EQ(sps[4] & 0x1f, 7);
        EXPECT_EQ(sps[5], r.profile_idc);
        ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
        ASSERT_EQ(IMP_Encoder_StopRecvPic(0), 0);
        // Channel 0 has to be stopped, unregistered and destroyed here, because the next row
        // creates it again.
        ASSERT_EQ(IMP_Encoder_UnRegisterChn(0), 0);
        ASSERT_EQ(IMP_Encoder_DestroyChn(0), 0);
    }
}
