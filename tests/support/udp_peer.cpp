// Receive thread of the UDP test peers; see udp_peer.h.
#include "support/udp_peer.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#define UDP_PEER_BUF 65536  // the largest UDP datagram fits

void udp_peer::serve(int fd)
{
    fd_ = fd;
    stop_ = false;
    thread_ = std::thread(&udp_peer::loop, this);
}

void udp_peer::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void udp_peer::loop()
{
    // The peers stand for processes that answer at once, while a requester
    // such as webapi gives up after a fixed 400 ms: on a machine loaded by
    // parallel tests the peer's thread runs at a real-time priority where
    // that is allowed, so that its answers never come late.
    struct sched_param prio = {};
    prio.sched_priority = 1;
    (void)pthread_setschedparam(pthread_self(), SCHED_RR, &prio);
    std::vector<char> buf(UDP_PEER_BUF);
    while (!stop_) {
        struct pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, 50) < 1)
            continue;
        struct sockaddr_in from = {};
        socklen_t from_len = sizeof(from);
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, (struct sockaddr*)&from, &from_len);
        if (n >= 0)
            on_datagram(buf.data(), (size_t)n, from, from_len);
    }
}
