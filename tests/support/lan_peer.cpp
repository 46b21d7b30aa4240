// LAN peer for end-to-end tests; see lan_peer.h.
#include "support/lan_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <future>



// The socket is made on a helper thread that has entered the namespace; a
// socket keeps the namespace it was made in.
int socket_in_netns(const std::string& netns, const std::string& addr, int port)
{
    // Carries the descriptor out of the thread. Both ways through the thread set it once, and
    // join() comes before get(), so get() finds it ready.
    std::promise<int> made;
    std::thread([&] {
        int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves only the calling thread, so the caller of socket_in_netns stays in its own
        // namespace.
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0)
                close(ns);
            made.set_value(-1);
            return;
        }
        close(ns);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Set before bind, which is where SO_REUSEADDR takes effect.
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
    int fd = socket_in_netns(netns, addr, port);
    if (fd < 0)
        return false;
    // The first query turns on the kernel's receive stamps for the socket;
    // there is nothing to stamp yet.
    struct timespec ts;
    ioctl(fd, SIOCGSTAMPNS, &ts);
    serve(fd);
    return true;
}

bool udp_send_to(int fd, const std::string& addr, int port, const std::string& data)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    if (fd < 0 || inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1)
        return false;
    // The size is cast to the signed type so that a return of -1 is compared as -1.
    return sendto(fd, data.data(), data.size(), 0, (struct sockaddr*)&to, sizeof(to)) == (ssize_t)data.size();
}

bool lan_peer::send_to(const std::string& addr, int port, const std::string& data)
{
    return udp_send_to(fd(), addr, port, data);
}

std::vector<lan_datagram> lan_peer::received() const
{
    // The caller gets a copy made under the lock and can walk it while more datagrams arrive.
    std::lock_guard<std::mutex> guard(lock_);
    return got_;
}

bool lan_peer::wait_count(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> guard(lock_);
    // Counts all datagrams recorded so far, not those since the call, so it returns at once when n
    // are already there. On time-out the result is the condition's last value.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return got_.size() >= n; });
}

void lan_peer::on_datagram(const char* data, size_t n, const sockaddr_in& from, socklen_t)
{
    lan_datagram d;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    d.from_addr = text;
    d.from_port = ntohs(from.sin_port);
    d.text.assign(data, n);
    // The stamp of the datagram the peer thread has just read.
    struct timespec ts;
    // The kernel keeps the stamp of the last datagram handed to the program, so this must run
    // before the next read from the socket. The fallback uses the wall clock too, which keeps both
    // on one scale.
    if (ioctl(fd(), SIOCGSTAMPNS, &ts) != 0)
        clock_gettime(CLOCK_REALTIME, &ts);
    // 12 s and 345678901 ns become 12345 ms.
    d.stamp_ms = (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    {
        // The lock ends with this block, before the notify, so a woken waiter need not wait for
        // it.
        std::lock_guard<std::mutex> guard(lock_);
        got_.push_back(d);
    }
    changed_.notify_all();
}
