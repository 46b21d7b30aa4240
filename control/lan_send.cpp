// Datagram senders of the LAN service. Each datagram leaves from port 8400.
// While the discovery listener runs, it leaves through the listener's own
// socket: a second socket bound to the port beside it (SO_REUSEADDR) would
// take every unicast datagram for the port for as long as it is open, and
// those would be lost when it closed. The interface of an answer is chosen
// per datagram with IP_PKTINFO, as SO_BINDTODEVICE would bind a socket of
// its own. Only while no listener runs does a sender open a fresh socket for
// its one datagram and close it after the send.
#include "control/lan_send.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/sysutil.h"

namespace {
struct socket_guard {
    int fd;
    ~socket_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The listener's socket, or -1. Sends through it hold the lock, so the
// listener's thread cannot close it under them, and SO_BROADCAST, which each
// send sets for itself, stays as that send set it.
std::mutex listener_lock;
int listener_fd = -1;
}  // namespace

void lan_listener_attach(int fd)
{
    std::lock_guard<std::mutex> guard(listener_lock);
    listener_fd = fd;
}

void lan_listener_detach(void)
{
    std::lock_guard<std::mutex> guard(listener_lock);
    if (listener_fd >= 0)
        close(listener_fd);
    listener_fd = -1;
}

bool lan_bind_any(int fd, int port)
{
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons((uint16_t)port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(fd, (struct sockaddr*)&local, sizeof(local)) == 0;
}

// Sends text (without its NUL) from fd to dest:port as one datagram, leaving
// on interface ifindex, or as routing chooses when it is 0.
static void send_datagram(int fd, struct in_addr dest, int port, const char* text, unsigned ifindex)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr = dest;
    const char* data = text ? text : "";
    struct iovec iov = {(void*)data, strlen(data)};
    union {
        char buf[CMSG_SPACE(sizeof(struct in_pktinfo))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof(control));
    struct msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (ifindex != 0) {
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof(control.buf);
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo info = {};
        info.ipi_ifindex = (int)ifindex;
        memcpy(CMSG_DATA(c), &info, sizeof(info));
    }
    sendmsg(fd, &msg, 0);
}

// Sends text to dest:port through the listener's socket, leaving on
// interface ifindex (0: as routing chooses), with broadcast destinations
// allowed or refused by broadcast. False, with nothing sent, when no listener
// runs; true also when the send itself failed. A failed SO_BROADCAST ends the
// call with its message when must_broadcast is set and is ignored otherwise.
static bool send_via_listener(struct in_addr dest, int port, const char* text, unsigned ifindex, int broadcast,
                              bool must_broadcast)
{
    std::lock_guard<std::mutex> guard(listener_lock);
    if (listener_fd < 0)
        return false;
    int on = broadcast ? 1 : 0;
    if (setsockopt(listener_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0 && must_broadcast) {
        perror("setsockopt failed");
        return true;
    }
    send_datagram(listener_fd, dest, port, text, ifindex);
    return true;
}

const char* lan_net_name(int net)
{
    return net == 1 ? "wlan0" : "eth0";
}

void send_udp_packet(struct in_addr dest, int port, const char* text, int broadcast)
{
    if (send_via_listener(dest, port, text, 0, broadcast == 1, false)) {
        TALK_LOG(LOG_GREEN, "send successful!");
        return;
    }
    socket_guard sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) {
        perror("socket create failed");
        return;
    }
    int on = 1;
    if (setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        perror("setsockopt failed");
        return;
    }
    if (broadcast == 1)
        setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));

    if (!lan_bind_any(sock.fd, LAN_SERVICE_PORT)) {
        perror("send_udp_packet bind failed");
        return;
    }
    send_datagram(sock.fd, dest, port, text, 0);
    TALK_LOG(LOG_GREEN, "send successful!");
}

// A socket on port 8400 bound to one interface with broadcast allowed, or -1
// after printing what failed.
static int device_socket(const char* ifname, const char* bind_failed)
{
    socket_guard sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) {
        perror("socket create failed");
        return -1;
    }
    char name[LAN_IFNAME_BUF];
    memset(name, 0, sizeof(name));
    strncpy(name, ifname, sizeof(name) - 1);
    if (setsockopt(sock.fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)) != 0) {
        perror("SO_BINDTODEVICE failed");
        return -1;
    }
    int on = 1;
    if (setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        perror("setsockopt failed");
        return -1;
    }
    if (!lan_bind_any(sock.fd, LAN_SERVICE_PORT)) {
        perror(bind_failed);
        return -1;
    }
    int fd = sock.fd;
    sock.fd = -1;
    return fd;
}

// One datagram to dest:port that leaves on interface ifname, broadcast
// allowed: through the listener's socket, or a fresh one bound to the
// interface while no listener runs.
static void send_on_device(const char* ifname, struct in_addr dest, int port, const char* text,
                           const char* bind_failed)
{
    unsigned ifindex = if_nametoindex(ifname);
    if (ifindex == 0) {
        perror("SO_BINDTODEVICE failed");
        return;
    }
    if (send_via_listener(dest, port, text, ifindex, 1, true))
        return;
    socket_guard sock{device_socket(ifname, bind_failed)};
    if (sock.fd >= 0)
        send_datagram(sock.fd, dest, port, text, 0);
}

void send_search_ack(struct in_addr dest, const char* text, uint8_t net, int port)
{
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &dest, dotted, sizeof(dotted));
    TALK_INFO("send_search_ack: %s:%d, net=%s", dotted, port, lan_net_name(net));
    send_on_device(lan_net_name(net), dest, port, text, "send_search_ack bind failed");
}

void send_discover_req(struct in_addr dest, const char* text)
{
    TALK_LOG(LOG_GREEN, "sending");
    struct sockaddr_in local = {};
    int net = autoselect_network(&local);
    if (net < 0)
        return;
    send_on_device(lan_net_name(net), dest, LAN_SERVICE_PORT, text, "send_discover_req bind failed");
}
