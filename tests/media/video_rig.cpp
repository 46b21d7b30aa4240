// In-process video rig; see video_rig.h.
#include "media/video_rig.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "common/soft_timer.h"
#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/handoff_util.h"
#include "media/rtsp_handoff.h"
#include "platform/host_env.h"
#include "support/proc.h"
#include "t31_video_port/t31_video.h"

// Brings up the video port, the hand-off sockets and the RTSP server inside the calling process,
// with a detached thread running the soft timers. Starting the rig changes process-wide state
// (environment, signal handling, global settings, timer clock), which is why test bodies go
// through run_isolated, whose forked child takes all of it away on exit. The trace helpers read
// back the file named in the environment during the start.
#define RIG_TRACE "/tmp/media_rig_trace.txt"
#define RIG_MAIN_LOOP_MS 200
static uint64_t rig_clock(void)
{
    return (uint64_t)mono_ms();
}

bool rig_start(const rig_config& cfg)
{
    // Writing to a socket whose peer has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    unlink(RIG_TRACE);  // the trace of an earlier rig in this sandbox
    setenv("TAMZU_PLATFORM_TRACE", RIG_TRACE, 1);
    setenv("TAMZU_PLATFORM_TRACE_TIME", "1", 1);
    // Applied after the trace settings, so an entry can override them. The split is at the first
    // '=', so a value may itself contain that sign.
    for (const auto& e : cfg.env) {
        auto eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    soft_timer_set_clock(rig_clock);
    Global_usr_data.main_resolution = cfg.res_main;
    Global_usr_data.sub_resolution = cfg.res_sub;
    Global_usr_data.main_framerate = cfg.fps_main;
    Global_usr_data.sub_framerate = cfg.fps_sub;
    Global_usr_data.m_main_bitrate = cfg.kbps_main;
    Global_usr_data.m_sub_bitrate = cfg.kbps_sub;
    Global_usr_data.rtsp_main_enable = cfg.main_enable;
    Global_usr_data.rtsp_sub_enable = cfg.sub_enable;
    Global_usr_data.rtsp_h265 = cfg.h265;
    if (_t31_video_init(cfg.res_main, cfg.res_sub, cfg.fps_main, cfg.fps_sub, cfg.kbps_main, cfg.kbps_sub) != 0)
        return false;
    Global_usr_data.video_up = 1;
    if (cfg.loops) {
        video_swap_thread_create();
        if (g_video_swap_server.m_vserver_fd < 0)
            return false;
    } else {
        video_swap_server* s = &g_video_swap_server;
        // -1 marks a free slot, which sip_slot_taken relies on; 0 would be a valid descriptor.
        // This must be done before the accept thread starts.
        for (auto& slot : s->slot)
            slot = {-1, 0, 0};
        s->m_vserver_fd = tlocal_unixsock_server_init(VIDEO_SWAP_SOCK_PATH, s->sock_buf_size);
        if (s->m_vserver_fd < 0 || listen(s->m_vserver_fd, s->backlog) < 0)
            return false;
        if (media_thread_start(video_accept_thread, s) != 0)
            return false;
    }
    if (trtsp_server_resouce_init() != 0)
        return false;
    std::thread([] {
        for (;;) {
            soft_timer_run();
            usleep(RIG_MAIN_LOOP_MS * 1000);
        }
    }).detach();
    return true;
}

void run_isolated(const std::function<void()>& body, int timeout_ms)
{
    // Output still buffered at the fork would be copied into the child and printed twice.
    fflush(stdout);
    // The child inherits the failures recorded so far: only its own count.
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts_before = result->total_part_count();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        fflush(stdout);
        fflush(stderr);
        bool failed = false;
        for (int i = parts_before; i < result->total_part_count(); i++)
            failed = failed || result->GetTestPartResult(i).failed();
        // _exit runs no exit handlers or static destructors, which could clash with rig threads
        // still running; hence the explicit flushes above.
        _exit(failed ? 1 : 0);
    }
    int status = -1;
    // With WNOHANG, waitpid returns 0 while the child runs, so polling goes on until the child is
    // reaped or time is up. After a kill, the blocking waitpid below reaps it.
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "test child timed out";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "test child failed, status " << status;
}

std::string rig_trace_path()
{
    return RIG_TRACE;
}

std::vector<std::string> trace_calls(const std::string& call)
{
    std::vector<std::string> out;
    std::istringstream lines(read_whole_lines(RIG_TRACE));
    std::string line;
    // The space keeps a call from matching longer names that begin with it.
    std::string prefix = call + " ";
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        // A line without an arrow is kept to its end.
        auto arrow = line.find(" -> ");
        out.push_back(line.substr(prefix.size(), arrow == std::string::npos ? std::string::npos : arrow - prefix.size()));
    }
    return out;
}

int trace_channel(const std::string& args)
{
    // A minus sign is skipped, so "-1" yields 1, and a digit inside a name counts too.
    for (size_t i = 0; i < args.size(); i++)
        if (isdigit((unsigned char)args[i]))
            return atoi(args.c_str() + i);
    return -1;
}

void rig_set_faults(const std::string& list)
{
    if (list.empty())
        unsetenv("TAMZU_PLATFORM_FAIL");
    else
        setenv("TAMZU_PLATFORM_FAIL", list.c_str(), 1);
    // Comes after the environment change so that the reload sees the new list.
    imp_host::reload_config();
}

bool sip_slot_taken(int slot)
{
    // The lock covers only this read, so the answer may be outdated on return; slot must be a
    // valid index.
    video_sock_mutex_lock();
    bool in = g_video_swap_server.slot[slot].fd != -1;
    video_sock_mutex_unlock();
    return in;
}

