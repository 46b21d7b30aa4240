// Round trip of a bus request to tamzu_main's "/dialogs/run" against two
// baselines served by a trivial echo server in a child process (as the
// daemon is one): a plain UDP ping-pong over one socket kept open, and the
// fresh-socket request, which opens, binds, sends, polls, receives and
// closes a socket of its own each time, as a bus request must. Measured in
// the same run, interleaved in blocks. Prints the medians and the ratios of
// the bus to both; the limit is 1.1 times the fresh-socket request.
//
//   bench_bus [round_trips]      (tamzu_main must serve 127.0.0.1:9810)
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bus/tmsg.h"

#define BLOCK 500
#define PING_SIZE 64
#define WAIT_MS 400
#define FRESH_LIMIT 1.1  // the bus against the fresh-socket request

static double now_us()
{
    using namespace std::chrono;
    return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

static int bound_socket(struct sockaddr_in* addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr->sin_port = 0;
    socklen_t len = sizeof(*addr);
    if (fd < 0 || bind(fd, (struct sockaddr*)addr, sizeof(*addr)) != 0 ||
        getsockname(fd, (struct sockaddr*)addr, &len) != 0) {
        perror("socket");
        exit(1);
    }
    return fd;
}

// One fresh-socket request: the least a bus request can do.
static bool fresh_socket_request(const struct sockaddr_in& to, const char* ping, size_t len, char* buf, size_t size)
{
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = false;
    if (bind(fd, (struct sockaddr*)&local, sizeof(local)) == 0 &&
        sendto(fd, ping, len, 0, (const struct sockaddr*)&to, sizeof(to)) == (ssize_t)len) {
        struct pollfd pfd = {fd, POLLIN, 0};
        ok = poll(&pfd, 1, WAIT_MS) == 1 && recv(fd, buf, size, 0) >= 0;
    }
    close(fd);
    return ok;
}

static pid_t start_echo(int fd)
{
    pid_t pid = fork();
    if (pid == 0) {
        char buf[2048];
        for (;;) {
            struct sockaddr_in from;
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr*)&from, &len);
            if (n >= 0)
                sendto(fd, buf, (size_t)n, 0, (struct sockaddr*)&from, len);
        }
    }
    return pid;
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int main(int argc, char** argv)
{
    int total = argc > 1 ? atoi(argv[1]) : 20000;
    struct sockaddr_in echo_addr = {}, client_addr = {};
    int echo_fd = bound_socket(&echo_addr);
    int client_fd = bound_socket(&client_addr);
    pid_t echo = start_echo(echo_fd);

    char ping[PING_SIZE];
    snprintf(ping, sizeof(ping), "POST /dialogs/run MSG/1.0\r\n\r\n");  // same size as the request
    size_t ping_len = sizeof("POST /dialogs/run MSG/1.0\r\n\r\n") - 1;
    char buf[2048];

    std::vector<double> bus_us, udp_us, fresh_us;
    int failed = 0;
    tmsg m;
    for (int done = 0; done < total; done += BLOCK) {
        for (int i = 0; i < BLOCK; i++) {
            double t0 = now_us();
            if (m.request("/dialogs/run", nullptr) != 200)
                failed++;
            bus_us.push_back(now_us() - t0);
        }
        for (int i = 0; i < BLOCK; i++) {
            double t0 = now_us();
            sendto(client_fd, ping, ping_len, 0, (struct sockaddr*)&echo_addr, sizeof(echo_addr));
            struct pollfd pfd = {client_fd, POLLIN, 0};
            if (poll(&pfd, 1, WAIT_MS) == 1)
                recv(client_fd, buf, sizeof(buf), 0);
            else
                failed++;
            udp_us.push_back(now_us() - t0);
        }
        for (int i = 0; i < BLOCK; i++) {
            double t0 = now_us();
            if (!fresh_socket_request(echo_addr, ping, ping_len, buf, sizeof(buf)))
                failed++;
            fresh_us.push_back(now_us() - t0);
        }
    }
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);

    double bus = median(bus_us), udp = median(udp_us), fresh = median(fresh_us);
    printf("round trips: %zu bus, %zu plain UDP, %zu fresh-socket, %d failed\n", bus_us.size(), udp_us.size(),
           fresh_us.size(), failed);
    printf("median bus request (/dialogs/run):  %.1f us\n", bus);
    printf("median plain UDP ping-pong:         %.1f us\n", udp);
    printf("median fresh-socket request:        %.1f us\n", fresh);
    printf("ratio bus / plain:        %.2f (bus adds %.0f %%)\n", bus / udp, (bus / udp - 1) * 100);
    printf("ratio bus / fresh-socket: %.2f (limit %.2f: %s)\n", bus / fresh, FRESH_LIMIT,
           bus / fresh <= FRESH_LIMIT ? "within" : "ABOVE");
    return failed ? 1 : 0;
}
