// Console log lines as golden text: the time prefix is matched by pattern,
// everything else byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "common/log.h"

namespace {

// Checks console log output by running each logging call under a stdout_capture and comparing the
// result with a literal. Lines that carry a time go through mask_timestamps first; body and audio
// lines have none and are compared raw. The level is a global shared by the whole program, so
// tests that change it use the fixture that restores it. The dots are a macro so that they join
// the neighbouring string literals at compile time.
#define DOTS "\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7"

// Saves and restores the global log_level around each test. gtest runs TearDown even after a
// failed ASSERT, so a changed level does not leak into later tests.
class Log : public ::testing::Test {
protected:
    void SetUp() override { saved_level_ = log_level; }
    void TearDown() override { log_level = saved_level_; }
    int saved_level_ = 2;
};

TEST(LogTimestamp, PrefixFormat)
{
    stdout_capture cap;
    log_timestamp();
    std::string out = cap.stop();
    EXPECT_TRUE(shape_match(out, "\x1b[1;35m####-##-## ##:##:##:###\x1b[0m")) << out;
    EXPECT_EQ(mask_timestamps(out), "<TS>");
}

TEST(LogTalk, ColouredLines)
{
    struct row {
        log_color color;
        const char* code;
    } rows[] = {{LOG_RED, "31"}, {LOG_GREEN, "32"}, {LOG_YELLOW, "33"}, {LOG_CYAN, "36"}};
    for (const auto& r : rows) {
        stdout_capture cap;
        log_talk(r.color, "talk_prompt", 42, "This");
        EXPECT_EQ(mask_timestamps(cap.stop()), std::string("<TS>\x1b[1;32m[Talk]\x1b[0m\x1b[") + r.code +
                                                   "m" DOTS " talk_prompt:L42:This " DOTS " \x1b[0m\n")
            << r.code;
    }
}

TEST(LogTalk, ValueLine)
{
    stdout_capture cap;
    log_talk_value(LOG_YELLOW, "set_gain", 7, "aogain", -15);
    EXPECT_EQ(mask_timestamps(cap.stop()),
              "<TS>\x1b[1;32m[Talk]\x1b[0m\x1b[33m" DOTS " set_gain:L7:aogain=-15 " DOTS " \x1b[0m\n");
}

TEST(LogTalk, MacrosNameTheCallingFunctionAndLine)
{
    stdout_capture cap;
    // The macro reports the line it is used on, so the call has to stay directly below this one.
    // TestBody in the expected text is the method gtest generates around a test's body.
    int line = __LINE__ + 1;
    TALK_VALUE(LOG_GREEN, "Create thread successfully! tid", 1234);
    std::string expect = "<TS>\x1b[1;32m[Talk]\x1b[0m\x1b[32m" DOTS " TestBody:L" + std::to_string(line) +
                         ":Create thread successfully! tid=1234 " DOTS " \x1b[0m\n";
    EXPECT_EQ(mask_timestamps(cap.stop()), expect);
}

TEST_F(Log, InfoAndErrorGatedByLevel)
{
    const std::string info = "<TS>\x1b[32m[talk] info      play:L10 broadcast start play!\x1b[0m\n";
    const std::string error = "<TS>\x1b[31m[talk] error:    bind:L11 [cnt 3] setsockopt reuseaddr error: Busy(16)!\x1b[0m\n";
    const std::string talk = "<TS>\x1b[1;32m[Talk]\x1b[0m\x1b[31m" DOTS " f:L1:x " DOTS " \x1b[0m\n";
    // Errors appear from level 0 and info lines from level 2, while the talk line comes out at
    // every level tried, even -1. At level 1, for example, the expected text is the error line
    // followed by the talk line.
    struct row {
        int level;
        bool info, error;
    } rows[] = {{-1, false, false}, {0, false, true}, {1, false, true}, {2, true, true}, {4, true, true}, {9, true, true}};
    for (const auto& r : rows) {
        log_level = r.level;
        stdout_capture cap;
        log_info("play", 10, "broadcast start play!");
        log_error("bind", 11, "[cnt %d] setsockopt reuseaddr error: %s(%d)!", 3, "Busy", 16);
        log_talk(LOG_RED, "f", 1, "x");
        std::string expect = (r.info ? info : "") + (r.error ? error : "") + talk;
        EXPECT_EQ(mask_timestamps(cap.stop()), expect) << "level " << r.level;
    }
}

TEST_F(Log, NegativeLevelKeepsBodyAndAudioLines)
{
    log_level = -1;
    stdout_capture cap;
    log_body("talk_prompt", "<a/>");
    log_audio_call(true, "IMP_AO_Enable(0)", 5);
    // The body is printed as it stands: "<a/>" has no newline of its own, so the END marker
    // follows on the same line.
    EXPECT_EQ(cap.stop(), "\x1b[1;34mtalk_prompt body:\x1b[0m\n<a/>\x1b[1;34mEND\x1b[0m\n"
                          "AUDIO [IMP_AO_Enable(0) 5] exec function successful\n");
}

TEST(LogBody, NullAndEmptyBodyPrintAlike)
{
    const std::string expect = "\x1b[1;34mtalk_stop body:\x1b[0m\n\x1b[1;34mEND\x1b[0m\n";
    {
        stdout_capture cap;
        log_body("talk_stop", nullptr);
        EXPECT_EQ(cap.stop(), expect);
    }
    {
        stdout_capture cap;
        log_body("talk_stop", "");
        EXPECT_EQ(cap.stop(), expect);
    }
}

// Returns the result it is given. The ignored pointer puts a comma and an & into the call, which
// the printed call text must reproduce.
int fake_gain_call(int ret, int*)
{
    return ret;
}

TEST(LogAudio, CallLinesCarryTheCallTextAndHandBackTheResult)
{
    int aogain = 0;
    stdout_capture cap;
    int ok_line = __LINE__ + 1;
    int ok = AUDIO_CALL(fake_gain_call(0, &aogain));
    int bad_line = __LINE__ + 1;
    int bad = AUDIO_CALL(fake_gain_call(-3, &aogain));
    // Only 0 is success: a positive result is a failure too.
    int odd_line = __LINE__ + 1;
    int odd = AUDIO_CALL(fake_gain_call(1, &aogain));
    std::string out = cap.stop();
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(bad, -3);
    EXPECT_EQ(odd, 1);
    // On a failed call the colour reset comes after the newline, so it sits at the start of
    // whatever is printed next.
    EXPECT_EQ(out, "AUDIO [fake_gain_call(0, &aogain) " + std::to_string(ok_line) +
                       "] exec function successful\n"
                       "\x1b[31mAUDIO [fake_gain_call(-3, &aogain) " +
                       std::to_string(bad_line) + "] exec function failed\n\x1b[0m"
                       "\x1b[31mAUDIO [fake_gain_call(1, &aogain) " +
                       std::to_string(odd_line) + "] exec function failed\n\x1b[0m");
}

// Threads that log while others print keep every time prefix on its own line.
TEST(LogTalk, PrefixAndLineStayTogetherAcrossThreads)
{
    stdout_capture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 20000; i++) {
                // Threads 1 and 3 print noise while 0 and 2 log, which gives the 2 * 20000 talk
                // lines counted at the end.
                if (t % 2)
                    printf("noise\n");
                else
                    TALK_VALUE(LOG_GREEN, "tick", i);
            }
        });
    for (auto& th : threads)
        th.join();
    std::string out = cap.stop();
    int talk = 0;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = out.substr(start, end - start);
        if (line == "noise")
            continue;
        // With position 0, rfind can match only at the start of the line. Noise that landed inside
        // a talk line, or a prefix cut off from its text, fails here or at the next check.
        ASSERT_EQ(line.rfind("\x1b[1;35m", 0), 0u) << line;
        ASSERT_NE(line.find("[Talk]"), std::string::npos) << line;
        talk++;
    }
    EXPECT_EQ(talk, 2 * 20000);
}

TEST(LogLevelName, TableAndOutOfRange)
{
    const char* names[] = {"err", "warn", "info", "debug", "dump"};
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(log_level_name(i), names[i]);
    const char* unknown = log_level_name(-1);
    ASSERT_NE(unknown, nullptr);
    EXPECT_STREQ(unknown, "unknown");
    EXPECT_STREQ(log_level_name(5), unknown);
    EXPECT_STREQ(log_level_name(100), unknown);
    // INT_MIN is written as a subtraction because 2147483648 does not fit in an int.
    EXPECT_STREQ(log_level_name(-2147483647 - 1), unknown);
}

// Reads the shared global, so it holds only while tests that change the level put it back.
TEST(LogLevel, DefaultIsInfo)
{
    EXPECT_EQ(log_level, 2);
}

}  // namespace
