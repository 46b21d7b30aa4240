// Checks of reloaded video settings; see reload_checks.h.
#include "support/reload_checks.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/proc.h"
#include "support/slowdown.h"

namespace {

const char* const kMainRtspSock = "/var/run/main_video";
// An H.264 loop idles 150 ms between tests of its start condition, the 265
// loop a second.
const int kH264IdleMs = 150;
const int kH265IdleMs = 1000;
// The detection thread's wake-up after its pause.
const int kPauseLateBaseMs = 150;

// The first call as traced_ms_on_channel finds it, waiting up to wait_ms;
// -1 if none.
long long first_channel_call(const std::string& trace, const std::string& name, int chn, long long from_ms,
                             int wait_ms)
{
    // Each poll reads the whole trace again, as it may still be growing. at keeps its -1 when
    // wait_ms pass without a matching call.
    long long at = -1;
    wait_until(
        [&] {
            std::vector<long long> calls = traced_ms_on_channel(trace, name, chn, from_ms);
            return !calls.empty() && (at = calls.front()) >= 0;
        },
        wait_ms);
    return at;
}

// Fails unless what happened (at, -1: never) within bound_ms after from_ms.
testing::AssertionResult came_within(const char* what, long long at, long long from_ms, int bound_ms)
{
    if (at < 0)
        return testing::AssertionFailure() << what << " never came";
    // The bound itself still passes: asked for at 1000 with a bound of 300, 1300 is in time and
    // 1301 is not. A time before from_ms would pass too, so callers search the trace from from_ms
    // on.
    if (at - from_ms > bound_ms)
        return testing::AssertionFailure() << what << " came " << at - from_ms << " ms after the reload was asked for, "
                                           << "beyond " << bound_ms << " ms";
    return testing::AssertionSuccess();
}

}  // namespace

main_rtsp_reader::~main_rtsp_reader()
{
    // The order matters: the flag lets the thread leave its loop, where poll returns after 100 ms
    // at the latest, and the descriptor is closed only once the thread no longer uses it.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
}

bool main_rtsp_reader::start(int timeout_ms)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the last byte is left alone, so the path stays terminated.
    strncpy(addr.sun_path, kMainRtspSock, sizeof(addr.sun_path) - 1);
    bool connected = wait_until(
        [&] {
            // Each try takes a new socket, since one whose connect failed cannot be relied on for
            // another. Trying again covers a listener that is not up yet.
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && connect(fd, (struct sockaddr*)&addr, sizeof(addr)) == 0) {
                fd_ = fd;
                return true;
            }
            if (fd >= 0)
                close(fd);
            return false;
        },
        timeout_ms);
    if (!connected)
        return false;
    // Started only after fd_ is set, as the thread reads it without a lock.
    thread_ = std::thread([this] {
        char buf[65536];
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0)
                break;
            // Held for the append alone and not during poll or read, so bytes() and size() do not
            // wait for the stream.
            std::lock_guard<std::mutex> g(lock_);
            bytes_.append(buf, (size_t)n);
        }
    });
    return true;
}

std::string main_rtsp_reader::bytes(size_t from)
{
    std::lock_guard<std::mutex> g(lock_);
    // A caller can note size() before an action and pass it here afterwards to get only what came
    // since. The test is needed because substr throws for a start past the end.
    return from < bytes_.size() ? bytes_.substr(from) : std::string();
}

size_t main_rtsp_reader::size()
{
    std::lock_guard<std::mutex> g(lock_);
    return bytes_.size();
}

testing::AssertionResult h265_route_switched(const std::string& trace, bool on, long long requested_ms, int wait_ms,
                                             int main_fps)
{
    // The main loop runs the reload that "/dialogs/setid" asked for at its
    // next pass, as it runs a due timer.
    const int pass = soft_timer_deadline_ms(0);
    // With the route off, only the start of channel 2 is checked: one pass of the main loop plus
    // one idle wait of the H.264 loop. A pass of 50 ms would give a bound of 200 ms.
    if (!on) {
        long long started = first_channel_call(trace, "IMP_Encoder_StartRecvPic", 2, requested_ms, wait_ms);
        if (started >= 0)
            printf("265 route off: encoder channel 2 started %lld ms after the reload was asked for\n",
                   started - requested_ms);
        // wait_ms limits the search and the bound decides the verdict. With wait_ms above the
        // bound, a late start is reported with its delay and not as one that never came.
        return came_within("the start of encoder channel 2", started, requested_ms, pass + kH264IdleMs);
    }
    long long stopped = first_channel_call(trace, "IMP_Encoder_StopRecvPic", 2, requested_ms, wait_ms);
    // The stop may take one frame longer than the pass: 40 ms at 25 frames a second. A rate of 0
    // or less counts as 1, which avoids a division by zero and allows 1000 ms.
    testing::AssertionResult r =
        came_within("the stop of encoder channel 2", stopped, requested_ms, pass + 1000 / (main_fps > 0 ? main_fps : 1));
    if (!r)
        return r;
    // This bound also runs from the request, not from the stop of channel 2, so a slow stop uses
    // up part of it.
    long long started = first_channel_call(trace, "IMP_Encoder_StartRecvPic", 0, requested_ms, wait_ms);
    r = came_within("the start of encoder channel 0", started, requested_ms, pass + kH265IdleMs);
    if (!r)
        return r;
    printf("265 route on: encoder channel 2 stopped %lld ms and channel 0 started %lld ms after the reload was "
           "asked for\n",
           stopped - requested_ms, started - requested_ms);
    // Looks only at what the trace holds by now, from the stop until after channel 0 started; a
    // restart that comes later is not seen here.
    if (!traced_ms_on_channel(trace, "IMP_Encoder_StartRecvPic", 2, stopped).empty())
        return testing::AssertionFailure() << "encoder channel 2 started again after it stopped for the 265 route";
    return testing::AssertionSuccess();
}

std::string output_after_load(const std::string& out, int load)
{
    // load counts from 1. Each search starts one character behind the last hit, so the same line
    // is not found twice. The result begins with the marker of that load and runs to the end of
    // out, later loads included.
    size_t at = std::string::npos;
    for (int i = 0; i < load; i++) {
        at = out.find("set rtsp type:", at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos)
            return "";
    }
    return out.substr(at);
}

testing::AssertionResult rectangle_from_next_pass(const std::string& out, int load, const std::string& old_range,
                                                  const std::string& new_range)
{
    const std::string after = output_after_load(out, load);
    // A load that was found is never empty here, as its text begins with the marker.
    if (after.empty())
        return testing::AssertionFailure() << "the daemon printed no load number " << load;
    // One showing of the old range is allowed and a second is not, while the new one must show at
    // least once: 1 old and 3 new pass, 0 and 0 fail. The two texts must not contain each other,
    // or one showing would count for both.
    int old_seen = count_in(after, old_range), new_seen = count_in(after, new_range);
    if (old_seen > 1 || new_seen == 0)
        return testing::AssertionFailure() << "after the load, " << old_seen << " examinations showed \""
                                           << old_range << "\" and " << new_seen << " showed \"" << new_range
                                           << "\"";
    return testing::AssertionSuccess();
}

testing::AssertionResult hit_paused_for(const std::string& trace, long long report_ms, int timeout_ms, int wait_ms)
{
    // The pause itself takes timeout_ms, so wait_ms comes on top of it. report_ms must be on the
    // monotonic clock, as the times in the trace are.
    long long resumed = first_channel_call(trace, "IMP_IVS_StartRecvPic", 0, report_ms, timeout_ms + wait_ms);
    if (resumed < 0)
        return testing::AssertionFailure() << "detection did not resume after the hit reported at " << report_ms;
    const long long pause = resumed - report_ms;
    printf("detection resumed %lld ms after the hit's report, for a time-out of %d ms\n", pause, timeout_ms);
    // Resuming early fails as well as resuming late. If slowed_ms gives 150, a time-out of 5000 ms
    // accepts a pause from 5000 to 5150 ms, both included.
    if (pause < timeout_ms || pause > timeout_ms + slowed_ms(kPauseLateBaseMs))
        return testing::AssertionFailure() << "detection resumed " << pause << " ms after the hit's report, for a "
                                           << "time-out of " << timeout_ms << " ms";
    return testing::AssertionSuccess();
}
