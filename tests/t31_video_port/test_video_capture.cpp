// Stream and frame writing against the platform stand-in: save_stream with
// a small ring whose packs wrap, and the raw-frame writer of the capture
// test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/imp_host.h"
#include "support/proc.h"
#include "video_test_util.h"

namespace {

class video_capture : public video_platform_test {
protected:
    // Brings the video up, then runs get_frame on the IVS row in the test's
    // directory; ret gets its result and out what it printed.
    void run_get_frame(void** ret, std::string* out)
    {
        {
            stdout_capture cap;
            ASSERT_EQ(0, _t31_video_init(2, 1, 25, 15, 2048, 512));
        }
        char old_cwd[4096];
        ASSERT_NE(nullptr, getcwd(old_cwd, sizeof(old_cwd)));
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
        stdout_capture cap;
        *ret = get_frame((void*)(intptr_t)VIDEO_IVS_ROW);
        *out = cap.stop();
        ASSERT_EQ(0, chdir(old_cwd));
    }
};

// The main stream at 352 x 288 through an odd ring of 6007 bytes: packs
// wrap often, and the file still holds every pack whole, in order, each
// behind its start code, and decodes as H.264.
TEST_F(video_capture, save_stream_unwraps_packs_of_a_small_ring_in_order)
{
    const uint32_t ring_size = 6007;
    const int streams = 60;
    set_ring_size(ring_size);
    {
        stdout_capture cap;
        ASSERT_EQ(0, _t31_video_init(4, 4, 25, 15, 1024, 256));
    }
    std::string path = dir_.file("main.h264");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, IMP_Encoder_StartRecvPic(2));

    std::vector<std::pair<size_t, uint32_t>> packs;  // file offset, length
    size_t written = 0;
    int wrapped = 0;
    uint32_t largest = 0;
    for (int i = 0; i < streams; i++) {
        ASSERT_GE(IMP_Encoder_PollingStream(2, 5000), 0) << "stream " << i;
        encoder_stream stream{};
        ASSERT_EQ(0, IMP_Encoder_GetStream(2, &stream, true));
        EXPECT_EQ(ring_size, stream.ring_size);
        uint32_t stream_bytes = 0;
        for (uint32_t k = 0; k < stream.pack_count; k++) {
            const encoder_pack& p = stream.packs[k];
            if (p.length == 0)
                continue;
            if (stream.ring_size - p.offset < p.length)
                wrapped++;
            stream_bytes += p.length;
            packs.push_back({written, p.length});
            written += p.length;
        }
        largest = std::max(largest, stream_bytes);
        EXPECT_EQ(0, save_stream(fd, &stream));
        EXPECT_EQ(0, IMP_Encoder_ReleaseStream(2, &stream));
    }
    IMP_Encoder_StopRecvPic(2);
    close(fd);

    EXPECT_GT(wrapped, 0) << "no pack wrapped in " << written << " bytes";
    std::string data = read_file(path);
    ASSERT_EQ(written, data.size());
    const std::string start_code("\0\0\0\1", 4);
    for (const auto& p : packs) {
        ASSERT_GE(p.second, 5u);
        EXPECT_EQ(start_code, data.substr(p.first, 4)) << "pack at " << p.first;
        // No further start code inside the pack: it was not cut or merged.
        EXPECT_EQ(std::string::npos, data.substr(p.first + 4, p.second - 4).find(start_code))
            << "pack at " << p.first;
    }
    if (have_ffprobe()) {
        EXPECT_EQ("h264,352,288," + std::to_string(streams), ffprobe_video(path, "h264"))
            << "largest stream " << largest << ", pictures dropped " << imp_host_dropped_pictures(2);
    }
}

// get_frame on the 1280 x 720 NV12 channel 1 writes one frame into
// frame1280x720.nv12 in the working directory.
TEST_F(video_capture, get_frame_writes_one_nv12_frame)
{
    void* ret = nullptr;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(run_get_frame(&ret, &out));
    EXPECT_EQ(nullptr, ret) << out;

    std::string frame = read_file(dir_.file("frame1280x720.nv12"));
    ASSERT_EQ((size_t)1280 * 720 * 3 / 2, frame.size());
    // A picture, not a blank buffer: the luma plane holds more than one value.
    EXPECT_NE(std::string::npos, frame.substr(0, 1280 * 720).find_first_not_of(frame[0]));
    EXPECT_EQ("IMP_FrameSource_SetFrameDepth chn=1 depth=6 -> 0", calls("IMP_FrameSource_SetFrameDepth").at(1));
    EXPECT_EQ(100u, calls("IMP_FrameSource_GetFrame").size());
    EXPECT_EQ(100u, calls("IMP_FrameSource_ReleaseFrame").size());
    EXPECT_EQ("IMP_FrameSource_SetFrameDepth chn=1 depth=0 -> 0", calls("IMP_FrameSource_SetFrameDepth").back());
}

TEST_F(video_capture, get_frame_failure_gives_the_frame_back_and_fails)
{
    set_faults("IMP_FrameSource_GetFrame:1");
    void* ret = nullptr;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(run_get_frame(&ret, &out));
    EXPECT_EQ((void*)(intptr_t)-1, ret);
    EXPECT_NE(std::string::npos, out.find("IMP_FrameSource_GetFrame(1) i=0 failed\n")) << out;
}

}  // namespace
