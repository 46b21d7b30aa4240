// The speaker path of the real daemon in the sandbox: playback of prompts
// and sound files through the stand-in's paced speaker, how soon they start
// and that they play without dropouts, the prompt cut-off and the player's
// repetitions on time from both sides, the repetitions' stop, the sound test,
// the music volume of a settings reload, paths that are no regular file, huge
// or crafted WAV files, a stray SIGALRM, and the speaker's close at
// termination. What the speaker accepted is kept in a file and every
// platform call is traced with the monotonic time of its return; the camera
// stays off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bus/tmsg.h"
#include "support/bus_peers.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "support/slowdown.h"
#include "support/speaker_sound.h"

namespace {

const int kDialogsPort = 9810;
const int kStartMs = 15000;
const int kReplyMs = 3000;
const char* const kTrace = "/tmp/speaker_trace.txt";
const char* const kSpeaker = "/tmp/speaker.pcm";
const char* const kSysXml = "/tamzu/data/sys.xml";

// How fast the speaker path acts, as the plain build holds to it (slowed_ms
// widens each bound for slower builds):
// - sound that reaches an idle FIFO is on the speaker this soon (the
//   playback thread looks every 10 ms);
const int kStartDelayMs = 100;
// - inside one play, while its sound is queued, the speaker is never silent
//   for longer than two frames;
const int kGapMs = 40;
// - a prompt's cut-off comes at most this much after its 2 s;
const int kCutOffLateMs = 100;
// - a repetition plays at most this much after its period: the main loop
//   runs due timers every 200 ms, then the decode and the playback thread's
//   poll follow.
const int kRepeatLateMs = 250;
const int kCutOffMs = 2000;
const int kFrameUs = 20000;

using call = traced_call;

// The daemon appends to the trace meanwhile: whole lines only.
std::vector<call> trace_calls(const std::string& name = "")
{
    return read_traced_calls(kTrace, name);
}

// Start times (µs) of the plays of a sound of frames_per_play frames: every
// frames_per_play-th successful send after after_us begins one. Counted by
// frames, not by pauses, so a playback thread held up in the middle of a
// play does not make two plays of it.
std::vector<long long> play_starts(long long after_us, size_t frames_per_play)
{
    std::vector<long long> starts;
    size_t n = 0;
    for (const call& c : trace_calls("IMP_AO_SendFrame")) {
        if (c.result != 0 || c.us < after_us || c.args.find("len=320") == std::string::npos)
            continue;
        if (n++ % frames_per_play == 0)
            starts.push_back(c.us);
    }
    return starts;
}

long long now_us()
{
    return mono_ms() * 1000;
}

// The first call named name at or after us; its name is empty when none.
call first_from(const std::string& name, long long us)
{
    const std::vector<call> calls = trace_calls(name);
    const call* c = first_traced_from(calls, name, us);
    return c ? *c : call();
}

// The longest silence (µs) of the speaker between the first and the last
// frame sent in [from_us, to_us). Each frame plays 20 ms, from the moment the
// speaker takes it or from the end of what it already holds; a frame taken
// after that end follows a silence.
long long longest_silence_us(long long from_us, long long to_us)
{
    long long worst = 0, play_end = -1;
    for (const call& c : trace_calls("IMP_AO_SendFrame")) {
        if (c.result != 0 || c.us < from_us || c.us >= to_us || c.args.find("len=320") == std::string::npos)
            continue;
        if (play_end >= 0)
            worst = std::max(worst, c.us - play_end);
        play_end = std::max(play_end, c.us) + kFrameUs;
    }
    printf("longest silence inside the play: %lld us\n", worst);
    return worst;
}

// A prompt is cut off 2 s after its decode, which runs after its own clear
// and its music gain setting and before the alarm is armed: not earlier than
// 2 s after that gain setting, nor later than kCutOffLateMs after 2 s from
// the clear.
void expect_cut_off_on_time(const call& prompt_clear, const call& cut, const std::string& what)
{
    call gain = first_from("IMP_AO_SetGain", prompt_clear.us);
    ASSERT_FALSE(gain.name.empty()) << what << ": the prompt set no gain";
    printf("%s: cut off %lld ms after its gain setting, %lld ms after its clear\n", what.c_str(),
           (cut.us - gain.us) / 1000, (cut.us - prompt_clear.us) / 1000);
    EXPECT_GE(cut.us - gain.us, kCutOffMs * 1000LL)
        << what << ": cut off " << (cut.us - gain.us) / 1000 << " ms after the gain setting before the decode";
    EXPECT_LT(cut.us - prompt_clear.us, (kCutOffMs + slowed_ms(kCutOffLateMs)) * 1000LL)
        << what << ": cut off " << (cut.us - prompt_clear.us) / 1000 << " ms after the prompt's own clear";
}

// The prompt's decode runs right after its gain setting: its first frame
// follows within kStartDelayMs.
void expect_prompt_starts_at_once(const call& prompt_clear, const std::string& what)
{
    call gain = first_from("IMP_AO_SetGain", prompt_clear.us);
    ASSERT_FALSE(gain.name.empty()) << what;
    call frame = first_from("IMP_AO_SendFrame", gain.us);
    ASSERT_FALSE(frame.name.empty()) << what;
    printf("%s: first frame %lld us after its gain setting\n", what.c_str(), frame.us - gain.us);
    EXPECT_LT(frame.us - gain.us, slowed_ms(kStartDelayMs) * 1000LL)
        << what << ": the first frame came " << (frame.us - gain.us) / 1000 << " ms after the decode began";
}

std::string params(const std::string& inner)
{
    return "<params>" + inner + "</params>";
}

std::string url_param(const std::string& url)
{
    return "<url>" + url + "</url>";
}

class speaker_test : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ui.start());
        unlink(kTrace);
        unlink(kSpeaker);
        unlink(kSysXml);
    }
    void TearDown() override
    {
        if (daemon.running())
            daemon.signal(SIGKILL);
        daemon.wait(kStartMs);
    }
    // Starts the daemon and waits until its playback thread has opened the
    // speaker and set the music gain.
    void start_daemon(const std::string& extra_fail = "")
    {
        proc_options opt;
        opt.env = {std::string("TAMZU_PLATFORM_TRACE=") + kTrace, "TAMZU_PLATFORM_TRACE_TIME=1",
                   std::string("TAMZU_PLATFORM_SPEAKER=") + kSpeaker,
                   "TAMZU_PLATFORM_FAIL=IMP_System_Init" + extra_fail};
        ASSERT_TRUE(daemon.start({TAMZU_MAIN_BIN}, opt));
        ASSERT_TRUE(daemon.wait_out("room_id is ", kStartMs)) << daemon.out();
        ASSERT_TRUE(wait_until([] { return trace_calls("IMP_AO_GetGain").size() >= 2; }, kStartMs))
            << read_file(kTrace);
        // The playback thread sets the music gain once at its start, which
        // races with the first settings load: the gain of volume 0 (the
        // zeroed record) or of the loaded volume 3.
        std::string args = trace_calls("IMP_AO_SetGain").back().args;
        start_gain = args.substr(args.rfind('=') + 1);
        ASSERT_TRUE(start_gain == "19" || start_gain == "12") << args;
    }
    // What the speaker's gain was once start_daemon returned.
    std::string start_gain;
    // text with every "@" replaced by start_gain.
    std::string with_start_gain(std::string text) const
    {
        for (size_t p = text.find('@'); p != std::string::npos; p = text.find('@'))
            text.replace(p, 1, start_gain);
        return text;
    }
    int request(const std::string& url, const std::string& body = "")
    {
        return bus_request(kDialogsPort, url, body, kReplyMs).code;
    }
    // Waits until the speaker has had more than `sends` sends, then nothing
    // for quiet_ms.
    void wait_speaker_quiet_after(size_t sends, int quiet_ms = 600)
    {
        ASSERT_TRUE(wait_until([&] { return trace_calls("IMP_AO_SendFrame").size() > sends; }, 10000));
        wait_speaker_quiet(quiet_ms);
    }
    // Waits until the speaker has had nothing for quiet_ms.
    void wait_speaker_quiet(int quiet_ms = 600)
    {
        ASSERT_TRUE(wait_until(
            [&] {
                auto sends = trace_calls("IMP_AO_SendFrame");
                return !sends.empty() && now_us() - sends.back().us > quiet_ms * 1000LL;
            },
            30000));
    }
    fake_ui ui;
    test_process daemon;
};

TEST_F(speaker_test, idle_fifo_makes_no_speaker_call_after_the_open)
{
    start_daemon();
    std::vector<std::string> want = {"IMP_AO_SetPubAttr", "IMP_AO_GetPubAttr", "IMP_AO_Enable", "IMP_AO_EnableChn",
                                     "IMP_AO_SetVol",     "IMP_AO_GetVol",     "IMP_AO_SetGain", "IMP_AO_GetGain",
                                     "IMP_AO_SetGain",    "IMP_AO_GetGain"};
    auto before = trace_calls();
    std::vector<std::string> names;
    for (const call& c : before)
        if (c.name.rfind("IMP_AO_", 0) == 0 || c.name.rfind("IMP_AI_", 0) == 0)
            names.push_back(c.name);
    EXPECT_EQ(names, want);
    // Watched for a while: nothing more reaches the speaker.
    usleep(1500000);
    size_t speaker_calls = 0;
    for (const call& c : trace_calls())
        if (c.name.rfind("IMP_AO_", 0) == 0)
            speaker_calls++;
    EXPECT_EQ(speaker_calls, want.size());
}

TEST_F(speaker_test, prompt_plays_at_music_gain_and_is_cut_off_two_seconds_after_its_decode)
{
    make_wav("/tmp/prompt.wav", 5, 440);
    std::string raw = raw_of("/tmp/prompt.wav");
    ASSERT_EQ(raw.size(), 80000u);
    start_daemon();
    // Another gain first, so that the prompt's own setting shows.
    ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/sound/test", params("<a>60</a><b>3</b>"), kReplyMs).code, 200);
    long long sent = now_us();
    ASSERT_EQ(request("/dialogs/prompt", params(url_param("/tmp/prompt.wav") + "<mode>1</mode>")), 200);
    ASSERT_TRUE(wait_until([] { return trace_calls("IMP_AO_ClearChnBuf").size() >= 2; }, 6000)) << read_file(kTrace);
    wait_speaker_quiet();
    auto clears = trace_calls("IMP_AO_ClearChnBuf");
    ASSERT_EQ(clears.size(), 2u);
    EXPECT_GE(clears[0].us, sent);
    expect_prompt_starts_at_once(clears[0], "prompt");
    expect_cut_off_on_time(clears[0], clears[1], "prompt");
    // Two seconds of the prompt played without a dropout.
    EXPECT_LT(longest_silence_us(clears[0].us, clears[1].us), slowed_ms(kGapMs) * 1000LL)
        << "a dropout inside one play, in µs";
    auto gains = trace_calls("IMP_AO_SetGain");
    EXPECT_EQ(gains.back().args, "dev=0 chn=0 gain=12");
    EXPECT_LT(gains.back().us, trace_calls("IMP_AO_SendFrame").front().us);
    // What played is the start of the prompt, cut short, and nothing was
    // sent after the cut-off but the frame already on its way.
    std::string played = read_file(kSpeaker);
    EXPECT_EQ(played, raw.substr(0, played.size()));
    EXPECT_GT(played.size(), 0u);
    EXPECT_LT(played.size(), raw.size()) << "the 5 s prompt was cut";
    int late = 0;
    size_t before_cut = 0;
    for (const call& c : trace_calls("IMP_AO_SendFrame")) {
        late += c.us > clears[1].us;
        before_cut += c.us < clears[1].us && c.result == 0;
    }
    EXPECT_LE(late, 1);
    EXPECT_GT(before_cut, 0u) << "no frame was sent before the cut-off";
    EXPECT_GE(played.size(), before_cut * 320) << "every frame sent before the cut-off was accepted whole";
    std::string out = daemon.out();
    EXPECT_NE(out.find("url=/tmp/prompt.wav,mode=1\n"), std::string::npos);
    EXPECT_NE(out.find("talk_prompt_alarm:L"), std::string::npos);
}

TEST_F(speaker_test, a_second_prompt_moves_the_cut_off)
{
    make_wav("/tmp/prompt.wav", 6, 440);
    // The second prompt is sent 1 s into the first. It must clear the speaker
    // while the first one's cut-off is pending, that is less than 2 s after
    // the first one's clear (the cut-off comes 2 s after that clear at the
    // earliest); a trial in which this test was too slow for that is run
    // again on a fresh daemon.
    const int kTrials = 3;
    for (int trial = 0; trial < kTrials; trial++) {
        if (trial > 0) {
            daemon.signal(SIGKILL);
            daemon.wait(kStartMs);
            unlink(kTrace);
            unlink(kSpeaker);
        }
        start_daemon();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(request("/dialogs/prompt", params(url_param("/tmp/prompt.wav"))), 200);
        ASSERT_TRUE(wait_until(
            [] {
                auto clears = trace_calls("IMP_AO_ClearChnBuf");
                return !clears.empty() && now_us() >= clears[0].us + 1000 * 1000LL;
            },
            kReplyMs));
        long long second = now_us();
        ASSERT_EQ(request("/dialogs/prompt", params(url_param("/tmp/prompt.wav"))), 200);
        ASSERT_TRUE(wait_until([] { return trace_calls("IMP_AO_ClearChnBuf").size() >= 3; }, 10000));
        wait_speaker_quiet();
        auto clears = trace_calls("IMP_AO_ClearChnBuf");
        if (clears[1].us - clears[0].us >= 2000 * 1000LL)
            continue;  // the second prompt came too late
        ASSERT_EQ(clears.size(), 3u) << "one cut-off only";
        EXPECT_GE(clears[1].us, second);
        EXPECT_GE(clears[2].us - second, 2000 * 1000LL) << "the first prompt's alarm did not cut the second";
        expect_cut_off_on_time(clears[1], clears[2], "second prompt");
        // The speaker kept playing past the moment the first prompt's cut-off
        // was due, until the second one's.
        size_t past_first = 0;
        for (const call& c : trace_calls("IMP_AO_SendFrame"))
            past_first += c.result == 0 && c.us > clears[0].us + 2000 * 1000LL && c.us < clears[2].us;
        EXPECT_GT(past_first, 0u);
        return;
    }
    FAIL() << "in " << kTrials << " trials the second prompt never came within 2 s of the first";
}

TEST_F(speaker_test, repetitions_play_at_their_periods_until_stopped)
{
    make_wav("/tmp/alarm_ring.wav", 0.3, 880);
    make_wav("/tmp/door_bell.wav", 0.3, 660);
    // 4800 bytes: 15 frames, the zero frame after them, six silent frames.
    const size_t kPlayFrames = 15 + 1 + 6;
    start_daemon();
    struct row {
        const char* url;
        int period_ms;
    } rows[] = {{"/tmp/alarm_ring.wav", 2000}, {"/tmp/door_bell.wav", 4000}};
    for (const auto& r : rows) {
        long long sent = now_us();
        ASSERT_EQ(request("/dialogs/player/start", params(url_param(r.url) + "<cycle>1</cycle>")), 200);
        ASSERT_TRUE(wait_until([&] { return play_starts(sent, kPlayFrames).size() >= 3; }, 4 * r.period_ms))
            << r.url;
        ASSERT_EQ(request("/dialogs/player/stop"), 200);
        auto starts = play_starts(sent, kPlayFrames);
        // First play at the first main-loop pass at least 100 ms after the command.
        EXPECT_GE(starts[0] - sent, 100 * 1000LL) << r.url;
        EXPECT_LT(starts[0] - sent, (100 + slowed_ms(kRepeatLateMs)) * 1000LL) << r.url;
        printf("%s: plays %lld ms and %lld ms apart\n", r.url, (starts[1] - starts[0]) / 1000,
               (starts[2] - starts[1]) / 1000);
        for (size_t i = 1; i < 3; i++) {
            // A play starts with the first frame that the playback thread,
            // polling every 10 ms, sends after the decode: a late wake-up
            // before one play shortens the gap to the next, by more on a
            // slower build.
            EXPECT_GE(starts[i] - starts[i - 1], (r.period_ms - slowed_ms(50)) * 1000LL) << r.url << " " << i;
            EXPECT_LT(starts[i] - starts[i - 1], (r.period_ms + slowed_ms(kRepeatLateMs)) * 1000LL)
                << r.url << " " << i;
        }
        // Stopped: over two further periods, no play starts but the one
        // that may have been decoded before the stop came.
        usleep((2 * r.period_ms + 600) * 1000);
        EXPECT_LE(play_starts(sent, kPlayFrames).size(), starts.size() + 1) << r.url;
    }
    EXPECT_NE(daemon.out().find("url=/tmp/alarm_ring.wav,cycle=1\n"), std::string::npos);
}

TEST_F(speaker_test, interrupt_current_clears_unless_an_alarm_repetition_was_set_up)
{
    make_wav("/tmp/long.wav", 3, 440);
    make_wav("/tmp/short.wav", 0.2, 660);
    make_wav("/tmp/alarm_x.wav", 0.2, 880);
    start_daemon();
    // Bytes one play of long.wav, short.wav and alarm_x.wav put on the speaker.
    const size_t long_bytes = 48000 + 320 + 1920, short_bytes = 3200 + 320 + 1920, alarm_bytes = 3200 + 320 + 1920;
    struct row {
        const char* what;
        bool alarm_first;
        int interrupt;
        bool cleared;
    } rows[] = {{"interrupt 1", false, 1, true},
                {"interrupt 0", false, 0, false},
                {"after an alarm repetition", true, 1, false}};
    for (const auto& r : rows) {
        size_t before = read_file(kSpeaker).size();
        size_t sends = trace_calls("IMP_AO_SendFrame").size();
        int decodes = count_in(daemon.out(), "pcm_data_fifo.used ");
        if (r.alarm_first) {
            ASSERT_EQ(request("/dialogs/player/start", params(url_param("/tmp/alarm_x.wav") + "<cycle>1</cycle>")), 200);
            // Stopped, mostly before its first play: player_cycle_url remains.
            ASSERT_EQ(request("/dialogs/player/stop"), 200);
            // Answered once the stop has been carried out.
            ASSERT_EQ(request("/dialogs/run"), 200);
        }
        ASSERT_EQ(request("/dialogs/player/start", params(url_param("/tmp/long.wav"))), 200);
        ASSERT_EQ(request("/dialogs/player/start", params(url_param("/tmp/short.wav") + "<interrupt_current>" +
                                                          std::to_string(r.interrupt) + "</interrupt_current>")),
                  200);
        wait_speaker_quiet_after(sends);
        size_t played = read_file(kSpeaker).size() - before;
        // A slow round trip lets the alarm's first play, due 100 ms after its
        // start, come before the stop: its decode then went first, whole.
        int alarm_plays = count_in(daemon.out(), "pcm_data_fifo.used ") - decodes - 2;
        EXPECT_GE(alarm_plays, 0) << r.what;
        EXPECT_LE(alarm_plays, r.alarm_first ? 1 : 0) << r.what;
        if (r.cleared) {
            EXPECT_GE(played, short_bytes) << r.what;
            EXPECT_LT(played, long_bytes / 2 + short_bytes) << r.what;
        } else {
            EXPECT_EQ(played, long_bytes + short_bytes + (size_t)alarm_plays * alarm_bytes) << r.what;
        }
    }
}

TEST_F(speaker_test, sound_test_reply_and_limits)
{
    start_daemon();
    struct row {
        const char* body;
        const char* reply;
    } rows[] = {
        {"<a>10</a><b>40</b>", "chnVol:old=60,new=30,aogain:old=@,new=31\n"},
        {"<a>70</a>", "chnVol:old=30,new=70,aogain:old=31,new=31\n"},
        {"<a>95</a><b>-3</b>", "chnVol:old=70,new=90,aogain:old=31,new=0\n"},
        {"", "chnVol:old=90,new=60,aogain:old=0,new=0\n"},
    };
    for (const auto& r : rows) {
        bus_reply rep = bus_request(kDialogsPort, "/dialogs/sound/test", r.body[0] ? params(r.body) : "", kReplyMs);
        EXPECT_EQ(rep.code, 200) << r.body;
        EXPECT_EQ(rep.body, with_start_gain(r.reply)) << r.body;
    }
    // The handler answers first and then sets the speaker.
    EXPECT_TRUE(wait_until([] { return trace_calls("IMP_AO_SetVol").back().args == "dev=0 chn=0 vol=60"; }, 5000))
        << trace_calls("IMP_AO_SetVol").back().args;
}

TEST_F(speaker_test, sound_test_reports_what_the_daemon_set_when_the_platform_cannot_tell)
{
    start_daemon(",IMP_AO_GetVol,IMP_AO_GetGain");
    bus_reply rep = bus_request(kDialogsPort, "/dialogs/sound/test", params("<a>40</a>"), kReplyMs);
    EXPECT_EQ(rep.body, with_start_gain("chnVol:old=60,new=40,aogain:old=@,new=@\n"));
    rep = bus_request(kDialogsPort, "/dialogs/sound/test", params("<a>50</a><b>7</b>"), kReplyMs);
    EXPECT_EQ(rep.body, with_start_gain("chnVol:old=40,new=50,aogain:old=@,new=7\n"));
}

TEST_F(speaker_test, a_reload_sets_the_music_gain_of_the_next_prompt)
{
    start_daemon();
    // Volumes whose gains differ from those of the first load (12) and of
    // the zeroed record (19), and from each other.
    struct row {
        int volume;
        int gain;
    } rows[] = {{5, 8}, {1, 17}};
    int loads = 1;
    for (const auto& r : rows) {
        sandbox_write(kSysXml, "<?xml version=\"1.0\" ?>\n<sys><volume><music>" + std::to_string(r.volume) +
                                   "</music></volume></sys>\n");
        ASSERT_EQ(request("/dialogs/setid"), 200);
        // The broadcast receiver restarts once the volumes are stored.
        loads++;
        ASSERT_TRUE(wait_until([&] { return count_in(daemon.out(), "restart broadcast-receiver") >= loads; },
                               kReplyMs))
            << daemon.out();
        EXPECT_EQ(gain_of_next_prompt(kTrace), r.gain) << "music volume " << r.volume;
    }
}

TEST_F(speaker_test, a_url_of_100_characters_is_cut_to_95)
{
    std::string path95 = "/tmp/" + std::string(86, 'p') + ".wav";
    ASSERT_EQ(path95.size(), 95u);
    make_wav(path95, 0.1, 500);
    std::string url = path95 + "zzzzz";
    start_daemon();
    ASSERT_EQ(request("/dialogs/player/start", params(url_param(url))), 200);
    ASSERT_TRUE(wait_until([] { return read_file(kSpeaker).size() >= 1600; }, 5000)) << daemon.out();
    size_t once = read_file(kSpeaker).size();
    ASSERT_EQ(request("/dialogs/player/start", params(url_param(url) + "<cycle>1</cycle>")), 200);
    ASSERT_TRUE(wait_until([&] { return read_file(kSpeaker).size() >= once + 1600; }, 5000)) << daemon.out();
    ASSERT_EQ(request("/dialogs/player/stop"), 200);
    EXPECT_EQ(daemon.out().find("Open input file failed"), std::string::npos);
}

TEST_F(speaker_test, a_prompt_url_that_is_no_regular_file_keeps_the_bus_answering)
{
    ASSERT_EQ(mkfifo("/tmp/prompt_fifo", 0600), 0);
    start_daemon();
    // The decode neither hangs on the path nor reads it for seconds: the
    // prompt is answered within every requester's wait, and so is a
    // "/dialogs/run" sent as soon as that reply is in, which the bus thread
    // takes only once it is done with the prompt.
    for (const char* url : {"/tmp/prompt_fifo", "/dev/zero", "/tmp", "/tmp/missing.wav"}) {
        long long asked = mono_ms();
        ASSERT_EQ(request("/dialogs/prompt", params(url_param(url))), 200) << url;
        long long prompt_ms = mono_ms() - asked;
        asked = mono_ms();
        EXPECT_EQ(request("/dialogs/run"), 200) << url;
        long long run_ms = mono_ms() - asked;
        printf("prompt of %s answered in %lld ms, the next request in %lld ms\n", url, prompt_ms, run_ms);
        EXPECT_LT(prompt_ms, slowed_ms(TMSG_WAIT_MS)) << url;
        EXPECT_LT(run_ms, slowed_ms(TMSG_WAIT_MS)) << url;
        EXPECT_TRUE(daemon.wait_out(std::string("Open input file failed:") + url + " \n", kReplyMs)) << url;
    }
}

TEST_F(speaker_test, sigterm_plays_out_then_closes_the_speaker_and_leaves_the_microphone)
{
    make_wav("/tmp/sound.wav", 3, 440);
    start_daemon();
    // A one-time play: no prompt cut-off can clear the speaker meanwhile.
    long long asked = now_us();
    ASSERT_EQ(request("/dialogs/player/start", params(url_param("/tmp/sound.wav"))), 200);
    ASSERT_TRUE(wait_until([] { return trace_calls("IMP_AO_SendFrame").size() >= 5; }, kReplyMs));
    long long signalled = now_us();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(kStartMs), SIGTERM);
    std::vector<std::string> tail;
    long long flush_us = 0;
    // The latest moment the speaker can have finished what it was given
    // before the signal: each send adds 20 ms of sound, and starts after
    // the previous one has returned (one playback thread).
    long long queued_end = asked, prev_send = asked;
    size_t sent_before = 0;
    for (const call& c : trace_calls()) {
        if (c.name == "IMP_AO_FlushChnBuf") {
            flush_us = c.us;
            EXPECT_EQ(c.result, 0);
        }
        if (c.name == "IMP_AO_SendFrame" && c.result == 0 && c.us < signalled) {
            queued_end = std::max(queued_end, prev_send) + 20 * 1000LL;
            prev_send = c.us;
            sent_before++;
        }
        if (c.name == "IMP_AO_FlushChnBuf" || c.name == "IMP_AO_DisableChn" || c.name == "IMP_AO_Disable")
            tail.push_back(c.name);
        EXPECT_NE(c.name, "IMP_AO_ClearChnBuf") << "nothing cleared the speaker";
        EXPECT_NE(c.name.rfind("IMP_AI_", 0), 0u) << "the microphone was never opened: " << c.name;
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"IMP_AO_FlushChnBuf", "IMP_AO_DisableChn", "IMP_AO_Disable"}));
    // The flush returned only once all sound sent before the signal had played.
    EXPECT_GT(sent_before, 0u) << "no sound was accepted before the signal";
    EXPECT_GE(flush_us, queued_end) << "flush " << flush_us - signalled << " us after the signal, sound queued until "
                                    << queued_end - signalled << " us";
    std::string out = daemon.out();
    EXPECT_NE(out.find("AUDIO [IMP_AO_FlushChnBuf(AODevID, AO_Chn) "), std::string::npos);
    EXPECT_LT(out.find("AUDIO [IMP_AO_Disable(AODevID) "), out.find("error: tamzu_main Terminated"));
}

TEST_F(speaker_test, a_stray_alarm_clears_nothing)
{
    make_wav("/tmp/sound.wav", 3, 440);
    make_wav("/tmp/prompt.wav", 5, 660);
    std::string raw = raw_of("/tmp/sound.wav");
    ASSERT_EQ(raw.size(), 48000u);
    start_daemon();
    // A one-time play: an alarm that no prompt armed leaves it whole.
    long long asked = now_us();
    ASSERT_EQ(request("/dialogs/player/start", params(url_param("/tmp/sound.wav"))), 200);
    ASSERT_TRUE(wait_until([] { return !trace_calls("IMP_AO_SendFrame").empty(); }, kReplyMs));
    daemon.signal(SIGALRM);
    // The file, its zero block after the last whole frame, six silent frames.
    std::string want = raw + std::string(320 + 1920, '\0');
    EXPECT_TRUE(wait_until([&] { return read_file(kSpeaker).size() >= want.size(); }, 30000));
    wait_speaker_quiet();
    EXPECT_TRUE(read_file(kSpeaker) == want) << read_file(kSpeaker).size() << " bytes played of " << want.size();
    // It started at once and played without a dropout.
    call first = first_from("IMP_AO_SendFrame", asked);
    ASSERT_FALSE(first.name.empty());
    EXPECT_LT(first.us - asked, slowed_ms(kStartDelayMs) * 1000LL)
        << "the first frame came " << (first.us - asked) / 1000 << " ms after the request";
    EXPECT_LT(longest_silence_us(asked, now_us()), slowed_ms(kGapMs) * 1000LL)
        << "a dropout inside one play, in µs";
    EXPECT_TRUE(trace_calls("IMP_AO_ClearChnBuf").empty());
    EXPECT_EQ(daemon.out().find("talk_prompt_alarm:L"), std::string::npos);

    // A prompt: a stray alarm early in it does not bring its cut-off forward.
    long long sent = now_us();
    ASSERT_EQ(request("/dialogs/prompt", params(url_param("/tmp/prompt.wav"))), 200);
    ASSERT_TRUE(wait_until([] { return trace_calls("IMP_AO_ClearChnBuf").size() >= 1; }, kReplyMs));
    daemon.signal(SIGALRM);
    ASSERT_TRUE(wait_until([] { return trace_calls("IMP_AO_ClearChnBuf").size() >= 2; }, 10000));
    wait_speaker_quiet();
    auto clears = trace_calls("IMP_AO_ClearChnBuf");
    ASSERT_EQ(clears.size(), 2u) << "the prompt's own clear and its cut-off";
    EXPECT_GE(clears[1].us - sent, 2000 * 1000LL);
    expect_cut_off_on_time(clears[0], clears[1], "prompt after a stray alarm");
    EXPECT_TRUE(daemon.running());
}

TEST_F(speaker_test, huge_or_crafted_wav_files_keep_the_bus_and_the_player_answering)
{
    // Sparse: 2 GB that cost nothing to make. A header of 44 bytes whose
    // data chunk claims 0xFFFFFFFF bytes, then a hole.
    auto sparse = [](const std::string& path, int format) {
        std::string h("RIFF\xff\xff\xff\xffWAVEfmt \x10\0\0\0", 20);
        h += std::string(1, (char)format) + std::string("\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0", 15);
        h += std::string("data\xff\xff\xff\xff", 8);
        return write_file(path, h) && truncate(path.c_str(), 2000000000) == 0;
    };
    ASSERT_TRUE(sparse("/tmp/alaw_huge.wav", 6));
    ASSERT_TRUE(sparse("/tmp/pcm_huge.wav", 1));
    ASSERT_TRUE(sparse("/tmp/alarm_huge.wav", 6));
    std::string chunks = std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0", 36);
    for (int i = 0; i < 200000; i++)
        chunks += std::string("JUNK\0\0\0\0", 8);
    ASSERT_TRUE(write_file("/tmp/chunks.wav", chunks));
    start_daemon();
    for (const char* url : {"/tmp/alaw_huge.wav", "/tmp/pcm_huge.wav", "/tmp/chunks.wav"}) {
        for (const char* cmd : {"/dialogs/prompt", "/dialogs/player/start"}) {
            size_t decodes = count_in(daemon.out(), "pcm_data_fifo.used ");
            ASSERT_EQ(request(cmd, params(url_param(url))), 200) << cmd << " " << url;
            EXPECT_EQ(request("/dialogs/run"), 200) << cmd << " " << url;
            // The decode has ended once the bus answers again; what it left
            // in the FIFO fits the FIFO.
            ASSERT_TRUE(wait_until([&] { return (size_t)count_in(daemon.out(), "pcm_data_fifo.used ") > decodes; },
                                   kReplyMs));
        }
    }
    std::string out = daemon.out();
    std::regex give_up("tamzu_dec_wav:L[0-9]+:no data chunk among the first 64 chunks ");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), give_up), std::sregex_iterator()), 2) << out;
    // A repetition of a huge alarm file, and its stop.
    ASSERT_EQ(request("/dialogs/player/start", params(url_param("/tmp/alarm_huge.wav") + "<cycle>1</cycle>")), 200);
    size_t decodes = count_in(daemon.out(), "pcm_data_fifo.used ");
    ASSERT_TRUE(wait_until([&] { return (size_t)count_in(daemon.out(), "pcm_data_fifo.used ") >= decodes + 2; },
                           10000));
    EXPECT_EQ(request("/dialogs/player/stop"), 200);
    EXPECT_EQ(request("/dialogs/run"), 200);
    EXPECT_TRUE(daemon.running());
}

} // namespace
