// LAN peer for end-to-end tests; see lan_peer.h.
#include "support/lan_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#define LAN_PEER_BUF 65536

// The socket is made on a helper thread that has entered the namespace; a
// socket keeps the namespace it was made in.
static int socket_in_netns(const std::string& netns, const std::string& addr, int port)
{
    std::promise<int> made;
    std::thread([&] {
        int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0)
                close(ns);
            made.set_value(-1);
            return;
        }
        close(ns);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 || bind(fd, (struct sockaddr*)&sa, sizeof(sa)) != 0) {
            close(fd);
            fd = -1;
        }
        made.set_value(fd);
    }).join();
    return made.get_future().get();
}

bool lan_peer::start(const std::string& addr, int port, const std::string& netns)
{
    fd_ = socket_in_netns(netns, addr, port);
    if (fd_ < 0)
        return false;
    stop_ = false;
    thread_ = std::thread(&lan_peer::loop, this);
    return true;
}

void lan_peer::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

std::vector<lan_datagram> lan_peer::received() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return got_;
}

bool lan_peer::wait_count(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return got_.size() >= n; });
}

void lan_peer::loop()
{
    std::vector<char> buf(LAN_PEER_BUF);
    while (!stop_) {
        struct pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, 50) < 1)
            continue;
        struct sockaddr_in from = {};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, (struct sockaddr*)&from, &len);
        if (n < 0)
            continue;
        lan_datagram d;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        d.from_addr = text;
        d.from_port = ntohs(from.sin_port);
        d.text.assign(buf.data(), (size_t)n);
        {
            std::lock_guard<std::mutex> guard(lock_);
            got_.push_back(d);
        }
        changed_.notify_all();
    }
}
