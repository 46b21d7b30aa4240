// Datagram senders of the LAN service: a fresh socket per datagram,
// SO_REUSEADDR so it can sit on port 8400 beside the discovery listener,
// closed after the one send.
#include "control/lan_send.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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
}  // namespace

bool lan_bind_any(int fd, int port)
{
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons((uint16_t)port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(fd, (struct sockaddr*)&local, sizeof(local)) == 0;
}

static void send_text(int fd, struct in_addr dest, int port, const char* text)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr = dest;
    const char* data = text ? text : "";
    sendto(fd, data, strlen(data), 0, (struct sockaddr*)&to, sizeof(to));
}

const char* lan_net_name(int net)
{
    return net == 1 ? "wlan0" : "eth0";
}

void send_udp_packet(struct in_addr dest, int port, const char* text, int broadcast)
{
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
    send_text(sock.fd, dest, port, text);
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

void send_search_ack(struct in_addr dest, const char* text, uint8_t net, int port)
{
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &dest, dotted, sizeof(dotted));
    TALK_INFO("send_search_ack: %s:%d, net=%s", dotted, port, lan_net_name(net));
    socket_guard sock{device_socket(lan_net_name(net), "send_search_ack bind failed")};
    if (sock.fd >= 0)
        send_text(sock.fd, dest, port, text);
}

void send_discover_req(struct in_addr dest, const char* text)
{
    TALK_LOG(LOG_GREEN, "sending");
    struct sockaddr_in local = {};
    int net = autoselect_network(&local);
    if (net < 0)
        return;
    socket_guard sock{device_socket(lan_net_name(net), "send_discover_req bind failed")};
    if (sock.fd >= 0)
        send_text(sock.fd, dest, LAN_SERVICE_PORT, text);
}
