// Debug console on a pipe as standard input: keys b, d, h, a and x print
// what they show, other bytes (the line ends) nothing, and the end of input
// ends the thread.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "common/capture.h"
#include "control/usr_data.h"
#include "media/debug_console.h"
#include "media/pcm_play.h"
#include "support/proc.h"

namespace {

// Runs the console with a pipe that holds keys as standard input until the
// thread has ended, at most timeout_ms; what standard output got meanwhile,
// with "noise" lines of another thread beside it when noisy is set.
std::string run_console(const std::string& keys, int timeout_ms, bool* ended, bool noisy = false)
{
    *ended = false;
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    bool written = write(fds[1], keys.data(), keys.size()) == (ssize_t)keys.size();
    close(fds[1]);
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    stdout_capture cap;
    std::unique_ptr<stdout_noise> noise(noisy ? new stdout_noise : nullptr);
    // The thread names itself before its first read: once the pipe is empty
    // and no thread carries the name, it has ended.
    *ended = written && saved >= 0 && myinput_thread_create() == 0 &&
             wait_until(
                 [] {
                     int left = -1;
                     return ioctl(0, FIONREAD, &left) == 0 && left == 0 &&
                            threads_named(getpid(), "input_thread") == 0;
                 },
                 timeout_ms);
    noise.reset();
    std::string out = cap.stop();
    dup2(saved, 0);
    close(saved);
    return out;
}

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

    const std::string keys = "b\nd\nh\na\nxq";
    bool ended;
    std::string out = run_console(keys, 5000, &ended);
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

#define PROMPT_TIME_SHAPE "\33[1;35m####-##-## ##:##:##:###\33[0m"
#define PROMPT_TEXT "\33[1;32m[Talk]\33[0m>"

// The prompt while another thread prints: the time prefix and the prompt
// text stay on one line, with nothing between them.
TEST(debug_console, the_time_prefix_and_the_prompt_stay_together_while_others_print)
{
    // Line ends are keys that print nothing: the console prints one prompt
    // per byte read and one more before the end of input.
    const int keys = 20000;
    bool ended;
    std::string out = run_console(std::string(keys, '\n'), 120000, &ended, true);
    ASSERT_TRUE(ended);

    const std::string time_shape = PROMPT_TIME_SHAPE;
    const std::string prompt = PROMPT_TEXT;
    int prompts = 0;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = out.substr(start, end - start);
        if (line == "noise")
            continue;
        ASSERT_TRUE(shape_match(line.substr(0, time_shape.size()), time_shape)) << line;
        std::string text = line.substr(time_shape.size());
        if (text.find("Create thread successfully! tid=") != std::string::npos)
            continue;
        ASSERT_EQ(text, prompt) << line;
        prompts++;
    }
    EXPECT_EQ(prompts, keys + 1);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
}

} // namespace
