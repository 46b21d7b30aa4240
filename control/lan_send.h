// Datagram senders of the LAN service: one UDP datagram from local port 8400,
// the port every datagram of that service leaves from. Used by the discovery
// answers and by "/dialogs/broadcast/data".
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#define LAN_SERVICE_PORT 8400
#define LAN_IFNAME_BUF 32  // interface name for SO_BINDTODEVICE, zero-filled

// Sends text (without its NUL) to dest:port; broadcast 1 allows broadcast
// destinations. Failures are printed and lose that one datagram.
void send_udp_packet(struct in_addr dest, int port, const char* text, int broadcast);
// Sends text to dest:port through interface net (0 eth0, 1 wlan0), broadcast allowed.
void send_search_ack(struct in_addr dest, const char* text, uint8_t net, int port);
// Sends text to dest, port 8400, through the interface autoselect_network chooses.
void send_discover_req(struct in_addr dest, const char* text);

// The discovery listener's socket on port 8400, through which the senders
// send while it is there; without it they send from a fresh socket. attach
// hands the socket over, detach takes it back and closes it once no send
// uses it.
void lan_listener_attach(int fd);
void lan_listener_detach(void);

// Binds a UDP socket to any local address at port; false on failure.
bool lan_bind_any(int fd, int port);
// "eth0" for 0, "wlan0" for 1.
const char* lan_net_name(int net);
