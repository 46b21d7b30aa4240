// A UDP listener inside the network namespace "lan" of sandbox_lan(): the
// second host on the test LAN. It records every datagram it receives.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/udp_peer.h"

struct lan_datagram {
    std::string from_addr;  // dotted sender address
    int from_port = 0;
    std::string text;
    // Arrival on the peer's host in ms of the wall clock, stamped by the
    // kernel as the datagram came in: late reads of a busy peer thread do not
    // move it, so gaps and order between senders' datagrams hold under load.
    long long stamp_ms = 0;
};

// A UDP socket made inside network namespace netns, with SO_REUSEADDR and
// SO_BROADCAST, bound to addr:port; -1 when that fails.
int socket_in_netns(const std::string& netns, const std::string& addr, int port);

// Sends data as one datagram from fd to addr:port; true when all of it went.
bool udp_send_to(int fd, const std::string& addr, int port, const std::string& data);

class lan_peer : public udp_peer {
public:
    lan_peer() = default;
    ~lan_peer() override { stop(); }

    // Binds addr:port ("0.0.0.0", or a broadcast address to take only
    // broadcasts to it) inside the namespace; false when that fails.
    bool start(const std::string& addr, int port, const std::string& netns = "lan");
    // Sends one datagram from the peer's socket.
    bool send_to(const std::string& addr, int port, const std::string& data);
    std::vector<lan_datagram> received() const;
    bool wait_count(size_t n, int timeout_ms) const;

private:
    void on_datagram(const char* data, size_t n, const sockaddr_in& from, socklen_t from_len) override;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<lan_datagram> got_;
};
