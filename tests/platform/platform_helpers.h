// Helpers of the platform tests: a fixture that gives every test a fresh
// platform and a scratch folder, pipeline builders and stream readers.
#pragma once

#include "platform/imp.h"
#include "platform/imp_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform_test {

// One pack's bytes, put together when the pack wraps at the ring's end.
std::vector<uint8_t> pack_bytes(const encoder_stream &s, uint32_t i);
// All packs of a stream, in order.
std::vector<uint8_t> stream_bytes(const encoder_stream &s);
bool pack_wraps(const encoder_stream &s, uint32_t i);
// NAL unit types of the packs (the byte after the start code).
std::vector<int> nal_types(const encoder_stream &s);

struct h264_chn {
    int fs_chn;
    int enc_chn;
    int width;
    int height;
    int fps;
    uint32_t kbps;
};

// The board's sensor as the video port describes it: gc2053 on I2C at 0x37.
IMPSensorInfo board_sensor();
// Opens the ISP, adds and enables the board's sensor and initialises the
// system, as the video port does; false when a step fails.
bool system_init();

// The system, then frame source, group, encoder channel, binding and enabled
// source for one H.264 channel; the group number is the frame-source
// channel's. true when every call succeeded.
bool build_h264(const h264_chn &c);
// Frame-source channel 1 at w x h, extension channel 3 from it, JPEG
// encoder channel 7 in group 3; both sources enabled.
bool build_jpeg(int width, int height);
IMPFSChnAttr fs_attr(int width, int height, int fps, int type);

// Takes one stream, waiting up to a few seconds; false when none came.
bool get_stream(int chn, encoder_stream &s);

// A channel has stalled once it has dropped this many pictures, a second's
// worth, with no stream ready since: an encoder that falls behind on a busy
// machine drops a picture now and then, never that many in a row while its
// ring can still take streams.
constexpr int64_t kStallDrops = 25;
// How long a test waits for a channel to stall before it gives up.
constexpr long long kStallWaitMs = 60000;
// True when encoder channel chn has nothing ready and has dropped at least
// kStallDrops pictures more than dropped_before.
bool channel_stalled(int chn, int64_t dropped_before);

// Decodes a JPEG in memory to RGB; false when it is not one.
bool decode_jpeg(const std::vector<uint8_t> &jpeg, int &width, int &height, std::vector<uint8_t> &rgb);
// Encodes RGB as a JPEG file.
bool write_jpeg(const std::string &path, int width, int height, const std::vector<uint8_t> &rgb, int quality);

class platform_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Sets an environment variable for this test and reloads the platform.
    void set_env(const char *name, const std::string &value);
    // Shows the camera a still picture, two grey halves, instead of the detailed moving
    // scene, so that pictures stay small enough for tiny rings.
    void use_still_picture();
    std::string dir_;

private:
    std::vector<std::string> env_names_;
};

} // namespace platform_test
