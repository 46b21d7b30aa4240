// Inside the LAN discovery service: the datagram handling without the socket,
// the discover-ack bookkeeping, and the outside calls it makes, which tests
// and the fuzzer may replace.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common/xml_doc.h"

#define LAN_DATAGRAM_MAX 1023     // bytes of one datagram that are read
#define LAN_PENDING_ID_SIZE 20
#define LAN_SLAVE_ROWS 11         // the url, then slave0 .. slave9
#define LAN_SLAVE_ROW_SIZE 97     // 96 characters and a NUL
#define LAN_ANSWER_REPEAT 3       // passes of a discover or search answer
#define LAN_ANSWER_PAUSE_MS 100   // after every send of an answer

extern char discover_pending_id[LAN_PENDING_ID_SIZE];
extern char discover_slaves[LAN_SLAVE_ROWS][LAN_SLAVE_ROW_SIZE];

struct lan_discovery_ops {
    int (*select_network)(struct sockaddr_in* addr);  // autoselect_network
    int (*if_addr_mask)(const char* ifname, struct sockaddr_in* addr, struct sockaddr_in* mask);
    void (*send_udp)(struct in_addr dest, int port, const char* text, int broadcast);
    void (*send_ack)(struct in_addr dest, const char* text, uint8_t net, int port);
    // One bus request; true when the reply carried a body, stored in reply.
    bool (*ui_request)(const char* url, const char* body, std::string* reply);
    void (*pause_ms)(int ms);
};

// The calls in use; the defaults are the real ones.
extern lan_discovery_ops lan_ops;
void lan_ops_reset(void);

// One received datagram (data need not be terminated; at most
// LAN_DATAGRAM_MAX bytes of it are used) from sender, ports in host order.
void lan_handle_datagram(const char* data, size_t size, const struct sockaddr_in& sender);

void process_discover(xml_doc& msg, const char* local_ip, struct in_addr sender);
void save_discover_slaves(const char* url, xml_doc& msg);
void process_search(xml_doc& msg, struct in_addr sender, int sender_port);
void process_broadcast(xml_doc& msg, struct in_addr sender);
