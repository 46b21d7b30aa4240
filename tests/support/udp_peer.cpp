// Receive thread of the UDP test peers; see udp_peer.h.
#include "support/udp_peer.h"

#include <poll.h>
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
