// Tear-down of the daemon's pipeline on the platform stand-in: every step in
// order, each failure with its message, and a second bring-up afterwards.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proc.h"
#include "video_test_util.h"

namespace {

class video_tear_down : public video_platform_test {
protected:
    // A failed ASSERT leaves only this function, so the calling test carries on after it. ASSERT
    // macros also need a void return type, so success cannot be returned as a value here.
    void bring_up()
    {
        stdout_capture cap;
        ASSERT_EQ(0, _t31_video_init(2, 1, 25, 15, 2048, 512));
        cap.stop();
    }
    // first must not exceed the number of trace lines, because begin() + first would then point
    // past the end. When it equals the count the result is empty.
    std::vector<std::string> trace_from(int first)
    {
        std::vector<std::string> all = trace();
        return std::vector<std::string>(all.begin() + first, all.end());
    }
};

TEST_F(video_tear_down, undoes_the_daemon_pipeline_and_allows_a_new_bring_up)
{
    bring_up();
    std::string pic = dir_.file("vi_tmp.jpg");
    // The test itself switches channel 3 on for the snapshot and off again afterwards. That is why
    // the expected tear-down disables only channels 0, 1 and 2, yet still destroys channel 3.
    ASSERT_EQ(0, IMP_FrameSource_EnableChn(3));
    {
        stdout_capture cap;
        ASSERT_EQ(0, sample_get_jpeg_snap(pic.c_str()));
    }
    ASSERT_EQ(0, IMP_FrameSource_DisableChn(3));
    // The line count so far is also the index of the first tear-down call. It is taken after the
    // snapshot so that the snapshot's own calls stay out of the comparison.
    int first = (int)trace().size();

    stdout_capture cap;
    ASSERT_EQ(0, _t31_video_uninit());
    std::string out = cap.stop();

    // The order is part of the check. Streams stop first, then the bindings are cut, then encoder
    // channels go before the group that held them, then the frame source channels, and the system
    // and sensor calls come last. Channel 7 is gone before channel 0 and group 0. Groups 1 and 3
    // have no channel calls of their own.
    const std::vector<std::string> expected = {
        "IMP_FrameSource_DisableChn chn=0 -> 0",
        "IMP_FrameSource_DisableChn chn=1 -> 0",
        "IMP_FrameSource_DisableChn chn=2 -> 0",
        "IMP_System_UnBind src=0,0,0 dst=1,0,0 -> 0",
        "IMP_System_UnBind src=0,2,0 dst=1,2,0 -> 0",
        "IMP_System_UnBind src=0,3,0 dst=1,3,0 -> 0",
        "IMP_System_UnBind src=0,1,0 dst=3,0,0 -> 0",
        "IMP_IVS_DestroyGroup group=0 -> 0",
        "IMP_Encoder_Query chn=7 -> 0",
        "IMP_Encoder_UnRegisterChn chn=7 -> 0",
        "IMP_Encoder_DestroyChn chn=7 -> 0",
        "IMP_Encoder_Query chn=0 -> 0",
        "IMP_Encoder_UnRegisterChn chn=0 -> 0",
        "IMP_Encoder_DestroyChn chn=0 -> 0",
        "IMP_Encoder_DestroyGroup group=0 -> 0",
        "IMP_Encoder_Query chn=2 -> 0",
        "IMP_Encoder_UnRegisterChn chn=2 -> 0",
        "IMP_Encoder_DestroyChn chn=2 -> 0",
        "IMP_Encoder_DestroyGroup group=2 -> 0",
        "IMP_Encoder_DestroyGroup group=1 -> 0",
        "IMP_Encoder_DestroyGroup group=3 -> 0",
        "IMP_FrameSource_DestroyChn chn=0 -> 0",
        "IMP_FrameSource_DestroyChn chn=1 -> 0",
        "IMP_FrameSource_DestroyChn chn=2 -> 0",
        "IMP_FrameSource_DestroyChn chn=3 -> 0",
        "IMP_System_Exit  -> 0",
        "IMP_ISP_DisableSensor  -> 0",
        "IMP_ISP_DelSensor name=gc2053 -> 0",
        "IMP_ISP_DisableTuning  -> 0",
        "IMP_ISP_Close  -> 0",
    };
    std::vector<std::string> got = trace_from(first);
    // This must be an ASSERT, as the loop below indexes got by expected's size and would read past
    // the end of a shorter trace.
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(expected[i], got[i]) << "call " << i;
    EXPECT_NE(std::string::npos, out.find("sample_system_exit start\n")) << out;
    EXPECT_NE(std::string::npos, out.find(" sample_system_exit success\n")) << out;

    // Everything is gone: a new bring-up in the same process works.
    bring_up();
    ASSERT_EQ(0, IMP_FrameSource_EnableChn(3));
    {
        stdout_capture cap2;
        EXPECT_EQ(0, sample_get_jpeg_snap(pic.c_str()));
    }
    IMP_FrameSource_DisableChn(3);
    int w = 0, h = 0;
    EXPECT_TRUE(jpeg_size(read_file(pic), &w, &h));
}

// One tear-down failure: the call to break, in the form set_faults() takes, and the text that must
// then be printed.
struct uninit_fault {
    const char* fault;
    const char* message;  // the step's own line, with its function
    const char* outer;    // the tear-down's line for the step, or ""
};

// GoogleTest finds this overload by argument type and uses it to show the parameter. Without it, a
// failing case would be shown as the raw bytes of three pointers.
void PrintTo(const uninit_fault& c, std::ostream* os)
{
    *os << c.fault;
}

// The base fixture already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class video_tear_down_faults : public video_tear_down, public ::testing::WithParamInterface<uninit_fault> {};

TEST_P(video_tear_down_faults, failing_step_returns_minus_one_with_its_message)
{
    const uninit_fault& c = GetParam();
    // The fault is already active during bring-up, so it may only name calls that the bring-up can
    // do without.
    set_faults(c.fault);
    bring_up();
    imp_log_options = IMP_LOG_OPTION_TAG | IMP_LOG_OPTION_FILE | IMP_LOG_OPTION_FUNC;
    stdout_capture cap;
    EXPECT_EQ(-1, _t31_video_uninit());
    std::string out = cap.stop();
    size_t at = out.find(c.message);
    ASSERT_NE(std::string::npos, at) << out;
    std::string head = "[Sample-Common] t31_video_port/_t31_video_uninit:";
    // rfind() walks back from the message to the nearest '[', so the tag and function are checked
    // on the message's own line and not just somewhere in the output.
    EXPECT_EQ(head, out.substr(out.rfind('[', at), head.size())) << out;
    if (c.outer[0]) {
        EXPECT_NE(std::string::npos, out.find(std::string("_t31_video_uninit: ") + c.outer)) << out;
    }
    std::vector<std::string> lines = trace();
    ASSERT_FALSE(lines.empty());
    // The injected failure has to be the last call in the trace, which proves that no later step
    // ran. Cutting at the last "->" leaves only the result, so one text fits every case.
    EXPECT_EQ("-> -1 (injected)", lines.back().substr(lines.back().rfind("->")));
}

// The number after the colon selects the channel or group, not the n-th call.
// "IMP_Encoder_DestroyChn:0" lets channel 7 go and fails at channel 0, so the message comes from
// sample_encoder_exit and not from sample_jpeg_exit. The unbind case has an empty outer text
// because _t31_video_uninit prints that message itself.
INSTANTIATE_TEST_SUITE_P(
    steps, video_tear_down_faults,
    ::testing::Values(
        uninit_fault{"IMP_FrameSource_DisableChn:1",
                     "sample_framesource_streamoff: IMP_FrameSource_DisableChn(1) error: -1\n",
                     "FrameSource StreamOff failed\n"},
        uninit_fault{"IMP_System_UnBind:2", "_t31_video_uninit: UnBind FrameSource channel2 and Encoder failed\n", ""},
        uninit_fault{"IMP_Encoder_Query:7", "sample_jpeg_exit: IMP_Encoder_Query(7) error: -1\n",
                     "Encoder jpeg exit failed\n"},
        uninit_fault{"IMP_Encoder_UnRegisterChn:7", "sample_jpeg_exit: IMP_Encoder_UnRegisterChn(7) error: -1\n",
                     "Encoder jpeg exit failed\n"},
        uninit_fault{"IMP_Encoder_DestroyChn:0", "sample_encoder_exit: IMP_Encoder_DestroyChn(0) error: -1\n",
                     "Encoder exit failed\n"},
        uninit_fault{"IMP_Encoder_DestroyGroup:2", "sample_encoder_exit: IMP_Encoder_DestroyGroup(2) error: -1\n",
                     "Encoder exit failed\n"},
        uninit_fault{"IMP_FrameSource_DestroyChn:3",
                     "sample_framesource_exit: IMP_FrameSource_DestroyChn(3) error: -1\n",
                     "FrameSource exit failed\n"},
        uninit_fault{"IMP_ISP_DisableSensor", "sample_system_exit: failed to DisableSensor\n",
                     "sample_system_exit() failed\n"},
        uninit_fault{"IMP_ISP_DelSensor", "sample_system_exit: failed to DelSensor\n",
                     "sample_system_exit() failed\n"},
        uninit_fault{"IMP_ISP_DisableTuning", "sample_system_exit: IMP_ISP_DisableTuning failed\n",
                     "sample_system_exit() failed\n"},
        uninit_fault{"IMP_ISP_Close", "sample_system_exit: failed to close ISP\n", "sample_system_exit() failed\n"}));

// The media system's own exit is not checked.
TEST_F(video_tear_down, system_exit_result_is_ignored)
{
    set_faults("IMP_System_Exit");
    bring_up();
    stdout_capture cap;
    EXPECT_EQ(0, _t31_video_uninit());
    cap.stop();
    // at(0) throws when the list is empty, so this also proves that the call was made and did
    // fail.
    EXPECT_EQ("IMP_System_Exit  -> -1 (injected)", calls("IMP_System_Exit").at(0));
}

}  // namespace
