// Debug console on a pipe as standard input: keys b, d, h, a and x print
// what they show, other bytes (the line ends) nothing, and the end of input
// ends the thread.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "common/capture.h"
#include "control/usr_data.h"
#include "media/debug_console.h"
#include "media/pcm_play.h"
#include "support/proc.h"

namespace {

TEST(debug_console, answers_its_keys_and_ends_at_the_end_of_input)
{
    usr_data_t& u = Global_usr_data;
    u.motion_enable = 1;
    u.sx = 10;
    u.sy = 20;
    u.ex = 30;
    u.ey = 40;
    u.sensitivity = 3;
    u.timeout = 15;
    u.volume_talk = 2;
    u.volume_music = 4;
    u.call_device_type = 0;
    pcm_data_fifo.byte_fifo_clear();
    uint8_t frames[640] = {};
    ASSERT_EQ(pcm_data_fifo.byte_fifo_write(frames, 640), 640);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string keys = "b\nd\nh\na\nxq";
    ASSERT_EQ(write(fds[1], keys.data(), keys.size()), (ssize_t)keys.size());
    close(fds[1]);
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    close(fds[0]);

    stdout_capture cap;
    ASSERT_EQ(myinput_thread_create(), 0);
    // The thread names itself before its first read: once the pipe is empty
    // and no thread carries the name, it has ended.
    bool ended = wait_until(
        [] {
            int left = -1;
            return ioctl(0, FIONREAD, &left) == 0 && left == 0 && threads_named(getpid(), "input_thread") == 0;
        },
        5000);
    std::string out = cap.stop();
    dup2(saved, 0);
    close(saved);
    pcm_data_fifo.byte_fifo_clear();
    ASSERT_TRUE(ended) << out;

    // One prompt per byte read, and one more before the end of input.
    EXPECT_EQ(count_in(out, "\33[1;32m[Talk]\33[0m>\n"), (int)keys.size() + 1);
    EXPECT_EQ(count_in(out, "motion_enable=1,sx=10,sy=20,ex=30,ey=40,sensitivity=3,timeout=15\n"), 1);
    // Every "[Talk]" line of the console carries the console's own name.
    auto console_lines = [&](const std::string& text) {
        std::regex re("input_thread:L[0-9]+:" + text + " ");
        return std::distance(std::sregex_iterator(out.begin(), out.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(console_lines("cnt=640"), 1) << out;
    EXPECT_EQ(console_lines("↓↓↓-{32}Show info-{33}↓↓↓ "), 1) << out;
    EXPECT_EQ(console_lines("volume_talk=2"), 1) << out;
    EXPECT_EQ(console_lines("volume_music=4"), 1) << out;
    EXPECT_EQ(console_lines("call_device_type=0"), 1) << out;
    EXPECT_EQ(console_lines("↑↑↑-{84}↑↑↑"), 1) << out;
    EXPECT_EQ(console_lines(" ={81} "), 1) << out;
    std::regex net("\n([0-9.]*),([0-9.]*),([0-9.]*),([^,\n]*)(?=\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), net), std::sregex_iterator()), 2) << out;
    EXPECT_EQ(count_in(out, std::string(75, '=') + "\n"), 1);
    EXPECT_NE(out.find("\33[36m"), std::string::npos);
    EXPECT_NE(out.find("Show info"), std::string::npos);
    EXPECT_LT(out.find(":volume_talk=2 "), out.find(":volume_music=4 "));
    EXPECT_LT(out.find(":volume_music=4 "), out.find(":call_device_type=0 "));
    EXPECT_NE(out.find("Create thread successfully! tid"), std::string::npos);
}

} // namespace
