// Speed of the video hand-off, printed for a person to read:
//  1. fan-out of one main-stream pack to 11 SIP clients through send_stream
//     against a plain loop of send calls of the same bytes to 11 unix sockets;
//  2. added latency from the moment a stream is in hand (GetStream returned,
//     ready to be released once passed on) to its arrival at the clients;
//  3. CPU use with the video up and no client connected (loops idle);
//  4. with 1 and 10 SIP clients that never read, the largest gap that a
//     healthy SIP client and a healthy RTSP sub-stream client see until every
//     never-reader has been dropped (target: under 100 ms).
// The hand-off binds its fixed sockets under /var/run, so the program runs itself
// inside tools/sandbox.sh (root needed).
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "common/soft_timer.h"
#include "common/log.h"
#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/handoff_client.h"
#include "media/handoff_slots.h"
#include "media/rtsp_handoff.h"
#include "support/sandbox_reexec.h"
#include "t31_video_port/t31_video.h"

#define CLIENTS VIDEO_SWAP_SLOTS

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static uint64_t now_ms_clock(void)
{
    return (uint64_t)(now_ns() / 1000000);
}

// 11 socket pairs; a reader thread per pair drains the far end and notes
// when a given byte count has arrived.
struct client_set {
    int ours[CLIENTS];
    int theirs[CLIENTS];
    std::atomic<uint64_t> got[CLIENTS];
    std::atomic<int64_t> last_arrival_ns[CLIENTS];
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;

    client_set()
    {
        for (int i = 0; i < CLIENTS; i++) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
                perror("socketpair");
                exit(1);
            }
            ours[i] = sv[0];
            theirs[i] = sv[1];
            got[i] = 0;
            last_arrival_ns[i] = 0;
        }
        for (int i = 0; i < CLIENTS; i++)
            readers.emplace_back([this, i] {
                std::vector<char> buf(1 << 20);
                for (;;) {
                    ssize_t n = read(theirs[i], buf.data(), buf.size());
                    if (n <= 0)
                        return;
                    last_arrival_ns[i] = now_ns();
                    got[i] += (uint64_t)n;
                }
            });
    }
    ~client_set()
    {
        for (int i = 0; i < CLIENTS; i++)
            shutdown(ours[i], SHUT_RDWR);
        for (auto& t : readers)
            t.join();
        for (int i = 0; i < CLIENTS; i++) {
            close(ours[i]);
            close(theirs[i]);
        }
    }
    void wait_all(uint64_t bytes)
    {
        for (int i = 0; i < CLIENTS; i++)
            while (got[i] < bytes)
                sched_yield();
    }
};

static void bench_fan_out(size_t pack_len, int rounds)
{
    client_set cs;
    for (int i = 0; i < CLIENTS; i++)
        g_video_swap_server.slot[i] = {cs.ours[i], 0, 0};
    g_rtsp_handoff_server.main_peer_fd = -1;

    std::vector<uint8_t> ring(pack_len + 4096);
    for (size_t i = 0; i < ring.size(); i++)
        ring[i] = (uint8_t)(i * 131 + 7);
    ring[0] = ring[1] = ring[2] = 0;
    ring[3] = 1;
    encoder_pack pack = {};
    pack.offset = 0;
    pack.length = (uint32_t)pack_len;
    encoder_stream stream = {};
    stream.ring_base = (uintptr_t)ring.data();
    stream.ring_size = (uint32_t)ring.size();
    stream.packs = &pack;
    stream.pack_count = 1;
    std::vector<uint8_t> msg(pack_len + 1, 0x55);

    // Each round starts with empty socket buffers, so that only the cost of
    // handing the bytes over is timed, not the readers' pace; the two ways
    // alternate so that both see the same machine state.
    uint64_t sent = 0;
    double t_fan = 0, t_plain = 0;
    for (int r = 0; r < rounds; r++) {
        int64_t t0 = now_ns();
        send_stream(&g_video_swap_ctx, &stream, VIDEO_STREAM_MAIN);
        int64_t t1 = now_ns();
        sent += pack_len + 1;
        cs.wait_all(sent);
        int64_t t2 = now_ns();
        for (int i = 0; i < CLIENTS; i++)
            send(cs.ours[i], msg.data(), msg.size(), MSG_NOSIGNAL);
        int64_t t3 = now_ns();
        sent += pack_len + 1;
        cs.wait_all(sent);
        t_fan += (double)(t1 - t0);
        t_plain += (double)(t3 - t2);
    }
    for (auto& slot : g_video_swap_server.slot)
        slot = {-1, 0, 0};
    double per_fan = t_fan / rounds / 1000.0, per_plain = t_plain / rounds / 1000.0;
    printf("fan-out %6zu-byte pack to %d clients: send_stream %8.2f us, plain send loop %8.2f us, ratio %.2f\n",
           pack_len, CLIENTS, per_fan, per_plain, per_fan / per_plain);
}

// One captured encoder stream, replayed from memory.
struct captured_stream {
    std::vector<uint8_t> bytes;
    std::vector<encoder_pack> packs;
};

// Copies streams of the real main encoder, so that the latency runs see
// real pack sizes without the encoder competing for the processor.
static std::vector<captured_stream> capture_main(int streams)
{
    std::vector<captured_stream> out;
    const int chn = 2;
    IMP_Encoder_StartRecvPic(chn);
    while ((int)out.size() < streams) {
        if (IMP_Encoder_PollingStream(chn, 2000) < 0)
            continue;
        encoder_stream s;
        if (IMP_Encoder_GetStream(chn, &s, true) < 0)
            continue;
        captured_stream c;
        for (uint32_t k = 0; k < s.pack_count; k++) {
            encoder_pack p = s.packs[k];
            const uint8_t* ring = (const uint8_t*)s.ring_base;
            uint32_t rem = s.ring_size - p.offset;
            size_t at = c.bytes.size();
            if (rem < p.length) {
                c.bytes.insert(c.bytes.end(), ring + p.offset, ring + s.ring_size);
                c.bytes.insert(c.bytes.end(), ring, ring + (p.length - rem));
            } else {
                c.bytes.insert(c.bytes.end(), ring + p.offset, ring + p.offset + p.length);
            }
            p.offset = (uint32_t)at;
            c.packs.push_back(p);
        }
        IMP_Encoder_ReleaseStream(chn, &s);
        out.push_back(std::move(c));
    }
    IMP_Encoder_StopRecvPic(chn);
    return out;
}

// Each stream passed on as the main loop does; the time from the stream
// being in hand to the arrival of its last byte at the clients.
static void bench_latency(const std::vector<captured_stream>& streams, int clients)
{
    client_set cs;
    for (int i = 0; i < clients; i++)
        g_video_swap_server.slot[i] = {cs.ours[i], 0, 0};
    std::vector<double> all_ms, worst_ms, call_ms;
    uint64_t expect = 0;
    for (const auto& c : streams) {
        encoder_stream s = {};
        s.ring_base = (uintptr_t)c.bytes.data();
        s.ring_size = (uint32_t)c.bytes.size();
        s.packs = const_cast<encoder_pack*>(c.packs.data());
        s.pack_count = (uint32_t)c.packs.size();
        for (const auto& p : c.packs)
            if (p.length > 4)
                expect += p.length + 1;
        usleep(40000);  // one picture time apart, as the encoder delivers them
        int64_t ready = now_ns();
        send_stream(&g_video_swap_ctx, &s, VIDEO_STREAM_MAIN);
        call_ms.push_back((double)(now_ns() - ready) / 1e6);
        double worst = 0;
        for (int i = 0; i < clients; i++) {
            while (cs.got[i] < expect)
                sched_yield();
            double ms = (double)(cs.last_arrival_ns[i] - ready) / 1e6;
            all_ms.push_back(ms);
            worst = std::max(worst, ms);
        }
        worst_ms.push_back(worst);
    }
    for (auto& slot : g_video_swap_server.slot)
        slot = {-1, 0, 0};
    printf("latency, stream in hand -> its last byte at a client, %d client(s), %zu streams: "
           "p50 %.3f ms, p99 %.3f ms; slowest client per stream p99 %.3f ms, max %.3f ms\n",
           clients, worst_ms.size(), percentile(all_ms, 0.5), percentile(all_ms, 0.99), percentile(worst_ms, 0.99),
           percentile(worst_ms, 1.0));
    printf("  of which inside send_stream (all bytes handed to the sockets): p50 %.3f ms, p99 %.3f ms\n",
           percentile(call_ms, 0.5), percentile(call_ms, 0.99));
}

static double cpu_seconds(const char* path)
{
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* p = strrchr(buf, ')');
    if (!p)
        return 0;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime.
    sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

static double hand_off_threads_cpu(void)
{
    const char* names[] = {"get_264_video_s", "get_265_video_s", "video_accept_th", "trtsp_video_acc",
                           "trtsp_subvideo_"};
    double sum = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[320], comm[64] = {0};
        snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
        FILE* c = fopen(path, "r");
        if (!c)
            continue;
        if (fgets(comm, sizeof(comm), c))
            comm[strcspn(comm, "\n")] = '\0';
        fclose(c);
        for (const char* n : names) {
            if (strcmp(comm, n) == 0) {
                snprintf(path, sizeof(path), "/proc/self/task/%s/stat", e->d_name);
                sum += cpu_seconds(path);
            }
        }
    }
    closedir(d);
    return sum;
}

static void bench_idle_cpu(int seconds)
{
    video_swap_thread_create();
    trtsp_server_resouce_init();
    sleep(2);  // let the loops start, find nobody and stop
    double p0 = cpu_seconds("/proc/self/stat"), h0 = hand_off_threads_cpu();
    int64_t t0 = now_ns();
    for (int i = 0; i < seconds * 5; i++) {
        soft_timer_run();
        usleep(200000);
    }
    double wall = (double)(now_ns() - t0) / 1e9;
    double p1 = cpu_seconds("/proc/self/stat"), h1 = hand_off_threads_cpu();
    printf("idle, video up, no client, %.1f s: hand-off threads %.2f%% of a core, whole process %.2f%% "
           "(the platform stand-in's camera and encoders included)\n",
           wall, 100.0 * (h1 - h0) / wall, 100.0 * (p1 - p0) / wall);
}

// A client that reads everything and notes the largest pause between two
// arrivals once armed.
struct healthy_reader {
    handoff_client c;
    std::atomic<uint64_t> got{0};
    std::atomic<int64_t> armed_ns{0};
    std::atomic<int64_t> worst_gap_ns{0};
    std::thread thread;
    explicit healthy_reader(const char* path)
    {
        c.connect_to(path);
        thread = std::thread([this] {
            std::vector<char> buf(1 << 20);
            int64_t last = 0;
            for (;;) {
                ssize_t n = read(c.fd(), buf.data(), buf.size());
                if (n <= 0)
                    return;
                int64_t t = now_ns();
                int64_t armed = armed_ns.load();
                if (armed && last)
                    worst_gap_ns = std::max(worst_gap_ns.load(), t - std::max(last, armed));
                last = t;
                got += (uint64_t)n;
            }
        });
    }
    ~healthy_reader()
    {
        shutdown(c.fd(), SHUT_RDWR);
        thread.join();
    }
};

// Waits up to ms for exactly n SIP slots to be taken; false on time-out.
static bool wait_sip_slots(int n, int ms)
{
    int64_t end = now_ns() + (int64_t)ms * 1000000;
    while (sip_slots_taken() != n) {
        if (now_ns() > end)
            return false;
        usleep(10000);
    }
    return true;
}

// Needs the hand-off threads running (bench_idle_cpu starts them). Every
// never-reader holds a slot of its own: the clients of an earlier run must
// have left theirs (a slot is freed at the next send to it), or a newcomer
// is turned away at once and would count as dropped.
static void bench_never_readers(int count)
{
    if (!wait_sip_slots(0, 10000)) {
        fprintf(stderr, "SIP slots still taken by an earlier run\n");
        return;
    }
    healthy_reader sip(VIDEO_SWAP_SOCK_PATH), sub(RTSP_SUB_SOCK_PATH);
    std::vector<handoff_client> stalled(count);
    bool connected = sip.c.fd() >= 0 && sub.c.fd() >= 0;
    for (auto& c : stalled)
        connected = c.connect_to(VIDEO_SWAP_SOCK_PATH) && connected;
    if (!connected) {
        fprintf(stderr, "cannot connect to the hand-off sockets\n");
        return;
    }
    if (!wait_sip_slots(count + 1, 10000)) {
        fprintf(stderr, "only %d of %d SIP clients hold a slot\n", sip_slots_taken(), count + 1);
        return;
    }
    while (sip.got == 0 || sub.got == 0)
        usleep(10000);
    int64_t t0 = now_ns();
    sip.armed_ns = t0;
    sub.armed_ns = t0;
    // Until every never-reader has been hung up on (or 60 s); once the time
    // is up each one is still looked at once.
    size_t dropped = 0;
    for (auto& c : stalled) {
        int64_t left_ms = 60000 - (now_ns() - t0) / 1000000;
        if (c.wait_hangup((int)std::max<int64_t>(left_ms, 1)))
            dropped++;
    }
    double secs = (double)(now_ns() - t0) / 1e9;
    printf("%2d never-reading SIP client(s): %zu dropped after %.1f s; largest gap healthy SIP client %.1f ms, "
           "healthy RTSP sub client %.1f ms\n",
           count, dropped, secs, (double)sip.worst_gap_ns / 1e6, (double)sub.worst_gap_ns / 1e6);
}

int main(int argc, char** argv)
{
    if (!getenv("TAMZU_SANDBOX"))
        return reexec_in_sandbox(argc, argv, TAMZU_SANDBOX_SCRIPT, TAMZU_BINARY_DIR);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    soft_timer_set_clock(now_ms_clock);
    log_level = 0;
    Global_usr_data.rtsp_main_enable = 1;
    Global_usr_data.rtsp_sub_enable = 1;
    Global_usr_data.m_main_bitrate = 2048;
    Global_usr_data.m_sub_bitrate = 512;
    if (_t31_video_init(2, 1, 25, 15, 2048, 512) != 0) {
        fprintf(stderr, "video bring-up failed\n");
        return 1;
    }
    for (size_t len : {1500, 8000, 60000})
        bench_fan_out(len, 3000);
    std::vector<captured_stream> streams = capture_main(250);
    size_t total = 0, largest = 0;
    for (const auto& c : streams) {
        total += c.bytes.size();
        largest = std::max(largest, c.bytes.size());
    }
    printf("replayed main streams (2048 kbit/s configured): mean %zu bytes, largest %zu bytes\n",
           total / streams.size(), largest);
    bench_latency(streams, 1);
    bench_latency(streams, CLIENTS);
    bench_idle_cpu(20);
    for (int n : {1, 10})
        bench_never_readers(n);
    fflush(stdout);
    _exit(0);
}
