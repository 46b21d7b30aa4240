// send_udp_packet: a fresh socket per datagram, SO_REUSEADDR so it can sit
// on port 8400 beside the discovery listener, closed after the one send.
#include "control/lan_send.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"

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

    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(LAN_SERVICE_PORT);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock.fd, (struct sockaddr*)&local, sizeof(local)) != 0) {
        perror("send_udp_packet bind failed");
        return;
    }
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr = dest;
    const char* data = text ? text : "";
    sendto(sock.fd, data, strlen(data), 0, (struct sockaddr*)&to, sizeof(to));
    TALK_LOG(LOG_GREEN, "send successful!");
}
