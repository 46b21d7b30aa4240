// The broadcast-audio receiver in-process, on the sandbox's veth LAN: its
// start, stop and restart serialisation (one receiving thread, no restart
// lost), a start while running, a start without any interface, and whole
// frames only when the PCM FIFO is nearly full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/broadcast_receiver.h"
#include "media/pcm_play.h"
#include "support/lan_peer.h"
#include "support/proc.h"
#include "support/sandbox.h"

namespace {

const int kReceiverWaitMs = 5000;

int receiving_threads()
{
    return threads_named(getpid(), "broadcast_thread");
}

class broadcast_receiver_test : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sandbox_lan()); }
    void TearDown() override
    {
        // Let the receiving thread end by itself, as a restart would.
        bcast_receiver.restart_pending = 0;
        bcast_receiver.running = 0;
        EXPECT_TRUE(wait_until([] { return receiving_threads() == 0; }, kReceiverWaitMs));
        pcm_data_fifo.byte_fifo_clear();
        sandbox_lan_down();
    }
    static bool settled_running()
    {
        bool ok = wait_until(
            [] {
                return bcast_receiver.running == 1 && bcast_receiver.restart_pending == 0 &&
                       bcast_receiver.sock > 0 && receiving_threads() == 1;
            },
            kReceiverWaitMs);
        if (!ok)
            printf("running %d pending %d sock %d threads %d\n", (int)bcast_receiver.running,
                   (int)bcast_receiver.restart_pending, bcast_receiver.sock.load(), receiving_threads());
        return ok;
    }
};

TEST_F(broadcast_receiver_test, restarts_while_one_is_pending_leave_one_thread)
{
    testing::internal::CaptureStdout();
    bool started = bcast_receiver.restart() == 0 && settled_running();  // stopped: starts now
    for (int i = 0; i < 6 && started; i++)
        EXPECT_EQ(bcast_receiver.restart(), 0);
    bool settled = started &&
                   wait_until([] { return bcast_receiver.restart_pending == 0 && bcast_receiver.running == 1; },
                              kReceiverWaitMs) &&
                   settled_running();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(settled) << out;
    // Every receiver started after the first was preceded by the stop of
    // the one before; none started on a socket still held.
    int starts = count_in(out, "start broadcast-receiver ...") - count_in(out, "restart broadcast-receiver ...");
    EXPECT_EQ(starts, 1 + count_in(out, "stop broadcast-receiver ..."));
    EXPECT_GE(starts, 2);
    EXPECT_EQ(count_in(out, "already create socket"), 0);
    EXPECT_NE(read_file("/proc/net/igmp").find("010200E0"), std::string::npos);
}

TEST_F(broadcast_receiver_test, start_while_running_is_refused)
{
    ASSERT_EQ(bcast_receiver.restart(), 0);
    ASSERT_TRUE(settled_running());
    int sock = bcast_receiver.sock;
    EXPECT_EQ(bcast_receiver.start(), -1);
    EXPECT_EQ(bcast_receiver.sock.load(), sock);
    EXPECT_EQ(receiving_threads(), 1);
}

TEST_F(broadcast_receiver_test, without_an_interface_it_stays_stopped_until_the_next_restart)
{
    sh("ip link del eth0; ip link del wlan0");
    EXPECT_EQ(bcast_receiver.start(), -1);
    EXPECT_EQ(bcast_receiver.running, 0);
    EXPECT_EQ(bcast_receiver.sock.load(), 0);
    EXPECT_EQ(receiving_threads(), 0);
    sh("ip netns del lan");
    ASSERT_TRUE(sandbox_lan());
    EXPECT_EQ(bcast_receiver.restart(), 0);
    ASSERT_TRUE(settled_running());
}

TEST_F(broadcast_receiver_test, a_nearly_full_fifo_takes_whole_frames_only)
{
    ASSERT_EQ(bcast_receiver.restart(), 0);
    ASSERT_TRUE(settled_running());
    const int room = PCM_FRAME_BYTES + 100;
    std::vector<char> fill(PCM_DATA_FIFO_SIZE - room, 0);
    ASSERT_EQ(pcm_data_fifo.byte_fifo_write(fill.data(), (int)fill.size()), (int)fill.size());
    int peer = socket_in_netns("lan", "192.168.1.100", 0);
    ASSERT_GE(peer, 0);
    std::string d(172, '\x55');
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(udp_send_to(peer, "224.0.2.1", 50001, d));
    close(peer);
    // The broadcast starts, the three datagrams are read, and it goes idle.
    ASSERT_TRUE(wait_until([] { return bcast_receiver.playing == 1; }, kReceiverWaitMs));
    ASSERT_TRUE(wait_until([] { return bcast_receiver.playing == 0; }, kReceiverWaitMs));
    EXPECT_EQ(pcm_data_fifo.byte_fifo_used(), PCM_DATA_FIFO_SIZE - 100);
}

}  // namespace
