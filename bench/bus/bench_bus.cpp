// Round trip of a bus request to tamzu_main's "/dialogs/run" against a plain
// UDP ping-pong between two loopback sockets (the echo side in a child
// process, as the daemon is one), measured in the same run, interleaved in
// blocks. Prints both medians and their ratio.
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

    std::vector<double> bus_us, udp_us;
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
            if (poll(&pfd, 1, 400) == 1)
                recv(client_fd, buf, sizeof(buf), 0);
            else
                failed++;
            udp_us.push_back(now_us() - t0);
        }
    }
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);

    double bus = median(bus_us), udp = median(udp_us);
    printf("round trips: %zu bus, %zu plain UDP, %d failed\n", bus_us.size(), udp_us.size(), failed);
    printf("median bus request (/dialogs/run): %.1f us\n", bus);
    printf("median plain UDP ping-pong:        %.1f us\n", udp);
    printf("ratio bus / plain: %.2f (bus adds %.0f %%)\n", bus / udp, (bus / udp - 1) * 100);
    return failed ? 1 : 0;
}
