// In-process video rig for the hand-off tests: the platform stand-in and the
// video port brought up, the hand-off threads started, and a main-loop
// thread that runs the soft timers every 200 ms as tamzu_main does. The
// camera shows the stand-in's test pattern, whose noise is new to the
// encoder in most pictures, so each stream runs at its configured bit rate.
// Each test runs in a child process of its own so that every rig starts
// fresh.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct rig_config {
    uint8_t res_main = 1;  // 640 x 480
    uint8_t res_sub = 4;   // 352 x 288
    uint8_t fps_main = 25;
    uint8_t fps_sub = 15;
    int kbps_main = 2048;
    int kbps_sub = 512;
    uint8_t main_enable = 1;
    uint8_t sub_enable = 1;
    uint8_t h265 = 0;
    std::vector<std::string> env;  // NAME=value for the platform stand-in
    bool loops = true;             // false: sockets and accept threads only
};

// Brings the video up and starts the hand-offs; false when a step failed.
bool rig_start(const rig_config& cfg);

// Runs body in a forked child and expects it to pass; the child's failures
// are printed by gtest as they happen.
void run_isolated(const std::function<void()>& body, int timeout_ms = 240000);

// Platform call trace of the rig (TAMZU_PLATFORM_TRACE); each line ends with
// " @" and the call's time in monotonic microseconds.
std::string rig_trace_path();
// Lines of the trace that start with call, as the argument text before " -> ".
std::vector<std::string> trace_calls(const std::string& call);
// First integer in a trace argument text (the channel), -1 when none.
int trace_channel(const std::string& args);

// True when a SIP client holds hand-off slot slot (read under the socket lock).
bool sip_slot_taken(int slot);

// Makes a platform call fail (TAMZU_PLATFORM_FAIL) or stop failing ("").
void rig_set_faults(const std::string& list);
