// One-shot soft timers on one process-wide list sorted by expiry. Any thread
// arms or removes; only the main loop runs them, callbacks without the lock.
#pragma once

#include <cstdint>

struct soft_timer;
typedef void (*soft_timer_callback)(soft_timer* timer, void* user_data);
typedef uint64_t (*soft_timer_clock_fn)(void);

// Caller-owned; a zero-filled record is idle.
struct soft_timer {
    soft_timer* next;
    uint64_t expiry_ms;
    soft_timer_callback callback;
    void* user_data;
};

int soft_timer_set_clock(soft_timer_clock_fn clock);
int soft_timer_add(soft_timer* timer, uint64_t delay_ms, soft_timer_callback callback, void* user_data);
int soft_timer_remove(soft_timer* timer);
uint32_t soft_timer_run(void);
