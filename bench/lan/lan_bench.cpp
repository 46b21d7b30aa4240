// Speed of the LAN services, printed for a person to read. The real daemon
// runs in the sandbox; the peer host is the network namespace "lan" on the
// other end of the veth link eth0.
//  1. discover: time from a discover request leaving the peer to the first
//     answer reaching it, against a plain UDP echo between the same two
//     hosts on the same link, interleaved in one run;
//  2. broadcast audio: latency from a datagram leaving the peer to its frame
//     reaching the speaker stand-in (p50, p99), and the share of datagrams
//     lost under a steady 50 per second stream (LAN_BENCH_SECONDS, default 60).
// Needs root (private namespaces); it runs itself inside tools/sandbox.sh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "support/lan_peer.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "support/sandbox_reexec.h"
#include "support/ulaw_ref.h"

#define UNIT_ADDR "192.168.1.23"
#define PEER_ADDR "192.168.1.100"
#define ECHO_PORT 9999
#define SPEAKER_FIFO "/tmp/speaker.fifo"
#define FRAME_BYTES 320
#define DATAGRAM_BYTES 172
#define HEADER_BYTES 12
#define SAMPLES 160

// Waits up to timeout_ms for one datagram; false when none came.
static bool receive_one(int fd, int timeout_ms)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) != 1)
        return false;
    char buf[2048];
    return recv(fd, buf, sizeof(buf), 0) >= 0;
}

static void echo_server(int fd, std::atomic<bool>* stop)
{
    char buf[2048];
    while (!*stop) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) != 1)
            continue;
        struct sockaddr_in from = {};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr*)&from, &len);
        if (n >= 0)
            sendto(fd, buf, (size_t)n, 0, (struct sockaddr*)&from, len);
    }
}

static void bench_discover(int rounds)
{
    int echo_fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ECHO_PORT);
    inet_pton(AF_INET, UNIT_ADDR, &sa.sin_addr);
    if (echo_fd < 0 || bind(echo_fd, (struct sockaddr*)&sa, sizeof(sa)) != 0) {
        perror("echo bind");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread echo(echo_server, echo_fd, &stop);
    int peer_echo = socket_in_netns("lan", PEER_ADDR, 0);
    int peer_lan = socket_in_netns("lan", "0.0.0.0", 8400);
    const std::string request =
        "<event><active>discover</active><type>req</type><id>3010001010203</id></event>";
    std::vector<int64_t> echo_us, discover_us;
    int lost = 0;
    for (int r = 0; r < rounds; r++) {
        for (int e = 0; e < 5; e++) {
            int64_t t0 = now_us();
            udp_send_to(peer_echo, UNIT_ADDR, ECHO_PORT, std::string(80, 'e'));
            if (receive_one(peer_echo, 1000))
                echo_us.push_back(now_us() - t0);
        }
        int64_t t0 = now_us();
        udp_send_to(peer_lan, UNIT_ADDR, 8400, request);
        if (!receive_one(peer_lan, 2000)) {
            lost++;
            continue;
        }
        int64_t first = now_us();
        discover_us.push_back(first - t0);
        receive_one(peer_lan, 1000);  // the second and third answers
        receive_one(peer_lan, 1000);
        // The listener pauses 100 ms after its third send; a request sent
        // before that would measure the pause.
        int64_t idle_at = first + 350000;
        if (now_us() < idle_at)
            usleep((useconds_t)(idle_at - now_us()));
    }
    stop = true;
    echo.join();
    close(echo_fd);
    close(peer_echo);
    close(peer_lan);
    double echo_p50 = percentile(echo_us, 0.5), disc_p50 = percentile(discover_us, 0.5);
    printf("discover -> first answer: %zu requests, p50 %.0f us, p99 %.0f us, unanswered %d\n", discover_us.size(),
           disc_p50, percentile(discover_us, 0.99), lost);
    printf("plain UDP echo, same link: %zu round trips, p50 %.0f us, p99 %.0f us\n", echo_us.size(), echo_p50,
           percentile(echo_us, 0.99));
    printf("ratio discover/echo (p50): %.2f\n", echo_p50 > 0 ? disc_p50 / echo_p50 : 0.0);
}

// Datagram n carries n in its first four sample codes (one nibble each, never
// a code whose expansion another code shares) and a pattern after them.
static void make_datagram(uint32_t n, uint8_t* d)
{
    memset(d, 0, HEADER_BYTES);
    for (int i = 0; i < SAMPLES; i++)
        d[HEADER_BYTES + i] = (uint8_t)(0x20 + ((n * 7 + (uint32_t)i) % 64));
    for (int k = 0; k < 4; k++)
        d[HEADER_BYTES + k] = (uint8_t)(0x10 + ((n >> (4 * k)) & 0xF));
}

static void bench_broadcast(int fifo_fd, int seconds)
{
    const int count = seconds * 50;
    std::vector<int64_t> sent_at(count, 0), heard_at(count, 0);
    std::map<std::string, int> index;
    for (int n = 0; n < count; n++) {
        uint8_t d[DATAGRAM_BYTES];
        make_datagram((uint32_t)n, d);
        index[ulaw_ref_frame(d + HEADER_BYTES, SAMPLES)] = n;
    }
    std::atomic<bool> done{false};
    int unknown = 0, out_of_order = 0;
    std::thread reader([&] {
        std::string frame;
        char buf[4096];
        int last = -1;
        while (!done) {
            struct pollfd pfd = {fifo_fd, POLLIN, 0};
            if (poll(&pfd, 1, 100) != 1)
                continue;
            ssize_t n = read(fifo_fd, buf, sizeof(buf));
            if (n <= 0)
                continue;
            int64_t t = now_us();
            frame.append(buf, (size_t)n);
            while (frame.size() >= FRAME_BYTES) {
                auto it = index.find(frame.substr(0, FRAME_BYTES));
                frame.erase(0, FRAME_BYTES);
                if (it == index.end()) {
                    unknown++;
                    continue;
                }
                if (it->second < last)
                    out_of_order++;
                last = it->second;
                heard_at[it->second] = t;
            }
        }
    });
    int peer = socket_in_netns("lan", PEER_ADDR, 0);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int n = 0; n < count; n++) {
        uint8_t d[DATAGRAM_BYTES];
        make_datagram((uint32_t)n, d);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        sent_at[n] = now_us();
        udp_send_to(peer, "224.0.2.1", 50001, std::string((const char*)d, DATAGRAM_BYTES));
        next.tv_nsec += 20000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
    }
    wait_until([&] { return heard_at[count - 1] != 0; }, 3000);
    done = true;
    reader.join();
    close(peer);
    std::vector<int64_t> latency;
    for (int n = 0; n < count; n++)
        if (heard_at[n])
            latency.push_back(heard_at[n] - sent_at[n]);
    int lost = count - (int)latency.size();
    if (getenv("LAN_BENCH_TRACE"))
        for (int n = 0; n < count && n < 40; n++)
            printf("datagram %d: %.1f ms\n", n, heard_at[n] ? (heard_at[n] - sent_at[n]) / 1000.0 : -1.0);
    printf("broadcast audio, %d datagrams at 50/s for %d s: latency to the speaker p50 %.1f ms, p99 %.1f ms, "
           "min %.1f ms, max %.1f ms\n",
           count, seconds, percentile(latency, 0.5) / 1000, percentile(latency, 0.99) / 1000,
           percentile(latency, 0.0) / 1000, percentile(latency, 1.0) / 1000);
    // The speaker plays at exactly the sender's rate, so a stall anywhere
    // (a busy machine) leaves frames queued for the rest of the broadcast:
    // the first seconds show the path's own latency.
    std::vector<int64_t> early(latency.begin(), latency.begin() + std::min<size_t>(latency.size(), 250));
    printf("broadcast audio, first %zu datagrams: latency p50 %.1f ms, p99 %.1f ms\n", early.size(),
           percentile(early, 0.5) / 1000, percentile(early, 0.99) / 1000);
    printf("broadcast audio loss: %d of %d (%.3f %%), frames out of order %d, foreign frames %d\n", lost, count,
           100.0 * lost / count, out_of_order, unknown);
}

int main(int argc, char** argv)
{
    if (!getenv("TAMZU_SANDBOX"))
        return reexec_in_sandbox(argc, argv, TAMZU_SANDBOX_SCRIPT, TAMZU_BINARY_DIR);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int seconds = getenv("LAN_BENCH_SECONDS") ? atoi(getenv("LAN_BENCH_SECONDS")) : 60;
    if (!sandbox_lan()) {
        fprintf(stderr, "LAN set-up failed\n");
        return 1;
    }
    sandbox_write("/tamzu/data/sys.xml",
                  "<sys><panel><index>1</index></panel><talk><building>1</building><unit>1</unit>"
                  "<floor>2</floor><family>3</family></talk><network><mac>02:00:00:12:34:56</mac></network></sys>");
    if (mkfifo(SPEAKER_FIFO, 0600) != 0) {
        perror("mkfifo");
        return 1;
    }
    // Opened before the daemon, so that the speaker's open finds a reader.
    int fifo_fd = open(SPEAKER_FIFO, O_RDONLY | O_NONBLOCK);
    test_process daemon;
    proc_options opt;
    opt.env = {"TAMZU_PLATFORM_SPEAKER=" SPEAKER_FIFO};
    if (fifo_fd < 0 || !daemon.start({TAMZU_MAIN_BIN, "-v", "0"}, opt)) {
        fprintf(stderr, "daemon start failed\n");
        return 1;
    }
    bool up = wait_until(
        [] {
            std::string igmp = read_file("/proc/net/igmp");
            return igmp.find("010909EE") != std::string::npos && igmp.find("010200E0") != std::string::npos;
        },
        20000);
    if (!up) {
        fprintf(stderr, "the daemon did not join both groups\n%s\n", daemon.out().c_str());
        return 1;
    }
    if (!getenv("LAN_BENCH_NO_DISCOVER"))
        bench_discover(40);
    bench_broadcast(fifo_fd, seconds);
    daemon.signal(SIGKILL);
    daemon.wait(5000);
    close(fifo_fd);
    return 0;
}
