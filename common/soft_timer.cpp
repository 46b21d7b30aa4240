// Soft-timer list; see soft_timer.h.
#include "soft_timer.h"

#include <mutex>

// Keeps armed timers in a singly linked list sorted by expiry, so soft_timer_run needs to look
// only at the head. One lock guards both the list and the clock pointer. soft_timer_set_clock must
// run before the first timer is armed, because soft_timer_add calls the clock unconditionally.
static soft_timer* soft_timer_list = nullptr;
static soft_timer_clock_fn soft_timer_clock = nullptr;
static std::mutex soft_timer_lock;

int soft_timer_set_clock(soft_timer_clock_fn clock)
{
    std::lock_guard<std::mutex> guard(soft_timer_lock);
    soft_timer_clock = clock;
    return 0;
}

// Caller holds soft_timer_lock. True when the timer was pending.
static bool unlink_timer(soft_timer* timer)
{
    for (soft_timer** link = &soft_timer_list; *link; link = &(*link)->next) {
        if (*link == timer) {
            *link = timer->next;
            timer->next = nullptr;
            return true;
        }
    }
    return false;
}

int soft_timer_add(soft_timer* timer, uint64_t delay_ms, soft_timer_callback callback, void* user_data)
{
    if (!timer || !callback)
        return -1;
    std::lock_guard<std::mutex> guard(soft_timer_lock);
    // Re-arming a pending timer moves it; linking the same record twice would corrupt the list.
    unlink_timer(timer);
    timer->expiry_ms = soft_timer_clock() + delay_ms;
    timer->callback = callback;
    timer->user_data = user_data;
    // Behind every timer with the same expiry, so equal expiries fire in arming order.
    soft_timer** link = &soft_timer_list;
    // With expiries 100, 200 and 300 queued, a new 200 stops at the 300 and goes in before it.
    while (*link && (*link)->expiry_ms <= timer->expiry_ms)
        link = &(*link)->next;
    timer->next = *link;
    *link = timer;
    return 0;
}

int soft_timer_remove(soft_timer* timer)
{
    if (!timer)
        return 0;
    std::lock_guard<std::mutex> guard(soft_timer_lock);
    unlink_timer(timer);
    return 0;
}

uint32_t soft_timer_run(void)
{
    for (;;) {
        soft_timer* due;
        {
            std::lock_guard<std::mutex> guard(soft_timer_lock);
            if (!soft_timer_list)
                return 0;
            uint64_t now = soft_timer_clock();
            // The result is the wait until the next expiry; 0 is returned only for an empty list.
            if (now < soft_timer_list->expiry_ms)
                return (uint32_t)(soft_timer_list->expiry_ms - now);
            due = soft_timer_list;
            // The timer is detached before its callback runs unlocked, so the callback may arm it
            // again; soft_timer_remove no longer finds it by then.
            soft_timer_list = due->next;
            due->next = nullptr;
        }
        if (due->callback)
            due->callback(due, due->user_data);
    }
}
