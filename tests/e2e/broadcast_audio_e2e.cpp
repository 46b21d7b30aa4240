// Broadcast audio from a peer host: the real daemon in the sandbox joins
// 224.0.2.1 on eth0; the peer in network namespace "lan" sends G.711 mu-law
// datagrams to port 50001; what the speaker stand-in accepts is kept in a
// file and compared, frame by frame, with a reference expansion.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "support/bus_peers.h"
#include "support/lan_peer.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "support/slowdown.h"
#include "support/ulaw_ref.h"

namespace {

const int kDialogsPort = 9810;
const int kStartMs = 15000;
const int kWaitMs = 10000;
const size_t kFrame = 320;
const char* const kSpeaker = "/tmp/speaker.pcm";
const char* const kTrace = "/tmp/platform.trace";
const char* const kGroupHex = "010200E0";  // 224.0.2.1 as /proc/net/igmp prints it
const char* const kIdle = "check broadcast idle(1 sec), stop play!";

// Datagram n of a stream: a 12-byte header, then 160 codes that name n.
std::string datagram(uint32_t n, size_t size = 172)
{
    std::string d(size, '\0');
    for (size_t i = 0; i < 12 && i < size; i++)
        d[i] = (char)(0xA0 + i);  // the header is never played
    for (size_t i = 12; i < size; i++)
        d[i] = (char)(0x20 + ((n * 13 + i) % 90));
    for (size_t k = 0; k < 4 && 12 + k < size; k++)
        d[12 + k] = (char)(0x10 + ((n >> (4 * k)) & 0xF));
    return d;
}

// The frame that datagram d must play: its bytes 12 to 171 expanded.
std::string frame_of(const std::string& d)
{
    return ulaw_ref_frame((const uint8_t*)d.data() + 12, 160);
}

class broadcast_audio_test : public testing::Test {
protected:
    void SetUp() override
    {
        sandbox_write("/tamzu/data/sys.xml",
                      "<sys><panel><index>1</index></panel><network><mac>02:00:00:12:34:56</mac></network>"
                      "<volume><music>1</music></volume></sys>");
        sh(std::string("rm -f ") + kSpeaker + " " + kTrace);
        ASSERT_TRUE(ui.start());
        ASSERT_TRUE(sandbox_lan());
        peer_fd = socket_in_netns("lan", "192.168.1.100", 0);
        ASSERT_GE(peer_fd, 0);
    }
    void TearDown() override
    {
        if (peer_fd >= 0)
            close(peer_fd);
        if (daemon.running())
            daemon.signal(SIGKILL);
        daemon.wait(kStartMs);
        sandbox_lan_down();
    }
    bool start_daemon()
    {
        proc_options opt;
        opt.env = {std::string("TAMZU_PLATFORM_SPEAKER=") + kSpeaker, std::string("TAMZU_PLATFORM_TRACE=") + kTrace};
        if (!daemon.start({TAMZU_MAIN_BIN}, opt) || !daemon.wait_out("room_id is ", kStartMs))
            return false;
        return wait_until([] { return read_file("/proc/net/igmp").find(kGroupHex) != std::string::npos; },
                          kStartMs) &&
               // The playback thread's open and its music gain: each gain
               // set is read back once.
               wait_until([] { return count_in(read_whole_lines(kTrace), "IMP_AO_GetGain") >= 2; }, kStartMs);
    }
    void send(const std::string& d) { ASSERT_TRUE(udp_send_to(peer_fd, "224.0.2.1", 50001, d)); }
    std::string speaker() const { return read_file(kSpeaker); }
    int gain_sets() const { return count_in(read_whole_lines(kTrace), "IMP_AO_SetGain"); }
    // Waits until the speaker holds n bytes, then until the idle stop number idle.
    bool played(size_t bytes, int idle)
    {
        return wait_until([&] { return speaker().size() >= bytes; }, kWaitMs) &&
               wait_until([&] { return count_in(daemon.out(), kIdle) >= idle; }, kWaitMs);
    }
    // Each speaker frame as the index of the stream datagram it came from;
    // -1 for a frame that matches none.
    std::vector<int> frame_indices(int stream_length)
    {
        std::map<std::string, int> index;
        for (int n = 0; n < stream_length; n++)
            index[frame_of(datagram((uint32_t)n))] = n;
        std::string all = speaker();
        std::vector<int> out;
        for (size_t off = 0; off + kFrame <= all.size(); off += kFrame) {
            auto it = index.find(all.substr(off, kFrame));
            out.push_back(it == index.end() ? -1 : it->second);
        }
        return out;
    }

    fake_ui ui;
    test_process daemon;
    int peer_fd = -1;
};

TEST_F(broadcast_audio_test, hundred_datagrams_play_as_hundred_frames_at_the_music_gain)
{
    ASSERT_TRUE(start_daemon()) << daemon.out();
    int gains_before = gain_sets();
    std::string expected;
    long long last_sent = 0;
    for (uint32_t n = 0; n < 100; n++) {
        send(datagram(n));
        expected += frame_of(datagram(n));
        last_sent = mono_ms();
        usleep(20000);  // the sender's pace, as a real stream
    }
    ASSERT_TRUE(played(expected.size(), 1)) << daemon.out();
    long long idle_at = mono_ms();
    EXPECT_EQ(speaker(), expected);
    EXPECT_EQ(gain_sets(), gains_before + 1);
    // Music volume 1 gives gain 17.
    std::string trace = read_whole_lines(kTrace);
    size_t gain = trace.rfind("IMP_AO_SetGain ");
    ASSERT_NE(gain, std::string::npos) << trace;
    EXPECT_EQ(trace.substr(gain, trace.find('\n', gain) - gain), "IMP_AO_SetGain dev=0 chn=0 gain=17 -> 0") << trace;
    EXPECT_EQ(count_in(daemon.out(), "broadcast start play!"), 1);
    // Two empty one-second waits after the last datagram end the broadcast:
    // not sooner, and not much later.
    EXPECT_GE(idle_at - last_sent, 2000 - 100);
    EXPECT_LE(idle_at - last_sent, 2000 + slowed_ms(250));
}

TEST_F(broadcast_audio_test, short_datagrams_play_nothing_and_long_ones_their_first_172_bytes)
{
    ASSERT_TRUE(start_daemon()) << daemon.out();
    int gains_before = gain_sets();
    std::string longer = datagram(7, 200);
    for (size_t i = 172; i < longer.size(); i++)
        longer[i] = (char)0x00;  // would play loud if read
    send(datagram(1, 100));
    send(datagram(2, 171));
    send(std::string());
    send(longer);
    send(datagram(3, 12));
    send(datagram(4));
    std::string expected = frame_of(longer.substr(0, 172)) + frame_of(datagram(4));
    ASSERT_TRUE(played(expected.size(), 1)) << daemon.out();
    EXPECT_EQ(speaker(), expected);
    EXPECT_EQ(gain_sets(), gains_before + 1);
    // A short datagram alone still starts a broadcast (gain, line) and plays nothing.
    send(datagram(5, 100));
    ASSERT_TRUE(wait_until([&] { return count_in(daemon.out(), kIdle) == 2; }, kWaitMs));
    EXPECT_EQ(speaker(), expected);
    EXPECT_EQ(count_in(daemon.out(), "broadcast start play!"), 2);
    EXPECT_EQ(gain_sets(), gains_before + 2);
}

TEST_F(broadcast_audio_test, a_burst_plays_only_whole_frames_in_order)
{
    ASSERT_TRUE(start_daemon()) << daemon.out();
    const int burst = 3000;
    for (int n = 0; n < burst; n++)
        send(datagram((uint32_t)n));
    // With the daemon's start (up to 3 * kStartMs) the two waits below stay
    // inside the 300 s that ctest gives a test.
    ASSERT_TRUE(wait_until([&] { return count_in(daemon.out(), kIdle) >= 1; }, 100000)) << daemon.out();
    // The speaker has taken what the FIFO held once it stops growing.
    size_t size = speaker().size();
    long long changed = mono_ms();
    ASSERT_TRUE(wait_until(
        [&] {
            size_t now = speaker().size();
            if (now != size) {
                size = now;
                changed = mono_ms();
            }
            return size > 0 && mono_ms() - changed > 1000;
        },
        100000));
    EXPECT_EQ(size % kFrame, 0u);
    std::vector<int> idx = frame_indices(burst);
    ASSERT_FALSE(idx.empty());
    for (size_t i = 0; i < idx.size(); i++) {
        ASSERT_GE(idx[i], 0) << "frame " << i << " is no datagram's";
        if (i > 0) {
            ASSERT_GT(idx[i], idx[i - 1]) << "frame " << i;
        }
    }
    printf("burst of %d datagrams: %zu frames played\n", burst, idx.size());
}

TEST_F(broadcast_audio_test, a_prompt_during_a_broadcast_plays_between_its_frames)
{
    ASSERT_EQ(sh("sox -n -r 8000 -c 1 -b 16 /tmp/prompt.wav synth 0.5 sine 1000 vol 0.5 && "
                 "sox /tmp/prompt.wav -t raw -e signed -b 16 /tmp/prompt.raw"),
              0);
    std::string prompt_pcm = read_file("/tmp/prompt.raw");
    ASSERT_EQ(prompt_pcm.size(), 25 * kFrame);
    std::map<std::string, int> prompt_frames;
    for (size_t i = 0; i < 25; i++)
        prompt_frames[prompt_pcm.substr(i * kFrame, kFrame)] = (int)i;

    ASSERT_TRUE(start_daemon()) << daemon.out();
    int gains_before = gain_sets();
    const int total = 200;
    for (int n = 0; n < total; n++) {
        if (n == 50) {
            ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/prompt", "<params><url>/tmp/prompt.wav</url></params>",
                                  kWaitMs)
                          .code,
                      200);
        }
        send(datagram((uint32_t)n));
        usleep(20000);
    }
    ASSERT_TRUE(wait_until([&] { return count_in(daemon.out(), kIdle) >= 1; }, kWaitMs)) << daemon.out();
    std::vector<int> idx = frame_indices(total);
    std::string all = speaker();
    ASSERT_FALSE(idx.empty()) << "nothing played";
    ASSERT_EQ(all.size() % kFrame, 0u);
    int last_broadcast = -1, last_prompt = -1, prompt_played = 0;
    for (size_t i = 0; i < idx.size(); i++) {
        std::string frame = all.substr(i * kFrame, kFrame);
        if (idx[i] >= 0) {
            ASSERT_GT(idx[i], last_broadcast) << "frame " << i;
            last_broadcast = idx[i];
        } else if (prompt_frames.count(frame)) {
            ASSERT_GT(prompt_frames[frame], last_prompt) << "frame " << i;
            last_prompt = prompt_frames[frame];
            prompt_played++;
        } else {
            ASSERT_EQ(frame, std::string(kFrame, '\0')) << "frame " << i << " is neither broadcast nor prompt";
        }
    }
    EXPECT_EQ(prompt_played, 25);
    EXPECT_EQ(idx.front(), 0);
    EXPECT_EQ(last_broadcast, total - 1);  // the broadcast goes on after the prompt and its cut-off
    EXPECT_EQ(gain_sets(), gains_before + 2);  // the broadcast's start and the prompt
    EXPECT_EQ(count_in(daemon.out(), "broadcast start play!"), 1);
    EXPECT_TRUE(daemon.running());
}

TEST_F(broadcast_audio_test, settings_reload_during_a_broadcast_rejoins_once_and_keeps_playing)
{
    ASSERT_TRUE(start_daemon()) << daemon.out();
    ASSERT_EQ(count_in(daemon.out(), "broadcast-receiver bind net dev [eth0]"), 1);
    const int total = 200;
    for (int n = 0; n < total; n++) {
        if (n == 60) {
            ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/setid", "", kWaitMs).code, 200);
        }
        send(datagram((uint32_t)n));
        usleep(20000);
    }
    ASSERT_TRUE(wait_until([&] { return count_in(daemon.out(), kIdle) >= 1; }, kWaitMs)) << daemon.out();
    std::string out = daemon.out();
    EXPECT_EQ(count_in(out, "room_id is "), 2);
    EXPECT_EQ(count_in(out, "restart broadcast-receiver ..."), 2);  // the first load starts it this way too
    EXPECT_EQ(count_in(out, "stop broadcast-receiver ..."), 1);
    EXPECT_EQ(count_in(out, "broadcast-receiver bind net dev [eth0]"), 2);
    EXPECT_TRUE(daemon.running());
    std::vector<int> idx = frame_indices(total);
    ASSERT_FALSE(idx.empty());
    for (size_t i = 1; i < idx.size(); i++)
        ASSERT_GT(idx[i], idx[i - 1]) << "frame " << i;
    EXPECT_EQ(idx.front(), 0);
    EXPECT_EQ(idx.back(), total - 1);     // still playing after the re-join
    EXPECT_GE(idx.size(), (size_t)total - 60);  // at most the second of the re-join is missing
}

TEST_F(broadcast_audio_test, quick_reloads_leave_one_receiver_that_still_plays)
{
    ASSERT_TRUE(start_daemon()) << daemon.out();
    auto receivers = [&] { return threads_named(daemon.pid(), "broadcast_thread"); };
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/setid", "", kWaitMs).code, 200);
        // Each reload is taken by the next main-loop pass.
        ASSERT_TRUE(wait_until([&] { return count_in(daemon.out(), "room_id is ") == i + 2; }, kWaitMs));
    }
    // Every load ends with a restart, logged after its "room_id is" line.
    const std::string restart = "restart broadcast-receiver ...";
    ASSERT_TRUE(wait_until([&] { return count_in(daemon.out(), restart) == 9; }, kWaitMs))
        << daemon.out();
    // The last restart may only have been marked pending while the old
    // thread still polls: it has taken effect once a start follows it and
    // the new receiving thread names itself, which it does only after its
    // socket has joined the group. Datagrams sent after that are not lost to
    // the re-join.
    auto settled = [&] {
        std::string out = daemon.out();
        size_t last = out.rfind(restart);
        size_t start = out.find("start broadcast-receiver ...", last + restart.size());
        return start != std::string::npos &&
               out.find("broadcast_thread:L21:Create thread successfully!", start) != std::string::npos;
    };
    ASSERT_TRUE(wait_until(settled, kWaitMs)) << daemon.out();
    std::string out = daemon.out();
    EXPECT_EQ(count_in(out, "start broadcast-receiver ...") - count_in(out, restart),
              1 + count_in(out, "stop broadcast-receiver ..."));
    ASSERT_TRUE(wait_until([&] { return receivers() == 1; }, kWaitMs));
    EXPECT_EQ(count_in(daemon.out(), "already create socket"), 0);
    std::string expected;
    for (uint32_t n = 0; n < 10; n++) {
        send(datagram(n));
        expected += frame_of(datagram(n));
        usleep(20000);
    }
    ASSERT_TRUE(played(expected.size(), 1)) << daemon.out();
    EXPECT_EQ(speaker(), expected);
}

}  // namespace
