// The debug console's prompt while another thread prints: the time prefix
// and the prompt text stay on one line, with nothing between them.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "common/capture.h"
#include "media/debug_console.h"
#include "support/proc.h"

namespace {

#define PROMPT_TIME_SHAPE "\33[1;35m####-##-## ##:##:##:###\33[0m"
#define PROMPT_TEXT "\33[1;32m[Talk]\33[0m>"

TEST(debug_console_prompt, time_prefix_and_prompt_stay_together_while_others_print)
{
    // Line ends are keys that print nothing: the console prints one prompt
    // per byte read and one more before the end of input.
    const int keys = 20000;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string input(keys, '\n');
    ASSERT_EQ(write(fds[1], input.data(), input.size()), (ssize_t)input.size());
    close(fds[1]);
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    close(fds[0]);

    stdout_capture cap;
    std::atomic<bool> stop_noise{false};
    std::thread noise([&] {
        while (!stop_noise.load()) {
            printf("noise\n");
            fflush(stdout);
        }
    });
    bool started = myinput_thread_create() == 0;
    // The thread names itself before its first read: once the pipe is empty
    // and no thread carries the name, it has ended.
    bool ended = started && wait_until(
                                [] {
                                    int left = -1;
                                    return ioctl(0, FIONREAD, &left) == 0 && left == 0 &&
                                           threads_named(getpid(), "input_thread") == 0;
                                },
                                120000);
    stop_noise = true;
    noise.join();
    std::string out = cap.stop();
    dup2(saved, 0);
    close(saved);
    ASSERT_TRUE(started);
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

}  // namespace
