// The daemon's soft-timer clock against a wall clock that jumps: this binary
// fakes the process's wall clock (gettimeofday, time and CLOCK_REALTIME)
// with an offset, so the machine's own clock is never touched.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/soft_timer.h"
#include "control/tamzu_main.h"
#include "support/proc.h"

namespace {

std::atomic<long> wall_offset_s{0};

long real_clock_gettime(clockid_t id, struct timespec* ts)
{
    return syscall(SYS_clock_gettime, id, ts);
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts)
{
    long r = real_clock_gettime(id, ts);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += wall_offset_s.load();
    return (int)r;
}

extern "C" int gettimeofday(struct timeval* tv, void*)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

extern "C" time_t time(time_t* out)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

namespace {

std::atomic<long long> fired_at_ms{0};

void note_fired(soft_timer*, void*)
{
    fired_at_ms = mono_ms();
}

TEST(soft_timer_clock, a_timer_armed_before_the_wall_clock_jumps_back_an_hour_fires_on_time)
{
    const long long kDelayMs = 300;
    const long long kGiveUpMs = 20000;  // far below the hour a wall clock would add
    soft_timer_set_clock(get_time_ms);
    soft_timer timer{};
    wall_offset_s = 0;
    struct timeval before;
    gettimeofday(&before, nullptr);
    long long armed_at = mono_ms();
    ASSERT_EQ(soft_timer_add(&timer, kDelayMs, note_fired, nullptr), 0);

    wall_offset_s = -3600;
    struct timeval after;
    gettimeofday(&after, nullptr);
    ASSERT_LE(after.tv_sec, before.tv_sec - 3599) << "the fake wall clock did not jump";
    ASSERT_LE(time(nullptr), before.tv_sec - 3599);

    // The main loop's pass: run the list, sleep a little, until it fired.
    while (fired_at_ms.load() == 0 && mono_ms() - armed_at < kGiveUpMs) {
        soft_timer_run();
        usleep(20000);
    }
    wall_offset_s = 0;
    soft_timer_remove(&timer);
    ASSERT_NE(fired_at_ms.load(), 0) << "the timer waited for the wall clock";
    EXPECT_GE(fired_at_ms.load() - armed_at, kDelayMs);
}

TEST(soft_timer_clock, the_daemon_clock_ignores_the_wall_clock)
{
    uint64_t first = get_time_ms();
    wall_offset_s = -3600;
    uint64_t second = get_time_ms();
    wall_offset_s = 7200;
    uint64_t third = get_time_ms();
    wall_offset_s = 0;
    EXPECT_GE(second, first);
    EXPECT_GE(third, second);
    EXPECT_LT(third - first, 60000u);
}

}  // namespace
