// A UDP socket served by its own thread: every datagram that arrives is
// handed to on_datagram. The test peers that listen on the bus or on the LAN
// are built on it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <thread>

class udp_peer {
public:
    udp_peer() = default;
    // A derived class calls stop() in its own destructor, so that the thread
    // never calls into a half-destroyed object.
    virtual ~udp_peer() = default;
    udp_peer(const udp_peer&) = delete;
    udp_peer& operator=(const udp_peer&) = delete;

    // Ends the thread and closes the socket; harmless when not serving.
    void stop();

protected:
    // Takes ownership of the bound socket fd and starts serving it.
    void serve(int fd);
    int fd() const { return fd_; }
    // Called on the peer's thread for each datagram.
    virtual void on_datagram(const char* data, size_t n, const sockaddr_in& from, socklen_t from_len) = 0;

private:
    void loop();

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
