// Audio port on the host stand-in: the speaker open sequence and its result
// lines, sends (refused, empty, lost), the close that plays out first, and
// the microphone that opens once and closes only when opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/capture.h"
#include "platform/imp.h"
#include "platform/imp_host.h"
#include "support/proc.h"
#include "t31_audio_port/speaker_fixture.h"
#include "t31_audio_port/t31_audio.h"

namespace {

class audio_port : public speaker_fixture {};

TEST_F(audio_port, play_init_opens_the_speaker_in_order_and_logs_each_call)
{
    stdout_capture cap;
    audio_play_init();
    std::string out = cap.stop();
    std::vector<std::string> want = {"IMP_AO_SetPubAttr", "IMP_AO_GetPubAttr", "IMP_AO_Enable", "IMP_AO_EnableChn",
                                     "IMP_AO_SetVol",     "IMP_AO_GetVol",     "IMP_AO_SetGain", "IMP_AO_GetGain"};
    // The whole list is compared, so an extra, missing or swapped call fails as well.
    EXPECT_EQ(trace_call_names(read_file(trace_)), want);
    std::string trace = read_file(trace_);
    EXPECT_NE(trace.find("samplerate=8000 bitwidth=16 soundmode=1 frmNum=2 numPerFrm=160 chnCnt=1 -> 0"),
              std::string::npos) << trace;
    const char* texts[] = {"IMP_AO_SetPubAttr(AODevID, &attr)",          "IMP_AO_GetPubAttr(AODevID, &attr)",
                           "IMP_AO_Enable(AODevID)",                     "IMP_AO_EnableChn(AODevID, AO_Chn)",
                           "IMP_AO_SetVol(AODevID, AO_Chn, MAX_AO_Volume)", "IMP_AO_GetVol(AODevID, AO_Chn, &chnVol)",
                           "IMP_AO_SetGain(AODevID, AO_Chn, MAX_AO_Gain)", "IMP_AO_GetGain(AODevID, AO_Chn, &aogain)"};
    size_t pos = 0;
    // Each search starts at the previous hit, so the lines must also be printed in this order. The
    // 27 characters compared run from the closing bracket through the newline, which leaves the
    // values printed before the bracket unchecked.
    for (const char* t : texts) {
        size_t at = out.find(std::string("AUDIO [") + t + " ", pos);
        ASSERT_NE(at, std::string::npos) << t << "\n" << out;
        EXPECT_EQ(out.compare(out.find(']', at), 27, "] exec function successful\n"), 0) << t;
        pos = at;
    }
    // The levels are read back from the platform first and then from the port's own last-value
    // functions; both must agree on 60 and 22.
    int v = 0;
    ASSERT_EQ(IMP_AO_GetVol(AODevID, AO_Chn, &v), 0);
    EXPECT_EQ(v, 60);
    ASSERT_EQ(IMP_AO_GetGain(AODevID, AO_Chn, &v), 0);
    EXPECT_EQ(v, 22);
    EXPECT_EQ(_t31_ao_last_volume(), 60);
    EXPECT_EQ(_t31_ao_last_gain(), 22);
}

TEST_F(audio_port, failed_steps_are_logged_and_the_sequence_goes_on)
{
    // The fault is set before the reset and names the enable call, not the send, so the failed
    // send further down follows from a device that never opened.
    setenv("TAMZU_PLATFORM_FAIL", "IMP_AO_Enable", 1);
    imp_host_reset();
    stdout_capture cap;
    audio_play_init();
    std::string out = cap.stop();
    unsetenv("TAMZU_PLATFORM_FAIL");
    // The enable is the third of eight calls; a sequence that stopped there would trace three at
    // most.
    EXPECT_EQ(trace_call_names(read_file(trace_)).size(), 8u);
    // The failure line is wrapped in terminal codes: \33[31m turns it red and \33[0m restores the
    // colour.
    EXPECT_NE(out.find("\33[31mAUDIO [IMP_AO_Enable(AODevID) "), std::string::npos) << out;
    EXPECT_NE(out.find("] exec function failed\n\33[0m"), std::string::npos);
    // Every later send fails with the platform log text, and nothing plays.
    uint8_t frame[AUDIO_FRAME_BYTES] = {};
    stdout_capture cap2;
    _t31_AOSendFrame(frame, sizeof(frame));
    EXPECT_EQ(cap2.stop(), "send Frame Data error\n");
    EXPECT_EQ(read_file(speaker_), "");
}

TEST_F(audio_port, sends_queue_their_bytes_and_refuse_oversized_blocks)
{
    audio_play_init();
    // The oversized block exceeds a frame by two bytes, one 16-bit sample, and its constant 7
    // would stand out if any of it reached the speaker file.
    std::vector<uint8_t> a(AUDIO_FRAME_BYTES), big(AUDIO_FRAME_BYTES + 2, 7);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = (uint8_t)(i * 3);
    stdout_capture cap;
    _t31_AOSendFrame(a.data(), (int)a.size());
    _t31_AOSendFrame(a.data(), 0);
    _t31_AOSendFrame(big.data(), (int)big.size());
    // Three sends print a single error line, so the empty one was accepted silently.
    EXPECT_EQ(cap.stop(), "send Frame Data error\n");
    EXPECT_EQ(read_file(speaker_), std::string(a.begin(), a.end()));
    // Each accepted send, the empty one too, is followed by the state query.
    std::vector<std::string> names = trace_call_names(read_file(trace_));
    // Stepping back five from the end of a shorter list would be undefined, so the length is
    // asserted first.
    ASSERT_GE(names.size(), 5u) << "the calls are traced";
    std::vector<std::string> tail(names.end() - 5, names.end());
    // The trace ends in a send with no state query after it: the oversized block did reach the
    // platform and was refused there.
    EXPECT_EQ(tail, (std::vector<std::string>{"IMP_AO_SendFrame", "IMP_AO_QueryChnStat", "IMP_AO_SendFrame",
                                              "IMP_AO_QueryChnStat", "IMP_AO_SendFrame"}));
}

TEST_F(audio_port, deinit_plays_out_then_disables_channel_and_device)
{
    audio_play_init();
    std::vector<uint8_t> a(AUDIO_FRAME_BYTES, 1);
    _t31_AOSendFrame(a.data(), (int)a.size());
    _t31_AOSendFrame(a.data(), (int)a.size());
    audio_play_deinit();
    IMPAudioOChnState st{};
    // The query must fail because the channel is gone. It is traced too, which is why it stands
    // fourth in the tail below, after the three calls of the close.
    EXPECT_LT(IMP_AO_QueryChnStat(AODevID, AO_Chn, &st), 0) << "closed";
    std::vector<std::string> names = trace_call_names(read_file(trace_));
    ASSERT_GE(names.size(), 4u) << "the calls are traced";
    std::vector<std::string> tail(names.end() - 4, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"IMP_AO_FlushChnBuf", "IMP_AO_DisableChn", "IMP_AO_Disable",
                                              "IMP_AO_QueryChnStat"}));
}

TEST_F(audio_port, microphone_opens_once_and_closes_only_when_open)
{
    audio_record_mutex_init();
    // Closing before any open must make no platform call.
    audio_record_deinit();
    EXPECT_EQ(read_file(trace_), "") << "nothing was open";
    stdout_capture cap;
    audio_record_init();
    std::string out = cap.stop();
    EXPECT_NE(out.find("Audio In GetChnParam usrFrmDepth : 2\n"), std::string::npos) << out;
    // The count after the first open is the baseline: a second open must leave it at 10.
    size_t calls = trace_call_names(read_file(trace_)).size();
    EXPECT_EQ(calls, 10u);
    audio_record_init();
    EXPECT_EQ(trace_call_names(read_file(trace_)).size(), calls) << "second open calls nothing";
    uint8_t buf[160];
    // Starting at -1 shows that the 160 was stored by the read.
    int len = -1;
    EXPECT_EQ(audio_record_read(buf, sizeof(buf), &len), 0);
    EXPECT_EQ(len, 160);
    EXPECT_EQ(audio_record_read(nullptr, 0, &len), 0) << "null destination still reports and releases";
    audio_record_deinit();
    std::vector<std::string> names = trace_call_names(read_file(trace_));
    ASSERT_GE(names.size(), 3u) << "the calls are traced";
    std::vector<std::string> tail(names.end() - 3, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"IMP_AI_DisableAec", "IMP_AI_DisableChn", "IMP_AI_Disable"}));
    // With the microphone closed again, another close must leave this count unchanged.
    size_t after = names.size();
    audio_record_deinit();
    EXPECT_EQ(trace_call_names(read_file(trace_)).size(), after);
}

// A trace that a running process appends to may end in a half-written line:
// readers of the trace see whole lines only.
TEST_F(audio_port, trace_readers_leave_out_a_line_still_being_written)
{
    // The second line has no newline yet, and its "@4" may be just the start of a longer time, so
    // even a line that looks complete must be left out.
    ASSERT_TRUE(write_file(trace_, "IMP_AO_Enable dev=0 -> 0 @12\nIMP_AO_SendFrame dev=0 chn=0 len=320 -> 0 @4"));
    EXPECT_EQ(read_whole_lines(trace_), "IMP_AO_Enable dev=0 -> 0 @12\n");
    EXPECT_EQ(trace_call_names(read_file(trace_)), (std::vector<std::string>{"IMP_AO_Enable"}));
    // With no newline anywhere, both readers must return nothing rather than a cut-off call name.
    ASSERT_TRUE(write_file(trace_, "IMP_AO_Ena"));
    EXPECT_EQ(read_whole_lines(trace_), "");
    EXPECT_TRUE(trace_call_names(read_file(trace_)).empty());
}

} // namespace
