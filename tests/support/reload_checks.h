// Checks that a running tamzu_main takes up reloaded video settings at their
// readers' next use, judged from the platform's timed call trace (the daemon
// started with TAMZU_PLATFORM_TRACE=<trace> and TAMZU_PLATFORM_TRACE_TIME=1)
// and from the daemon's standard output. Shared by the video and vision
// tests and by the table over the reloadable settings.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

// A client of the main RTSP hand-off socket "/var/run/main_video" that reads
// everything in the background, as the RTSP server does; while it is there
// the main-stream loop, or the 265 loop, keeps streaming.
class main_rtsp_reader {
public:
    main_rtsp_reader() = default;
    ~main_rtsp_reader();
    main_rtsp_reader(const main_rtsp_reader&) = delete;
    main_rtsp_reader& operator=(const main_rtsp_reader&) = delete;

    // Connects, retrying until the socket exists, and starts reading.
    bool start(int timeout_ms);
    // What arrived so far, from offset from on, and how much.
    std::string bytes(size_t from = 0);
    size_t size();

private:
    int fd_ = -1;
    std::mutex lock_;
    std::string bytes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// "/sys/rtsp/code" reloaded ("/dialogs/setid" sent at requested_ms), a
// main_rtsp_reader connected since before: the stream loops switched the
// main socket's encoder channel at their next pass. Turned on (265): the
// main loop, which tests the route before every poll, stopped channel 2
// within one picture period (main_fps) of the reload's pass, channel 2 did
// not start again, and the 265 loop, which tests it every second while it
// idles, started channel 0. Turned off: the main loop, idle for 150 ms at a
// time, started channel 2. Waits up to wait_ms for the switch.
testing::AssertionResult h265_route_switched(const std::string& trace, bool on, long long requested_ms,
                                             int wait_ms, int main_fps = 25);

// What the daemon printed (out: its standard output) after the last stream
// line of its load number load (1: the load at start-up); empty before it.
std::string output_after_load(const std::string& out, int load);

// The motion rectangle reloaded: of the examinations the daemon printed
// ("web range:(left-right), (top-bottom)") after its load number load, at
// most the first shows old_range, read just before the load, and at least
// one shows new_range.
testing::AssertionResult rectangle_from_next_pass(const std::string& out, int load, const std::string& old_range,
                                                  const std::string& new_range);

// The hit reported to "/ui/move/result" at report_ms (as the user-interface
// process recorded it) paused detection for timeout_ms: the detector's input
// came back that long after the report, never sooner and later only by a
// wake-up of the detection thread. Waits up to timeout_ms + wait_ms.
testing::AssertionResult hit_paused_for(const std::string& trace, long long report_ms, int timeout_ms,
                                        int wait_ms);
