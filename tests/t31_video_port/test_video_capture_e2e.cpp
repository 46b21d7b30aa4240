// The capture test in the sandbox, where VIDEO_OUT_DIR can be written: the
// t31_video_capture program, the select-driven writer and the JPEG writer.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/imp_host.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "video_test_util.h"

namespace {

class video_capture_e2e : public video_platform_test {
protected:
    void SetUp() override
    {
        video_platform_test::SetUp();
        ASSERT_TRUE(in_sandbox());
        ASSERT_EQ(0, sh("rm -rf " VIDEO_OUT_DIR " && mkdir -p " VIDEO_OUT_DIR));
    }
};

// With the table as it stands, the program writes the main stream of
// channel 2; the rows without an encoder report the platform's refusal.
TEST_F(video_capture_e2e, program_writes_the_main_stream_and_tears_down)
{
    std::string out, err;
    proc_options opt;
    opt.env.push_back("TAMZU_PLATFORM_TRACE=" + dir_.file("prog_trace.txt"));
    ASSERT_EQ(0, run_process({T31_VIDEO_CAPTURE_BIN}, &out, &err, opt, 120000)) << out << err;

    for (int chn : {0, 1, 3})
        EXPECT_NE(std::string::npos, out.find("IMP_Encoder_StartRecvPic(" + std::to_string(chn) + ") failed\n"))
            << out;
    std::string path = VIDEO_OUT_DIR "/stream_ch2.h264";
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    int timeouts = count_in(out, "IMP_Encoder_PollingStream(2) timeout\n");
    ASSERT_TRUE(have_ffprobe());
    EXPECT_EQ("h264,1280,720," + std::to_string(100 - timeouts), ffprobe_video(path, "h264"));
    // Row 3 is H.265 by its profile code, so no file of another coding.
    EXPECT_NE(0, access(VIDEO_OUT_DIR "/stream_ch3.h265", F_OK));

    std::string trace = read_file(dir_.file("prog_trace.txt"));
    EXPECT_NE(std::string::npos, trace.find("IMP_FrameSource_EnableChn chn=3 -> 0\n"));
    EXPECT_NE(std::string::npos, trace.find("IMP_System_UnBind src=0,1,0 dst=1,1,0 -> 0\n"));
    // Only group 2 holds a registered channel; groups 0, 1 and 3 stay.
    EXPECT_NE(std::string::npos, trace.find("IMP_Encoder_DestroyGroup group=2 -> 0\n"));
    for (int group : {0, 1, 3})
        EXPECT_EQ(std::string::npos, trace.find("IMP_Encoder_DestroyGroup group=" + std::to_string(group)))
            << trace;
    EXPECT_EQ(trace.size() - std::string("IMP_ISP_Close  -> 0\n").size(), trace.rfind("IMP_ISP_Close  -> 0\n"));
}

// The select-driven writer with the table as it stands fails at the first
// row, whose encoder channel does not exist.
TEST_F(video_capture_e2e, program_by_fd_reports_the_missing_channel)
{
    std::string out, err;
    EXPECT_EQ(1, run_process({T31_VIDEO_CAPTURE_BIN, "1"}, &out, &err, proc_options(), 120000));
    EXPECT_NE(std::string::npos, out.find("IMP_Encoder_GetFd(0) failed\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Get video stream byfd failed\n")) << out;
}

// With only the main row enabled, the select-driven writer fills its file
// with 100 streams.
TEST_F(video_capture_e2e, by_fd_writer_fills_the_main_stream_file)
{
    chn_conf[0].enable = 0;
    chn_conf[1].enable = 0;
    chn_conf[3].enable = 0;
    char arg0[] = "t31_video_capture";
    char arg1[] = "1";
    char* argv[] = {arg0, arg1, nullptr};
    stdout_capture cap;
    int ret = main0(2, argv);
    std::string out = cap.stop();
    capture_by_fd = 0;
    ASSERT_EQ(0, ret) << out;
    EXPECT_EQ("h264,1280,720,100", ffprobe_video(VIDEO_OUT_DIR "/stream-2.h264", "h264"));
    EXPECT_EQ("IMP_ISP_Close  -> 0", trace().back());
}

// A JPEG row writes each picture to its own numbered file.
TEST_F(video_capture_e2e, jpeg_writer_writes_numbered_pictures)
{
    {
        stdout_capture cap;
        ASSERT_EQ(0, _t31_video_init(2, 1, 25, 15, 2048, 512));
    }
    ASSERT_EQ(0, IMP_FrameSource_EnableChn(3));
    intptr_t arg = ((intptr_t)IMP_ENC_TYPE_JPEG << 16) + 7;
    // A turn whose poll found no picture within its second writes no file: a
    // machine loaded far beyond the unit's can make one miss, or both, and
    // the writer then runs again. Every other turn writes a whole picture to
    // its own file.
    const int kRuns = 5;
    std::string out;
    int missed = 2;
    for (int run = 0; run < kRuns && missed == 2; run++) {
        stdout_capture cap;
        void* ret = get_video_stream((void*)arg);
        out = cap.stop();
        EXPECT_EQ(nullptr, ret) << out;
        missed = count_in(out, "IMP_Encoder_PollingStream(7) timeout\n");
    }
    IMP_FrameSource_DisableChn(3);
    int written = 0;
    for (int n : {0, 1}) {
        std::string path = std::string(VIDEO_OUT_DIR "/stream_ch7.jpeg_") + std::to_string(n);
        if (access(path.c_str(), F_OK) != 0)
            continue;
        written++;
        int w = 0, h = 0;
        ASSERT_TRUE(jpeg_size(read_file(path), &w, &h)) << path;
        EXPECT_EQ(1280, w);
        EXPECT_EQ(720, h);
        EXPECT_NE(std::string::npos, out.find("Open Stream file " + path + " OK\n")) << out;
    }
    EXPECT_EQ(2, written + missed) << out;
    EXPECT_GE(written, 1) << out;
    EXPECT_NE(0, access(VIDEO_OUT_DIR "/stream_ch7.jpeg_2", F_OK));
    EXPECT_NE(0, access(VIDEO_OUT_DIR "/stream_ch7.jpeg", F_OK));
}

}  // namespace
