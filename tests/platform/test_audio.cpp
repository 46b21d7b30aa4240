// Speaker output and microphone input: opening with the daemon's values,
// pacing of blocking sends, refused sends, clearing, the kept speaker
// output, and microphone frames.
#include "platform_helpers.h"

#include "support/proc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

using namespace platform_test;

namespace {

// Drives the speaker and the microphone through the IMP audio calls and checks results, levels,
// queue counts and timing, with 16-bit mono sound at 8000 samples a second. The fixture resets the
// platform before each test, so a test opens its device itself: attributes first, then the device,
// then the channel. Closing goes the other way round. Most speaker tests use open_speaker and send
// for this. Tests that need an environment variable set it before opening, because set_env resets
// the platform.
class audio_test : public platform_fixture {};

constexpr int kDev = 0, kChn = 0;
constexpr int kFrameBytes = 320; // 160 samples of 16 bits

void open_speaker()
{
    // Two buffered frames of 160 samples each: a frame lasts 20 ms, so up to 40 ms of sound can
    // wait in the speaker.
    IMPAudioIOAttr attr{AUDIO_SAMPLE_RATE_8000, AUDIO_BIT_WIDTH_16, AUDIO_SOUND_MODE_MONO, 2, 160, 1};
    // A failing ASSERT leaves only this helper, and the test that called it goes on.
    ASSERT_EQ(IMP_AO_SetPubAttr(kDev, &attr), 0);
    IMPAudioIOAttr back{};
    ASSERT_EQ(IMP_AO_GetPubAttr(kDev, &back), 0);
    EXPECT_EQ(back.numPerFrm, 160);
    EXPECT_EQ(back.samplerate, 8000);
    ASSERT_EQ(IMP_AO_Enable(kDev), 0);
    ASSERT_EQ(IMP_AO_EnableChn(kDev, kChn), 0);
    int v = 0;
    ASSERT_EQ(IMP_AO_SetVol(kDev, kChn, 60), 0);
    ASSERT_EQ(IMP_AO_GetVol(kDev, kChn, &v), 0);
    EXPECT_EQ(v, 60);
    ASSERT_EQ(IMP_AO_SetGain(kDev, kChn, 22), 0);
    ASSERT_EQ(IMP_AO_GetGain(kDev, kChn, &v), 0);
    EXPECT_EQ(v, 22);
}

int send(const std::vector<uint8_t> &pcm, int block)
{
    IMPAudioFrame f{};
    // The frame carries the address of the samples, so pcm has to live until the call returns.
    f.virAddr = reinterpret_cast<uintptr_t>(pcm.data());
    f.len = static_cast<int>(pcm.size());
    return IMP_AO_SendFrame(kDev, kChn, &f, block);
}

} // namespace

TEST_F(audio_test, BlockingSendsKeepPaceWithThePlaying)
{
    open_speaker();
    std::vector<uint8_t> block(kFrameBytes, 1);
    // Taken after opening, so that only the sends are timed. 25 frames of 20 ms make 500 ms; 40 ms
    // may still be buffered at the end and 5 ms are allowed for rounding, which leaves at least
    // 455 ms.
    long long start = mono_ms();
    for (int i = 0; i < 25; i++) // half a second of sound
        ASSERT_EQ(send(block, IMP_AUDIO_BLOCK), 0) << i;
    // All but the two buffered frames must have played before the last send returned.
    EXPECT_GE(mono_ms() - start, 500 - 2 * 20 - 5);
    ASSERT_EQ(IMP_AO_FlushChnBuf(kDev, kChn), 0);
    IMPAudioOChnState st{};
    ASSERT_EQ(IMP_AO_QueryChnStat(kDev, kChn, &st), 0);
    EXPECT_EQ(st.chnBusyNum, 0);
    EXPECT_EQ(st.chnTotalNum, 2);
}

TEST_F(audio_test, RefusedSendsAndClearing)
{
    open_speaker();
    // 322 bytes are one sample more than a frame holds and must be refused, while an empty send
    // succeeds.
    std::vector<uint8_t> block(kFrameBytes, 2), too_long(kFrameBytes + 2, 2), empty;
    EXPECT_LT(send(too_long, IMP_AUDIO_BLOCK), 0);
    EXPECT_EQ(send(empty, IMP_AUDIO_BLOCK), 0);
    IMPAudioFrame no_data{};
    // A length without an address is an error, unlike the empty send above, whose length is 0.
    no_data.len = 10;
    EXPECT_LT(IMP_AO_SendFrame(kDev, kChn, &no_data, IMP_AUDIO_BLOCK), 0);

    // Two frames fill the speaker's buffer.
    ASSERT_EQ(send(block, IMP_AUDIO_NOBLOCK), 0);
    ASSERT_EQ(send(block, IMP_AUDIO_NOBLOCK), 0);
    // Both slots must count as free straight after this call, without waiting for the two frames
    // to play.
    ASSERT_EQ(IMP_AO_ClearChnBuf(kDev, kChn), 0);
    IMPAudioOChnState st{};
    ASSERT_EQ(IMP_AO_QueryChnStat(kDev, kChn, &st), 0);
    EXPECT_EQ(st.chnBusyNum, 0);
    EXPECT_EQ(st.chnFreeNum, 2);
    EXPECT_EQ(send(block, IMP_AUDIO_NOBLOCK), 0) << "room again after clearing";

    EXPECT_LT(IMP_AO_SetVol(kDev, kChn, 121), 0);
    EXPECT_LT(IMP_AO_SetGain(kDev, kChn, 32), 0);
    // The device refuses to close while its channel is enabled, so the channel goes first.
    EXPECT_LT(IMP_AO_Disable(kDev), 0) << "channel still enabled";
    ASSERT_EQ(IMP_AO_DisableChn(kDev, kChn), 0);
    ASSERT_EQ(IMP_AO_Disable(kDev), 0);
    EXPECT_LT(send(block, IMP_AUDIO_BLOCK), 0) << "closed speaker";
    EXPECT_LT(IMP_AO_ClearChnBuf(kDev, kChn), 0);
}

TEST_F(audio_test, FullSpeakerRefusesWhenNotWaiting)
{
    // Frames of one second, the longest there are: two fill the speaker, and
    // a third fits only once a whole second of them has played.
    IMPAudioIOAttr attr{AUDIO_SAMPLE_RATE_8000, AUDIO_BIT_WIDTH_16, AUDIO_SOUND_MODE_MONO, 2, 8000, 1};
    ASSERT_EQ(IMP_AO_SetPubAttr(kDev, &attr), 0);
    ASSERT_EQ(IMP_AO_Enable(kDev), 0);
    ASSERT_EQ(IMP_AO_EnableChn(kDev, kChn), 0);
    // 8000 samples of two bytes, one full frame.
    std::vector<uint8_t> second(16000, 3);
    // A try during which this process stalled for a second tells nothing (a
    // frame may have played out meanwhile) and is made again.
    bool told = false;
    for (int attempt = 0; attempt < 10 && !told; attempt++) {
        // Removes what an earlier try left queued, so that each try starts with two free slots.
        ASSERT_EQ(IMP_AO_ClearChnBuf(kDev, kChn), 0);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(send(second, IMP_AUDIO_NOBLOCK), 0);
        ASSERT_EQ(send(second, IMP_AUDIO_NOBLOCK), 0);
        IMPAudioOChnState st{};
        ASSERT_EQ(IMP_AO_QueryChnStat(kDev, kChn, &st), 0);
        // Kept and judged only after the clock is read. If less than a second has passed since
        // before the first send, neither frame can have played out, and a refusal is the only
        // right answer.
        const int third = send(second, IMP_AUDIO_NOBLOCK);
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(1))
            continue;
        told = true;
        EXPECT_EQ(st.chnBusyNum, 2);
        EXPECT_LT(third, 0) << "no room without waiting";
    }
    ASSERT_TRUE(told) << "every try stalled for a second";
    ASSERT_EQ(IMP_AO_ClearChnBuf(kDev, kChn), 0);
    EXPECT_EQ(send(second, IMP_AUDIO_NOBLOCK), 0);
}

TEST_F(audio_test, ClosedOrBadSpeakerRefuses)
{
    std::vector<uint8_t> block(kFrameBytes, 0);
    EXPECT_LT(send(block, IMP_AUDIO_BLOCK), 0);
    EXPECT_LT(IMP_AO_Enable(kDev), 0) << "no attributes yet";
    // The frame size and count are those of open_speaker; the sample rate of 11025 is what
    // differs.
    IMPAudioIOAttr bad{11025, 16, 1, 2, 160, 1};
    EXPECT_LT(IMP_AO_SetPubAttr(kDev, &bad), 0);
    EXPECT_LT(IMP_AO_SetPubAttr(IMP_AUDIO_MAX_DEV, &bad), 0);
    EXPECT_LT(IMP_AO_SetPubAttr(kDev, nullptr), 0);
}

TEST_F(audio_test, SpeakerOutputIsKeptOnRequest)
{
    std::string path = dir_ + "/speaker.pcm";
    set_env("TAMZU_PLATFORM_SPEAKER", path);
    open_speaker();
    // b is shorter than a frame and must be kept without padding, 420 bytes in all. One pattern
    // rises from 0 and the other falls from 255, so swapped or lost bytes show up.
    std::vector<uint8_t> a(kFrameBytes), b(100);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(255 - i);
    ASSERT_EQ(send(a, IMP_AUDIO_BLOCK), 0);
    ASSERT_EQ(send(b, IMP_AUDIO_BLOCK), 0);
    std::string want(a.begin(), a.end());
    want.append(b.begin(), b.end());
    // Read while the speaker is still open, so the bytes must be in the file once the blocking
    // sends have returned.
    EXPECT_EQ(read_file(path), want);
}

TEST_F(audio_test, MicrophoneGivesFramesOfItsSize)
{
    // 80 samples of two bytes make the 160-byte frames expected below, one every 10 ms.
    IMPAudioIOAttr attr{AUDIO_SAMPLE_RATE_8000, AUDIO_BIT_WIDTH_16, AUDIO_SOUND_MODE_MONO, 2, 80, 1};
    IMPAudioFrame f{};
    EXPECT_LT(IMP_AI_PollingFrame(1, 0, 100), 0) << "not opened";
    ASSERT_EQ(IMP_AI_SetPubAttr(1, &attr), 0);
    ASSERT_EQ(IMP_AI_Enable(1), 0);
    IMPAudioIChnParam param{2, 0};
    ASSERT_EQ(IMP_AI_SetChnParam(1, 0, &param), 0);
    // Cleared first, so that the 2 read back must come from the device.
    param = IMPAudioIChnParam{};
    ASSERT_EQ(IMP_AI_GetChnParam(1, 0, &param), 0);
    EXPECT_EQ(param.usrFrmDepth, 2);
    ASSERT_EQ(IMP_AI_EnableChn(1, 0), 0);
    ASSERT_EQ(IMP_AI_SetVol(1, 0, 60), 0);
    ASSERT_EQ(IMP_AI_SetGain(1, 0, 22), 0);

    int last_seq = -1;
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(IMP_AI_PollingFrame(1, 0, 1000), 0);
        // The poll has just reported a frame, so getting it without waiting must succeed.
        ASSERT_EQ(IMP_AI_GetFrame(1, 0, &f, IMP_AUDIO_NOBLOCK), 0);
        EXPECT_EQ(f.len, 160);
        EXPECT_NE(f.virAddr, 0u);
        // Numbers must rise but may skip, so a slow test run that loses frames still passes.
        EXPECT_GT(f.seq, last_seq);
        last_seq = f.seq;
        ASSERT_EQ(IMP_AI_ReleaseFrame(1, 0, &f), 0);
        // A frame can be given back only once.
        EXPECT_LT(IMP_AI_ReleaseFrame(1, 0, &f), 0);
    }
    EXPECT_EQ(IMP_AI_EnableAec(1, 0, 0, 0), 0);
    EXPECT_EQ(IMP_AI_DisableAec(1, 0), 0);
    EXPECT_EQ(IMP_AI_DisableChn(1, 0), 0);
    EXPECT_EQ(IMP_AI_Disable(1), 0);
    // Even a blocking call must fail on a closed microphone instead of waiting for a frame.
    EXPECT_LT(IMP_AI_GetFrame(1, 0, &f, IMP_AUDIO_BLOCK), 0);
}

TEST_F(audio_test, TraceLinesCarryTheMonotonicTimeOfTheirReturn)
{
    std::string trace = dir_ + "/trace.txt";
    set_env("TAMZU_PLATFORM_TRACE", trace);
    // The second reset keeps the trace path, as both variables stay set until TearDown.
    set_env("TAMZU_PLATFORM_TRACE_TIME", "1");
    open_speaker();
    std::vector<uint8_t> block(kFrameBytes, 4);
    auto now_us = [] {
        struct timespec ts;
        // The same clock as the trace stamps, in microseconds: 12 s and 345678000 ns become
        // 12345678.
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    };
    long long before = now_us();
    ASSERT_EQ(send(block, IMP_AUDIO_BLOCK), 0);
    long long after = now_us();
    std::string text = read_file(trace);
    // Searching from the end finds the latest send, and the pattern stops at the @ that the stamp
    // follows. The stamp must lie between the two clock readings taken around the call.
    size_t line = text.rfind("IMP_AO_SendFrame dev=0 chn=0 len=320 block=0 -> 0 @");
    ASSERT_NE(line, std::string::npos) << text;
    long long stamp = std::stoll(text.substr(text.find('@', line) + 1));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(text.back(), '\n');
}
