// Start-up, signals and main loop of tamzu_main: what other control code
// needs of them.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/misc_config.h"

typedef void (*deferred_action_fn)(void);

// Actions for the main thread; the main loop empties each slot with one
// exchange before running what it took.
extern std::atomic<deferred_action_fn> deferred_action_a;
extern std::atomic<deferred_action_fn> deferred_action_b;

extern config_section* app_config;

// Monotonic clock in milliseconds: the clock of the soft-timer list; setting
// the system time does not move it.
uint64_t get_time_ms(void);

// The termination sequence; runs at most once and ends the process with the
// signal number as exit status. A second caller returns at once.
void tamzu_main_finish(int sig);

// Ends the daemon as a signal would, on the calling thread: the termination
// sequence runs here and nothing after the call executes.
[[noreturn]] void tamzu_raise(int sig);

// Signal handling of the daemon: SIGPIPE ignored; SIGINT, SIGTSTP, SIGTERM
// and SIGALRM blocked in every thread and taken by one signal thread, which
// runs their sequences in thread context; SIGSEGV ends the process with 11.
// Must run before any other thread exists.
int tamzu_signals_init(void);

void load_app_config(void);
