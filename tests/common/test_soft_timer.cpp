// Soft-timer list on a fake clock: order, re-arming, removal, run results and
// arming from other threads while the main loop runs the list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/soft_timer.h"

namespace {

// Drives the process-wide soft-timer list without real waiting: tests install fake_clock as its
// time source, move fake_now by hand and call soft_timer_run to fire what has come due. Callbacks
// leave their trace in fired or in counters, which the tests compare with the expected order or
// count. The list outlives a test, so the fixture takes its timers off at the end, while the
// threaded tests fire theirs until none is pending. fake_now is atomic because the threaded tests
// read it on one thread while another may move it.
std::atomic<uint64_t> fake_now{0};

uint64_t fake_clock(void)
{
    return fake_now.load();
}

// Has no lock, so it suits only the tests that run the list on the test's own thread; the threaded
// tests count in atomics instead.
std::vector<int> fired;

// The user pointer carries a small integer, not an address, so that one callback can tell the
// timers apart.
void record_cb(soft_timer*, void* user)
{
    fired.push_back((int)(intptr_t)user);
}

class SoftTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts far above zero so that a test can set the clock back by 60000 without wrapping
        // the unsigned value.
        fake_now = 1000000;
        soft_timer_set_clock(fake_clock);
        fired.clear();
        // A zeroed timer counts as idle, so it can be passed to soft_timer_remove before it was
        // ever armed.
        memset(timers, 0, sizeof(timers));
    }
    void TearDown() override
    {
        // Removing an idle timer does no harm, so all eight go through without tracking which are
        // pending. The timers are members of the fixture, and one left on the list would outlive
        // its storage.
        for (auto& t : timers)
            soft_timer_remove(&t);
        // Nothing of this test may stay on the process-wide list.
        EXPECT_EQ(soft_timer_run(), 0u);
    }
    void advance(uint64_t ms) { fake_now += ms; }

    soft_timer timers[8];
};

TEST_F(SoftTimer, FiresInExpiryOrderAndEqualExpiriesInArmingOrder)
{
    ASSERT_EQ(soft_timer_add(&timers[0], 300, record_cb, (void*)0), 0);
    ASSERT_EQ(soft_timer_add(&timers[1], 100, record_cb, (void*)1), 0);
    ASSERT_EQ(soft_timer_add(&timers[2], 300, record_cb, (void*)2), 0);
    ASSERT_EQ(soft_timer_add(&timers[3], 100, record_cb, (void*)3), 0);
    ASSERT_EQ(soft_timer_add(&timers[4], 200, record_cb, (void*)4), 0);
    advance(50);
    // A timer armed later with an earlier expiry goes in front of them all.
    ASSERT_EQ(soft_timer_add(&timers[5], 10, record_cb, (void*)5), 0);

    // Timer 5 was armed at 50 with a delay of 10 and expires at 60, so 10 ms remain. The next
    // expiry, 100, would have given 50.
    EXPECT_EQ(soft_timer_run(), 10u);
    EXPECT_TRUE(fired.empty());
    advance(1000);
    EXPECT_EQ(soft_timer_run(), 0u);
    EXPECT_EQ(fired, (std::vector<int>{5, 1, 3, 4, 0, 2}));
}

TEST_F(SoftTimer, RunFiresOnlyDueTimersAndReturnsTimeToTheNext)
{
    EXPECT_EQ(soft_timer_run(), 0u);  // empty list
    soft_timer_add(&timers[0], 100, record_cb, (void*)0);
    soft_timer_add(&timers[1], 250, record_cb, (void*)1);
    EXPECT_EQ(soft_timer_run(), 100u);
    EXPECT_TRUE(fired.empty());
    advance(99);
    EXPECT_EQ(soft_timer_run(), 1u);
    advance(1);  // due at exactly its expiry
    // Timer 0 fires at 100, and the result is the wait for timer 1: 250 - 100 = 150.
    EXPECT_EQ(soft_timer_run(), 150u);
    EXPECT_EQ(fired, (std::vector<int>{0}));
    advance(150);
    EXPECT_EQ(soft_timer_run(), 0u);
    EXPECT_EQ(fired, (std::vector<int>{0, 1}));
}

TEST_F(SoftTimer, RunResultIsCutToLow32Bits)
{
    // The low 32 bits of 2^32 + 5 are 5. Only the returned wait is cut: the timer keeps its full
    // expiry and does not fire early.
    soft_timer_add(&timers[0], (1ull << 32) + 5, record_cb, nullptr);
    EXPECT_EQ(soft_timer_run(), 5u);
    EXPECT_TRUE(fired.empty());
}

TEST_F(SoftTimer, ReArmMovesAPendingTimer)
{
    soft_timer_add(&timers[0], 100, record_cb, (void*)0);
    soft_timer_add(&timers[1], 200, record_cb, (void*)1);
    soft_timer_add(&timers[0], 300, record_cb, (void*)7);  // moved behind timers[1]
    EXPECT_EQ(soft_timer_run(), 200u);
    advance(200);
    EXPECT_EQ(soft_timer_run(), 100u);
    EXPECT_EQ(fired, (std::vector<int>{1}));
    advance(100);
    EXPECT_EQ(soft_timer_run(), 0u);
    // Fired once, at the new expiry, with the new user data.
    EXPECT_EQ(fired, (std::vector<int>{1, 7}));

    // Moving it earlier works too.
    soft_timer_add(&timers[0], 500, record_cb, (void*)0);
    soft_timer_add(&timers[0], 5, record_cb, (void*)0);
    EXPECT_EQ(soft_timer_run(), 5u);
}

struct rearm_state {
    int calls = 0;
    uint64_t delay = 2000;
};

// Arms the timer from inside its own callback, with the delay counted from the clock at that
// moment and not from the expiry that just passed.
void rearm_cb(soft_timer* t, void* user)
{
    auto* st = static_cast<rearm_state*>(user);
    st->calls++;
    soft_timer_add(t, st->delay, rearm_cb, user);
}

TEST_F(SoftTimer, CallbackReArmsItsOwnTimerNeverTwiceInOneRun)
{
    rearm_state st;
    soft_timer_add(&timers[0], 2000, rearm_cb, &st);
    advance(2000);
    EXPECT_EQ(soft_timer_run(), 2000u);
    EXPECT_EQ(st.calls, 1);
    advance(1999);
    EXPECT_EQ(soft_timer_run(), 1u);
    EXPECT_EQ(st.calls, 1);
    // A late main-loop pass still calls it once; the next expiry counts from then.
    advance(201);
    // The second expiry was 4000 after the start and the clock stands at 2000 + 1999 + 201 = 4200.
    // Counting from the call gives a full 2000; counting from the missed expiry would give 1800.
    EXPECT_EQ(soft_timer_run(), 2000u);
    EXPECT_EQ(st.calls, 2);
}

// The result of soft_timer_remove is 0 for a null, never armed, fired or pending timer, so it
// cannot tell a caller whether the callback has run. The run results and fired show what changed.
TEST_F(SoftTimer, RemoveOfIdleFiredAndNullTimers)
{
    EXPECT_EQ(soft_timer_remove(nullptr), 0);
    EXPECT_EQ(soft_timer_remove(&timers[0]), 0);  // never armed
    soft_timer_add(&timers[1], 10, record_cb, (void*)1);
    soft_timer_add(&timers[2], 20, record_cb, (void*)2);
    advance(10);
    soft_timer_run();
    EXPECT_EQ(soft_timer_remove(&timers[1]), 0);  // already fired
    EXPECT_EQ(soft_timer_run(), 10u);              // timers[2] still pending
    EXPECT_EQ(soft_timer_remove(&timers[2]), 0);  // pending: taken off
    EXPECT_EQ(soft_timer_run(), 0u);
    advance(100);
    soft_timer_run();
    EXPECT_EQ(fired, (std::vector<int>{1}));
}

TEST_F(SoftTimer, RemoveFromTheMiddleKeepsTheRest)
{
    for (int i = 0; i < 4; i++)
        soft_timer_add(&timers[i], 10 * (i + 1), record_cb, (void*)(intptr_t)i);
    // Timer 2 is taken from between two others and timer 0 from the front, so both kinds of
    // unlinking are covered.
    soft_timer_remove(&timers[2]);
    soft_timer_remove(&timers[0]);
    advance(100);
    soft_timer_run();
    EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST_F(SoftTimer, DelayZeroIsDueAtTheNextRun)
{
    soft_timer_add(&timers[0], 0, record_cb, (void*)4);
    EXPECT_EQ(soft_timer_run(), 0u);
    EXPECT_EQ(fired, (std::vector<int>{4}));
}

TEST_F(SoftTimer, NullTimerOrCallbackIsRefusedAndChangesNothing)
{
    EXPECT_EQ(soft_timer_add(nullptr, 10, record_cb, nullptr), -1);
    soft_timer_add(&timers[0], 100, record_cb, (void*)3);
    advance(40);
    // The refusal must come before the pending timer is touched: its old expiry leaves 100 - 40 =
    // 60, where a re-arm would leave 10.
    EXPECT_EQ(soft_timer_add(&timers[0], 10, nullptr, nullptr), -1);
    EXPECT_EQ(timers[0].callback, &record_cb);
    EXPECT_EQ(soft_timer_run(), 60u);  // still pending, old expiry
    advance(60);
    soft_timer_run();
    EXPECT_EQ(fired, (std::vector<int>{3}));
    // An idle timer refused with a null callback stays idle.
    EXPECT_EQ(soft_timer_add(&timers[1], 0, nullptr, nullptr), -1);
    EXPECT_EQ(soft_timer_run(), 0u);
}

TEST_F(SoftTimer, ClockSetBackDelaysPendingTimers)
{
    soft_timer_add(&timers[0], 1000, record_cb, nullptr);
    fake_now -= 60000;
    // The expiry is a fixed point in time, so setting the clock back adds to the wait: 1000 +
    // 60000 = 61000.
    EXPECT_EQ(soft_timer_run(), 61000u);
    EXPECT_TRUE(fired.empty());
}

// The callback arms other timers and removes one that is due in the same run.
soft_timer* victim;
void arm_others_cb(soft_timer*, void* user)
{
    fired.push_back(100);
    auto* others = static_cast<soft_timer*>(user);
    soft_timer_add(&others[0], 0, record_cb, (void*)6);
    soft_timer_remove(victim);
}

TEST_F(SoftTimer, CallbackSeesTheListAsItNowStands)
{
    victim = &timers[2];
    soft_timer_add(&timers[0], 10, arm_others_cb, &timers[1]);
    soft_timer_add(&timers[2], 10, record_cb, (void*)2);
    advance(10);
    // Timers 0 and 2 are both due. The first callback records 100, arms timers[1] with no delay
    // and takes timers[2] off before its turn, so the same run goes on to record 6 and never 2. A
    // run over a list of due timers collected beforehand would do the opposite.
    EXPECT_EQ(soft_timer_run(), 0u);
    EXPECT_EQ(fired, (std::vector<int>{100, 6}));
}

// Threads arm, re-arm and remove their own timers while the main thread runs
// the list; every final arming must fire exactly once.
std::atomic<int> thread_fires[4][16];

// Each timer gets its own counter through user, so a lost timer shows as 0 and a doubled one as 2.
void count_cb(soft_timer*, void* user)
{
    auto* counter = static_cast<std::atomic<int>*>(user);
    counter->fetch_add(1);
}

TEST(SoftTimerThreads, ArmingFromOtherThreadsLosesAndDuplicatesNothing)
{
    fake_now = 5000000;
    soft_timer_set_clock(fake_clock);
    constexpr int threads = 4, per_thread = 16, rounds = 300;
    // Static storage outlives the threads, and the lambdas can use it without a capture.
    static soft_timer ts[threads][per_thread];
    memset(ts, 0, sizeof(ts));
    for (auto& row : thread_fires)
        for (auto& c : row)
            c = 0;

    std::atomic<bool> stop{false};
    std::thread runner([&] {
        while (!stop) {
            soft_timer_run();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> armers;
    for (int t = 0; t < threads; t++) {
        armers.emplace_back([t] {
            for (int r = 0; r < rounds; r++) {
                for (int i = 0; i < per_thread; i++) {
                    // Far in the future: churn only, never due while the clock stands.
                    soft_timer_add(&ts[t][i], 1000000 + (uint64_t)((r * 7 + i) % 13), count_cb,
                                   &thread_fires[t][i]);
                    if ((r + i) % 5 == 0)
                        soft_timer_remove(&ts[t][i]);
                }
            }
            // The churn leaves some timers armed and some removed. This last pass arms every timer
            // of the thread again, so each must be pending exactly once, whatever happened before.
            for (int i = 0; i < per_thread; i++)
                soft_timer_add(&ts[t][i], 1000000 + (uint64_t)i, count_cb, &thread_fires[t][i]);
        });
    }
    for (auto& a : armers)
        a.join();
    stop = true;
    runner.join();

    for (int t = 0; t < threads; t++)
        for (int i = 0; i < per_thread; i++)
            EXPECT_EQ(thread_fires[t][i].load(), 0) << "fired before its time " << t << "/" << i;
    // The longest final delay is 1000000 + 15, so one jump of 2000000 makes all 64 timers due in a
    // single run.
    fake_now += 2000000;
    EXPECT_EQ(soft_timer_run(), 0u);
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < per_thread; i++)
            EXPECT_EQ(thread_fires[t][i].load(), 1) << "timer " << t << "/" << i;
}

TEST(SoftTimerThreads, TimersArmedWhileTheListRunsAllFireOnce)
{
    fake_now = 9000000;
    soft_timer_set_clock(fake_clock);
    constexpr int threads = 4, per_thread = 16;
    static soft_timer ts[threads][per_thread];
    memset(ts, 0, sizeof(ts));
    for (auto& row : thread_fires)
        for (auto& c : row)
            c = 0;

    std::atomic<int> armed{0};
    std::atomic<bool> stop{false};
    std::thread runner([&] {
        while (!stop) {
            // The runner moves the clock itself, so delays of 0, 1 and 2 come due while other
            // threads are still arming.
            fake_now += 1;
            soft_timer_run();
        }
    });
    std::vector<std::thread> armers;
    for (int t = 0; t < threads; t++) {
        armers.emplace_back([t, &armed] {
            for (int i = 0; i < per_thread; i++) {
                soft_timer_add(&ts[t][i], (uint64_t)(i % 3), count_cb, &thread_fires[t][i]);
                armed++;
                std::this_thread::yield();
            }
        });
    }
    for (auto& a : armers)
        a.join();
    // Give the runner time to catch up, then drain what is left.
    auto all_fired = [&] {
        for (int t = 0; t < threads; t++)
            for (int i = 0; i < per_thread; i++)
                if (thread_fires[t][i] == 0)
                    return false;
        return true;
    };
    // Waits at least 2000 * 5 ms, about ten seconds, before giving up, so a lost timer fails the
    // counts below instead of hanging the test.
    for (int i = 0; i < 2000 && !all_fired(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    runner.join();
    // With the runner joined, only this thread runs the list; 100 is well past the longest delay
    // of 2.
    fake_now += 100;
    EXPECT_EQ(soft_timer_run(), 0u);
    EXPECT_EQ(armed.load(), threads * per_thread);
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < per_thread; i++)
            EXPECT_EQ(thread_fires[t][i].load(), 1) << "timer " << t << "/" << i;
}

}  // namespace
