// Datagram sender of the LAN service: one UDP datagram from a fresh socket
// bound to local port 8400, the port every datagram of that service leaves
// from. Used by the discovery answers and by "/dialogs/broadcast/data".
#pragma once

#include <netinet/in.h>

#define LAN_SERVICE_PORT 8400

// Sends text (without its NUL) to dest:port; broadcast 1 allows broadcast
// destinations. Failures are printed and lose that one datagram.
void send_udp_packet(struct in_addr dest, int port, const char* text, int broadcast);
