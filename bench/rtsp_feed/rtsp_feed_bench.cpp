// Speed of the RTSP client feed, printed for a person to read: a GStreamer
// RTSP server on loopback serves an H.264 clip at 25 and at 60 pictures a
// second; the feed relays it to one SIP client (a socket pair in slot 0).
//  - latency: from the moment the last RTP packet of a picture's slice
//    passes the loopback interface (a packet socket on lo sees it) to the
//    arrival of that slice at the SIP client (the feed's 8 ms pause inside
//    the slot mutex included);
//  - rate: pictures a second that reach the client against the served rate;
//  - shut-down: from the moment the camera's RTCP BYE passes lo to the
//    feed's "Closing the stream." line, over several short sessions.
// The camera binds a fixed port, so the program runs itself inside
// tools/sandbox.sh (root needed).
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/rtsp_feed.h"
#include "support/proc.h"
#include "support/sandbox_reexec.h"

#define CAMERA_PORT 8554
#define CLIP_SECONDS 20
#define BYE_SESSIONS 7

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Arrival time of every slice (NAL types 1 and 5) the SIP client reads.
static std::vector<int64_t> read_slices(int fd)
{
    std::vector<int64_t> out;
    std::string buf;
    char chunk[65536];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            break;
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            break;
        int64_t t = now_ns();
        buf.append(chunk, (size_t)n);
        size_t pos = 0;
        while (buf.size() - pos >= 5) {
            uint32_t len = (uint8_t)buf[pos] | (uint32_t)(uint8_t)buf[pos + 1] << 8 |
                           (uint32_t)(uint8_t)buf[pos + 2] << 16 | (uint32_t)(uint8_t)buf[pos + 3] << 24;
            if (buf.size() - pos < 4 + (size_t)len)
                break;
            int type = (uint8_t)buf[pos + 5] & 0x1f;
            if (type == 1 || type == 5)
                out.push_back(t);
            pos += 4 + len;
        }
        buf.erase(0, pos);
    }
    return out;
}

// True when a compound RTCP packet holds a BYE.
static bool rtcp_has_bye(const uint8_t* p, ssize_t n)
{
    for (ssize_t at = 0; at + 4 <= n && (p[at] >> 6) == 2;) {
        if (p[at + 1] == 203)
            return true;
        at += 4 * ((p[at + 2] << 8 | p[at + 3]) + 1);
    }
    return false;
}

// Times at which the last RTP packet of each H.264 slice (a single-unit
// packet of type 1 or 5, or the end of an FU-A fragmented one) passes lo,
// and, in *bye, the time of the last RTCP packet with a BYE.
static std::vector<int64_t> sniff_slices(const std::atomic<bool>* running, int64_t* bye)
{
    std::vector<int64_t> out;
    int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    struct sockaddr_ll ll = {};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = (int)if_nametoindex("lo");
    if (fd < 0 || bind(fd, (struct sockaddr*)&ll, sizeof(ll)) != 0) {
        perror("packet socket");
        return out;
    }
    uint8_t pkt[2048];
    while (*running) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        struct sockaddr_ll from;
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(fd, pkt, sizeof(pkt), 0, (struct sockaddr*)&from, &fl);
        int64_t t = now_ns();
        // lo shows each packet twice (outgoing and incoming): take one.
        if (n < 28 || from.sll_pkttype == PACKET_OUTGOING || pkt[9] != IPPROTO_UDP)
            continue;
        size_t ip = (size_t)(pkt[0] & 0x0F) * 4;
        const uint8_t* rtp = pkt + ip + 8;
        ssize_t len = n - (ssize_t)ip - 8;
        if (len >= 8 && rtcp_has_bye(rtp, len))
            *bye = t;
        if (len < 14 || (rtp[0] >> 6) != 2 || (rtp[1] & 0x7F) != 96 || (rtp[0] & 0x10))
            continue;
        const uint8_t* pl = rtp + 12 + 4 * (rtp[0] & 0x0F);
        int kind = pl[0] & 0x1F;
        if (kind == 28)
            kind = (pl[1] & 0x40) ? (pl[1] & 0x1F) : 0;
        if (kind == 1 || kind == 5)
            out.push_back(t);
    }
    close(fd);
    return out;
}

// Standard error goes through a pipe while it is captured; the time of the
// first line that holds the text is kept, and every line goes on to the real
// standard error.
class stderr_watch {
public:
    explicit stderr_watch(const char* text) : text_(text)
    {
        fflush(stderr);
        saved_ = dup(2);
        if (pipe(fds_) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        dup2(fds_[1], 2);
        close(fds_[1]);
        thread_ = std::thread([this] { read_lines(); });
    }
    ~stderr_watch() { finish(); }
    // Ends the capture once every line written so far is read; the time the
    // text was seen, 0 when it never was.
    int64_t finish()
    {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            if (thread_.joinable())
                thread_.join();
            close(saved_);
            saved_ = -1;
            if (fds_[0] >= 0)
                close(fds_[0]);
        }
        return seen_;
    }

private:
    void read_lines()
    {
        std::string line;
        char c;
        while (read(fds_[0], &c, 1) == 1) {
            line += c;
            if (c != '\n')
                continue;
            if (!seen_ && line.find(text_) != std::string::npos)
                seen_ = now_ns();
            if (write(saved_, line.data(), line.size()) < 0) {
            }
            line.clear();
        }
    }
    const char* text_;
    int saved_ = -1;
    int fds_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<int64_t> seen_{0};
};

static double rate(const std::vector<int64_t>& t)
{
    return t.size() < 2 ? 0 : (double)(t.size() - 1) * 1e9 / (double)(t.back() - t.front());
}

// One feed session of the camera's /video: the slices sent and read, and
// the times of the last BYE and of the feed's closing line.
struct session_times {
    std::vector<int64_t> sent, got;
    int64_t bye = 0, closed = 0;
};

static bool make_clip(const std::string& clip, int fps, int seconds)
{
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x480:rate=" +
                      std::to_string(fps) + " -t " + std::to_string(seconds) +
                      " -c:v libx264 -preset ultrafast -bf 0 -g " + std::to_string(fps) +
                      " -x264-params repeat-headers=1 -pix_fmt yuv420p -f h264 " + clip;
    std::string err;
    if (run_process({"/bin/sh", "-c", cmd}, nullptr, &err, proc_options(), 120000) != 0) {
        fprintf(stderr, "ffmpeg: %s\n", err.c_str());
        return false;
    }
    return true;
}

static bool feed_session(const std::string& clip, session_times* out)
{
    test_process cam;
    if (!cam.start({"/usr/bin/python3", TAMZU_SOURCE_DIR "/tests/media/rtsp_camera.py", std::to_string(CAMERA_PORT),
                    clip, clip, clip}) ||
        !cam.wait_out("ready", 20000)) {
        fprintf(stderr, "camera did not start: %s\n", cam.err().c_str());
        return false;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return false;
    for (auto& slot : g_video_swap_server.slot)
        slot = {-1, 0, 0};
    g_video_swap_server.slot[0].fd = sv[0];
    std::atomic<bool> sniffing{true};
    std::thread sniffer([&] { out->sent = sniff_slices(&sniffing, &out->bye); });
    std::thread reader([&] { out->got = read_slices(sv[1]); });

    std::string url = "rtsp://127.0.0.1:" + std::to_string(CAMERA_PORT) + "/video";
    Global_usr_data.rtsp_feed_url[0].set(url.c_str());
    Global_usr_data.rtsp_feed_device = 2;
    Global_usr_data.rtsp_feed_state = 1;
    {
        stderr_watch closing("Closing the stream.");
        std::thread feed([] { get_rtsp_feed_video_stream_loop(nullptr); });
        feed.join();
        out->closed = closing.finish();
    }
    reader.join();
    sniffing = false;
    sniffer.join();
    video_sock_mutex_lock();
    if (g_video_swap_server.slot[0].fd >= 0)
        close(g_video_swap_server.slot[0].fd);
    g_video_swap_server.slot[0].fd = -1;
    video_sock_mutex_unlock();
    close(sv[1]);
    cam.signal(SIGKILL);
    cam.wait(5000);
    return true;
}

static bool run(int fps)
{
    std::string clip = "/tmp/bench_clip" + std::to_string(fps) + ".h264";
    session_times st;
    if (!make_clip(clip, fps, CLIP_SECONDS) || !feed_session(clip, &st))
        return false;
    const std::vector<int64_t>& sent = st.sent;
    const std::vector<int64_t>& got = st.got;

    // The k-th picture sent is the k-th slice read (one slice a picture, no
    // loss on loopback).
    size_t n = std::min(sent.size(), got.size());
    std::vector<double> lat;
    for (size_t k = 0; k < n; k++)
        lat.push_back((double)(got[k] - sent[k]) / 1e6);
    printf("served %d pictures/s for %d s: %zu pictures sent, %zu relayed\n", fps, CLIP_SECONDS, sent.size(),
           got.size());
    printf("  latency server -> SIP client: p50 %.1f ms, p99 %.1f ms, max %.1f ms (8 ms pause included)\n",
           percentile(lat, 0.5), percentile(lat, 0.99), percentile(lat, 1.0));
    printf("  rate: served %.1f pictures/s, relayed %.1f pictures/s\n", rate(sent), rate(got));
    return n > 0;
}

// Short sessions that end with the camera's BYE: how long the own stream
// stays withheld after it.
static bool run_byes(void)
{
    std::string clip = "/tmp/bench_clip_bye.h264";
    if (!make_clip(clip, 25, 2))
        return false;
    std::vector<double> ms;
    for (int i = 0; i < BYE_SESSIONS; i++) {
        session_times st;
        if (!feed_session(clip, &st))
            return false;
        if (!st.bye || !st.closed) {
            printf("session %d: %s\n", i + 1, st.bye ? "no closing line" : "no BYE seen on lo");
            return false;
        }
        ms.push_back((double)(st.closed - st.bye) / 1e6);
    }
    printf("camera's last BYE -> \"Closing the stream.\" over %d sessions: p50 %.1f ms, max %.1f ms (target 100 ms)\n",
           BYE_SESSIONS, percentile(ms, 0.5), percentile(ms, 1.0));
    return true;
}

int main(int argc, char** argv)
{
    if (!getenv("TAMZU_SANDBOX"))
        return reexec_in_sandbox(argc, argv, TAMZU_SANDBOX_SCRIPT, TAMZU_BINARY_DIR);
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool ok = run(25);
    ok = run(60) && ok;
    ok = run_byes() && ok;
    return ok ? 0 : 1;
}
