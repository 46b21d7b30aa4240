// Camera bring-up on the platform stand-in: the calls in order with their
// arguments, the bit-rate and picture-size rules of the H.264 encoders, and
// every failure path through injected platform faults.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_test_util.h"

namespace {

// Compares whole lines, not substrings, so a line matches only with its arguments and its result
// the same. A call traced with "-> -1" is not found when "-> 0" is wanted.
bool has(const std::vector<std::string>& lines, const std::string& line)
{
    for (const std::string& l : lines)
        if (l == line)
            return true;
    return false;
}

// The start size 7 x 9 is one that none of the codes stands for, so a result of 7 x 9 shows the
// function left the size alone, and another result shows it wrote one. Codes 0 and 5 lie just
// outside the range, and 255 is the largest a uint8_t holds.
TEST(video_res_code_to_size, maps_codes_one_to_four_and_leaves_others)
{
    struct row {
        int code, in_w, in_h, w, h;
    } rows[] = {
        {1, 7, 9, 640, 480},   {2, 7, 9, 1280, 720}, {3, 7, 9, 1920, 1080}, {4, 7, 9, 352, 288},
        {0, 1280, 720, 1280, 720}, {5, 640, 480, 640, 480}, {255, 7, 9, 7, 9},
    };
    for (const row& r : rows) {
        // The function reads and writes the size through pointers, so each row works on copies and
        // r.in_w and r.in_h stay as listed.
        int w = r.in_w, h = r.in_h;
        res_code_to_size((uint8_t)r.code, &w, &h);
        EXPECT_EQ(r.w, w) << "code " << r.code;
        EXPECT_EQ(r.h, h) << "code " << r.code;
    }
}

using video_bring_up = video_platform_test;

// The whole bring-up with the default settings, call by call.
TEST_F(video_bring_up, makes_the_pipeline_in_order)
{
    // Capture starts before the bring-up and stops right after it, so out holds what the steps
    // print and is complete before the checks below read it.
    stdout_capture cap;
    ASSERT_EQ(0, _t31_video_init(2, 1, 25, 15, 2048, 512));
    std::string out = cap.stop();

    // The arguments 2, 1, 25, 15, 2048, 512 are main and sub resolution code, main and sub frame
    // rate, and main and sub bit rate. The main stream is channel 2 (1280 x 720, 25 fps, 2048),
    // the sub stream channel 0 (640 x 480, 15 fps, 512). uMaxPictureSize is the target times 4/3
    // rounded down: 2048 gives 2730 and 512 gives 682. Encoder channel 7 makes the JPEG pictures
    // and sits in group 3, so channel and group numbers differ there.
    const std::vector<std::string> expected = {
        "IMP_OSD_SetPoolSize size=524288 -> 0",
        "IMP_ISP_Open  -> 0",
        "IMP_ISP_AddSensor name=gc2053 cbus_type=1 i2c.type=gc2053 i2c.addr=0x37 i2c.adapter=0 -> 0",
        "IMP_ISP_EnableSensor  -> 0",
        "IMP_System_Init  -> 0",
        "IMP_ISP_EnableTuning  -> 0",
        "IMP_ISP_Tuning_SetContrast value=128 -> 0",
        "IMP_ISP_Tuning_SetSharpness value=128 -> 0",
        "IMP_ISP_Tuning_SetSaturation value=128 -> 0",
        "IMP_ISP_Tuning_SetBrightness value=128 -> 0",
        "IMP_ISP_Tuning_SetISPRunningMode mode=0 -> 0",
        "IMP_FrameSource_CreateChn chn=0 picWidth=640 picHeight=480 pixFmt=10 crop=0,0,0,1280,720 "
        "scaler=1,640,480 outFrmRateNum=15 outFrmRateDen=1 nrVBs=2 type=0 -> 0",
        "IMP_FrameSource_SetChnAttr chn=0 picWidth=640 picHeight=480 pixFmt=10 crop=0,0,0,1280,720 "
        "scaler=1,640,480 outFrmRateNum=15 outFrmRateDen=1 nrVBs=2 type=0 -> 0",
        "IMP_FrameSource_CreateChn chn=1 picWidth=1280 picHeight=720 pixFmt=10 crop=0,0,0,1280,720 "
        "scaler=1,1280,720 outFrmRateNum=25 outFrmRateDen=1 nrVBs=3 type=0 -> 0",
        "IMP_FrameSource_SetChnAttr chn=1 picWidth=1280 picHeight=720 pixFmt=10 crop=0,0,0,1280,720 "
        "scaler=1,1280,720 outFrmRateNum=25 outFrmRateDen=1 nrVBs=3 type=0 -> 0",
        "IMP_FrameSource_CreateChn chn=2 picWidth=1280 picHeight=720 pixFmt=10 crop=0,0,0,1280,720 "
        "scaler=1,1280,720 outFrmRateNum=25 outFrmRateDen=1 nrVBs=2 type=0 -> 0",
        "IMP_FrameSource_SetChnAttr chn=2 picWidth=1280 picHeight=720 pixFmt=10 crop=0,0,0,1280,720 "
        "scaler=1,1280,720 outFrmRateNum=25 outFrmRateDen=1 nrVBs=2 type=0 -> 0",
        "IMP_FrameSource_CreateChn chn=3 picWidth=1280 picHeight=720 pixFmt=10 crop=0,0,0,1280,720 "
        "scaler=1,1280,720 outFrmRateNum=25 outFrmRateDen=1 nrVBs=2 type=1 -> 0",
        "IMP_FrameSource_SetChnAttr chn=3 picWidth=1280 picHeight=720 pixFmt=10 crop=0,0,0,1280,720 "
        "scaler=1,1280,720 outFrmRateNum=25 outFrmRateDen=1 nrVBs=2 type=1 -> 0",
        "IMP_Encoder_CreateGroup group=0 -> 0",
        "IMP_Encoder_CreateGroup group=1 -> 0",
        "IMP_Encoder_CreateGroup group=2 -> 0",
        "IMP_Encoder_CreateGroup group=3 -> 0",
        "IMP_IVS_CreateGroup group=0 -> 0",
        "IMP_Encoder_SetDefaultParam profile=0x42 rcMode=1 width=1280 height=720 frmRateNum=25 frmRateDen=1 "
        "uGopLength=25 uMaxSameSenceCnt=2 iInitialQP=-1 uTargetBitRate=2048 -> 0",
        "IMP_Encoder_CreateChn chn=2 profile=0x42 rcMode=1 width=1280 height=720 frmRateNum=25 frmRateDen=1 "
        "uGopLength=25 uMaxSameSenceCnt=2 iInitialQP=-1 uTargetBitRate=2048 uMaxPictureSize=2730 fixQP=-1 -> 0",
        "IMP_Encoder_RegisterChn group=2 chn=2 -> 0",
        "IMP_Encoder_SetDefaultParam profile=0x42 rcMode=1 width=640 height=480 frmRateNum=15 frmRateDen=1 "
        "uGopLength=15 uMaxSameSenceCnt=2 iInitialQP=-1 uTargetBitRate=512 -> 0",
        "IMP_Encoder_CreateChn chn=0 profile=0x42 rcMode=1 width=640 height=480 frmRateNum=15 frmRateDen=1 "
        "uGopLength=15 uMaxSameSenceCnt=2 iInitialQP=-1 uTargetBitRate=512 uMaxPictureSize=682 fixQP=-1 -> 0",
        "IMP_Encoder_RegisterChn group=0 chn=0 -> 0",
        "IMP_Encoder_SetDefaultParam profile=0x4000000 rcMode=0 width=1280 height=720 frmRateNum=25 "
        "frmRateDen=1 uGopLength=0 uMaxSameSenceCnt=0 iInitialQP=25 uTargetBitRate=0 -> 0",
        "IMP_Encoder_CreateChn chn=7 profile=0x4000000 rcMode=0 width=1280 height=720 frmRateNum=25 "
        "frmRateDen=1 uGopLength=0 uMaxSameSenceCnt=0 iInitialQP=25 uTargetBitRate=0 uMaxPictureSize=0 "
        "fixQP=25 -> 0",
        "IMP_Encoder_RegisterChn group=3 chn=7 -> 0",
        "IMP_FrameSource_SetSource extChn=3 sourceChn=1 -> 0",
        "IMP_System_Bind src=0,0,0 dst=1,0,0 -> 0",
        "IMP_System_Bind src=0,2,0 dst=1,2,0 -> 0",
        "IMP_System_Bind src=0,3,0 dst=1,3,0 -> 0",
        "IMP_System_Bind src=0,1,0 dst=3,0,0 -> 0",
        "IMP_FrameSource_SetFrameDepth chn=1 depth=0 -> 0",
        "IMP_FrameSource_EnableChn chn=2 -> 0",
        "IMP_FrameSource_EnableChn chn=0 -> 0",
        "IMP_FrameSource_EnableChn chn=1 -> 0",
    };
    std::vector<std::string> got = trace();
    // The loop indexes both lists with the same i, so it must not run when got is shorter than
    // expected.
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(expected[i], got[i]) << "call " << i;

    EXPECT_NE(std::string::npos, out.find("ImpSystemInit success\n"));
    // Searching for both printed lines as one string ties the rate to its channel: 2048 must be
    // followed directly by channel 2, and 512 by channel 0. Two separate searches would also
    // accept swapped rates.
    EXPECT_NE(std::string::npos, out.find("uTargetBitRate is 2048\nEncode chn 2------\n"));
    EXPECT_NE(std::string::npos, out.find("uTargetBitRate is 512\nEncode chn 0------\n"));
    EXPECT_NE(std::string::npos, out.find("Bind ISVP person succ\n"));

    // The table rows of the streams now describe what was brought up.
    EXPECT_EQ(1280, chn_conf[VIDEO_MAIN_ROW].fs_attr.picWidth);
    // The table is checked against the arguments passed in, because the bring-up writes the size,
    // rate and bit rate it used back into the rows.
    EXPECT_EQ(2048u, chn_conf[VIDEO_MAIN_ROW].bitrate);
    EXPECT_EQ(640, chn_conf[VIDEO_SUB_ROW].fs_attr.scaler.outwidth);
    EXPECT_EQ(15, chn_conf[VIDEO_SUB_ROW].fs_attr.outFrmRateNum);
}

// uTargetBitRate and uMaxPictureSize of both H.264 encoders, over the four
// resolution codes and a few bit rates (0: from the picture size).
struct rate_case {
    // One resolution code, given to the main and the sub stream alike.
    int res;
    // Bit rate given to both streams. A value above 0 becomes the target as it is.
    int kbps;
    int width, height;
    // Expected uTargetBitRate, and uMaxPictureSize as four thirds of it rounded down: 1000 gives
    // 1333 and 510 gives 680.
    unsigned target, max_picture;
};

// The platform fixture supplies set-up and trace, and WithParamInterface adds GetParam().
// GoogleTest builds a new fixture object for each rate_case.
class video_bring_up_rates : public video_platform_test, public ::testing::WithParamInterface<rate_case> {};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// rate_case. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const rate_case& c, std::ostream* os)
{
    *os << "res " << c.res << " kbps " << c.kbps;
}

TEST_P(video_bring_up_rates, target_and_max_picture_size_per_channel)
{
    const rate_case& c = GetParam();
    stdout_capture cap;
    // Both streams get the same code and bit rate, and only the frame rates differ, 20 for the
    // main and 10 for the sub stream. This lets one row of the table check both encoders.
    ASSERT_EQ(0, _t31_video_init((uint8_t)c.res, (uint8_t)c.res, 20, 10, c.kbps, c.kbps));
    std::string out = cap.stop();

    std::vector<std::string> created = calls("IMP_Encoder_CreateChn");
    for (int chn : {2, 0}) {
        int fps = chn == 2 ? 20 : 10;
        // The group of pictures is as long as the frame rate, one second of pictures. For
        // rate_case{1, 0, 640, 480, 800, 1066} channel 0 must be created with width=640 height=480
        // frmRateNum=10 uGopLength=10 uTargetBitRate=800 uMaxPictureSize=1066.
        std::string want = "IMP_Encoder_CreateChn chn=" + std::to_string(chn) +
                           " profile=0x42 rcMode=1 width=" + std::to_string(c.width) +
                           " height=" + std::to_string(c.height) + " frmRateNum=" + std::to_string(fps) +
                           " frmRateDen=1 uGopLength=" + std::to_string(fps) +
                           " uMaxSameSenceCnt=2 iInitialQP=-1 uTargetBitRate=" + std::to_string(c.target) +
                           " uMaxPictureSize=" + std::to_string(c.max_picture) + " fixQP=-1 -> 0";
        // Only presence is checked here; the order of the calls is the business of
        // makes_the_pipeline_in_order.
        EXPECT_TRUE(has(created, want)) << want;
    }
    // Both channels have the same target in this test, so a single printed line from either one
    // satisfies the search.
    EXPECT_NE(std::string::npos, out.find("uTargetBitRate is " + std::to_string(c.target) + "\n"));
}

// The first four rows pass 0 and expect a target that grows with the picture, though not in
// proportion: 1920 x 1080 has 2.25 times the pixels of 1280 x 720 but gets 2000 against 1000. The
// last four pass a rate and expect it unchanged at any size, such as 1024 for code 3.
INSTANTIATE_TEST_SUITE_P(
    codes, video_bring_up_rates,
    ::testing::Values(rate_case{1, 0, 640, 480, 800, 1066}, rate_case{2, 0, 1280, 720, 1000, 1333},
                      rate_case{3, 0, 1920, 1080, 2000, 2666}, rate_case{4, 0, 352, 288, 510, 680},
                      rate_case{1, 2048, 640, 480, 2048, 2730}, rate_case{2, 512, 1280, 720, 512, 682},
                      rate_case{3, 1024, 1920, 1080, 1024, 1365}, rate_case{4, 300, 352, 288, 300, 400}));

// Codes outside 1..4 keep 1280 x 720 for the main and 640 x 480 for the sub
// stream.
TEST_F(video_bring_up, unknown_resolution_codes_keep_default_sizes)
{
    // 0 and 5 are the neighbours of the valid range, and 255 is the top of the uint8_t the code is
    // passed in.
    for (int code : {0, 5, 255}) {
        SCOPED_TRACE(code);
        // Each code needs a platform and a trace of its own, because the count of four channels
        // below holds only for a single bring-up. GoogleTest has already run SetUp once before the
        // body and runs TearDown once after it, so the pair here goes down first and then up.
        TearDown();
        SetUp();
        stdout_capture cap;
        ASSERT_EQ(0, _t31_video_init((uint8_t)code, (uint8_t)code, 25, 15, 2048, 512));
        cap.stop();
        std::vector<std::string> fs = calls("IMP_FrameSource_CreateChn");
        // Guards the indexing below. Channels are created in the order 0 to 3, so fs[0] is the sub
        // stream and fs[2] the main one.
        ASSERT_EQ(4u, fs.size());
        EXPECT_NE(std::string::npos, fs[0].find("chn=0 picWidth=640 picHeight=480 "));
        EXPECT_NE(std::string::npos, fs[2].find("chn=2 picWidth=1280 picHeight=720 "));
    }
}

// Only frame-source channels 0, 1 and 2 run after the bring-up; channel 1
// feeds IVS group 0 and never encoder group 1.
TEST_F(video_bring_up, channel_three_stays_off_and_channel_one_goes_to_ivs)
{
    stdout_capture cap;
    ASSERT_EQ(0, _t31_video_init(2, 1, 25, 15, 2048, 512));
    cap.stop();
    // The comparison covers the order too: main channel 2, then sub channel 0, then channel 1 for
    // IVS.
    std::vector<std::string> enabled = calls("IMP_FrameSource_EnableChn");
    EXPECT_EQ((std::vector<std::string>{"IMP_FrameSource_EnableChn chn=2 -> 0",
                                        "IMP_FrameSource_EnableChn chn=0 -> 0",
                                        "IMP_FrameSource_EnableChn chn=1 -> 0"}),
              enabled);
    // The three encoder groups' bindings and the IVS group's.
    std::vector<std::string> binds = calls("IMP_System_Bind");
    ASSERT_EQ(4u, binds.size());
    // Encoder group 1 is created by the bring-up but must stay without a source. In a traced
    // binding the first number is the device, 1 for the encoder and 3 for IVS, and the second is
    // the group, so dst=1,1,0 would be that group.
    for (const std::string& b : binds)
        EXPECT_EQ(std::string::npos, b.find("dst=1,1,0")) << b;
    // The main encoder really gets pictures: one stream arrives.
    ASSERT_EQ(0, IMP_Encoder_StartRecvPic(2));
    // The bring-up does not start reception, so the test starts it itself. The poll waits at most
    // 5000 ms, so a pipeline that is bound wrongly fails the test instead of hanging it.
    EXPECT_GE(IMP_Encoder_PollingStream(2, 5000), 0);
    IMP_Encoder_StopRecvPic(2);
}

// A failing platform call ends the bring-up with -1 and the step's message
// through the platform log, with the video port's tag and source name.
struct fault_case {
    // A call name, optionally with a colon and a number that picks one channel or group. For a
    // binding it is the source channel, so IMP_System_Bind:1 hits the one from channel 1 to IVS.
    // Without a number the first call of that name fails.
    const char* fault;
    const char* message;   // the failing step's own line
    const char* function;  // the function that logs it
    const char* outer;     // the bring-up's line for the step, or ""
};

void PrintTo(const fault_case& c, std::ostream* os)
{
    *os << c.fault;
}

class video_bring_up_faults : public video_platform_test, public ::testing::WithParamInterface<fault_case> {};

TEST_P(video_bring_up_faults, failing_call_returns_minus_one_and_logs)
{
    // Each case makes one call fail, then checks the return value, the log line of the failing
    // step, the line the bring-up adds, and the end of the trace.
    const fault_case& c = GetParam();
    set_faults(c.fault);
    // The expected head below depends on these options: they make the log print the tag, the
    // source name and the function, and they must be set before anything is logged.
    imp_log_options = IMP_LOG_OPTION_TAG | IMP_LOG_OPTION_FILE | IMP_LOG_OPTION_FUNC;
    stdout_capture cap;
    int ret = _t31_video_init(2, 1, 25, 15, 2048, 512);
    std::string out = cap.stop();
    EXPECT_EQ(-1, ret);
    std::string head = "[Sample-Common] t31_video_port/_t31_video_init:";
    // The function name is part of the search, so the same message logged from another function
    // does not count.
    std::string line = std::string(c.function) + ": " + c.message;
    size_t at = out.find(line);
    // This must stop the test when the line is missing: with at equal to npos, rfind would search
    // from the end of the output and check the head of some unrelated line.
    ASSERT_NE(std::string::npos, at) << out;
    // Searching back from the message to the nearest '[' finds where its log line begins, and the
    // text from there must start with the tag and source name.
    EXPECT_EQ(head, out.substr(out.rfind('[', at), head.size())) << out;
    // An empty outer means that _t31_video_init logs the step's message itself, so there is no
    // second line to look for.
    if (c.outer[0]) {
        EXPECT_NE(std::string::npos, out.find(std::string("_t31_video_init: ") + c.outer)) << out;
    }
    // The failing call is the last one: nothing after it was tried.
    std::vector<std::string> lines = trace();
    // back() needs at least one line.
    ASSERT_FALSE(lines.empty());
    // The text from the last arrow on is the result. The "(injected)" mark tells the planned fault
    // from a call that failed by itself.
    EXPECT_EQ("-> -1 (injected)", lines.back().substr(lines.back().rfind("->")));
}

// The rows follow the order of the bring-up. IMP_Encoder_SetDefaultParam has no number, yet its
// message names channel 2, because the main encoder is set up first. A number such as :1 or :3
// lets the earlier passes succeed, so a failure in a later pass is covered as well.
INSTANTIATE_TEST_SUITE_P(
    calls, video_bring_up_faults,
    ::testing::Values(
        fault_case{"IMP_ISP_Open", "failed to open ISP\n", "sample_system_init", "IMP_System_Init() failed\n"},
        fault_case{"IMP_ISP_AddSensor", "failed to AddSensor\n", "sample_system_init", "IMP_System_Init() failed\n"},
        fault_case{"IMP_ISP_EnableSensor", "failed to EnableSensor\n", "sample_system_init",
                   "IMP_System_Init() failed\n"},
        fault_case{"IMP_System_Init", "IMP_System_Init failed\n", "sample_system_init", "IMP_System_Init() failed\n"},
        fault_case{"IMP_ISP_EnableTuning", "IMP_ISP_EnableTuning failed\n", "sample_system_init",
                   "IMP_System_Init() failed\n"},
        fault_case{"IMP_ISP_Tuning_SetISPRunningMode", "failed to set running mode\n", "sample_system_init",
                   "IMP_System_Init() failed\n"},
        fault_case{"IMP_FrameSource_CreateChn:1", "IMP_FrameSource_CreateChn(chn1) error !\n",
                   "sample_framesource_init", "FrameSource init failed\n"},
        fault_case{"IMP_FrameSource_SetChnAttr:3", "IMP_FrameSource_SetChnAttr(chn3) error !\n",
                   "sample_framesource_init", "FrameSource init failed\n"},
        fault_case{"IMP_Encoder_CreateGroup:1", "IMP_Encoder_CreateGroup(1) error !\n", "_t31_video_init", ""},
        fault_case{"IMP_IVS_CreateGroup", "sample_ivs_persondet_init(0) failed\n", "_t31_video_init", ""},
        fault_case{"IMP_Encoder_SetDefaultParam", "IMP_Encoder_SetDefaultParam(2) error !\n", "sample_encoder_init",
                   "Encoder init failed\n"},
        fault_case{"IMP_Encoder_CreateChn:0", "IMP_Encoder_CreateChn(0) error !\n", "sample_encoder_init",
                   "Encoder init failed\n"},
        fault_case{"IMP_Encoder_RegisterChn:2", "IMP_Encoder_RegisterChn(2, 2) error: -1\n", "sample_encoder_init",
                   "Encoder init failed\n"},
        fault_case{"IMP_Encoder_CreateChn:7", "jpeg IMP_Encoder_CreateChn(7) error: -1\n", "sample_jpeg_init",
                   "Encoder init failed\n"},
        fault_case{"IMP_Encoder_RegisterChn:7", "jpeg IMP_Encoder_RegisterChn(7) error: -1\n", "sample_jpeg_init",
                   "Encoder init failed\n"},
        fault_case{"IMP_FrameSource_SetSource", "IMP_FrameSource_SetSource failed\n", "_t31_video_init", ""},
        fault_case{"IMP_System_Bind:2", "Bind FrameSource channel2 and Encoder failed\n", "_t31_video_init", ""},
        fault_case{"IMP_System_Bind:1", "Bind FrameSource channel1 and ivs0 failed\n", "_t31_video_init", ""},
        fault_case{"IMP_FrameSource_EnableChn:2", "IMP_FrameSource_EnableChn(2) 264 error: -1\n", "_t31_video_init",
                   ""},
        fault_case{"IMP_FrameSource_EnableChn:0", "IMP_FrameSource_EnableChn(0) 265 error: -1\n", "_t31_video_init",
                   ""},
        fault_case{"IMP_FrameSource_EnableChn:1", "facedet ImpStreamOn failed\n", "_t31_video_init", ""}));

// Failures of these calls are ignored: the bring-up still succeeds.
TEST_F(video_bring_up, ignored_failures_do_not_stop_it)
{
    // Several faults are joined by commas in one string, so a single bring-up has to get past all
    // of them.
    set_faults("IMP_OSD_SetPoolSize,IMP_ISP_Tuning_SetContrast,IMP_ISP_Tuning_SetSharpness,"
               "IMP_ISP_Tuning_SetSaturation,IMP_ISP_Tuning_SetBrightness,IMP_FrameSource_SetFrameDepth");
    stdout_capture cap;
    EXPECT_EQ(0, _t31_video_init(2, 1, 25, 15, 2048, 512));
    cap.stop();
    // Shows that the fault really struck; without this the test could pass with no call failing.
    // at(0) throws if the call was not made at all.
    EXPECT_EQ("IMP_FrameSource_SetFrameDepth chn=1 depth=0 -> -1 (injected)",
              calls("IMP_FrameSource_SetFrameDepth").at(0));
    // These three calls come after IMP_FrameSource_SetFrameDepth, so finding them shows that the
    // bring-up went on past the last ignored failure.
    EXPECT_EQ(3u, calls("IMP_FrameSource_EnableChn").size());
}

// A row that is switched off takes no part: no channel, group or binding.
TEST_F(video_bring_up, disabled_sub_row_is_left_out)
{
    // The row has to be switched off before the bring-up, which reads the table while it creates
    // channels, groups and bindings. The sub stream's arguments are still passed below and must
    // have no effect.
    chn_conf[VIDEO_SUB_ROW].enable = 0;
    stdout_capture cap;
    ASSERT_EQ(0, _t31_video_init(2, 1, 25, 15, 2048, 512));
    cap.stop();
    for (const std::string& l : trace()) {
        // The spaces on both sides limit the match to a field named exactly chn with the value 0,
        // as traced by the frame-source and encoder calls.
        EXPECT_EQ(std::string::npos, l.find(" chn=0 ")) << l;
        // The call name belongs in the search, because IVS also has a group 0 and that one must
        // remain.
        EXPECT_EQ(std::string::npos, l.find("IMP_Encoder_CreateGroup group=0")) << l;
        EXPECT_EQ(std::string::npos, l.find("src=0,0,0")) << l;
    }
    // Person detection takes its pictures from channel 1, so leaving out the sub stream must not
    // remove its group.
    EXPECT_EQ(1u, calls("IMP_IVS_CreateGroup").size());
}

}  // namespace
