// Start and run time, network-interface queries, the choice between eth0 and
// wlan0, and small system helpers of tamzu_main.
#pragma once

#include <netinet/in.h>

#define NET_TEXT_SIZE 20  // dotted IPv4 text or name-server text buffers
#define SIP_URI_SIZE 96

void record_start_time(void);
void format_start_time(char* start_text, char* run_text, int size);

int get_if_addr(const char* ifname, struct sockaddr_in* addr);
int get_if_addr_mask(const char* ifname, struct sockaddr_in* addr, struct sockaddr_in* mask);
int get_if_mac_mask(const char* ifname, unsigned char* mac, unsigned char* mask);
int get_active_if_addr(struct sockaddr_in* addr);
int read_eth0_carrier(void);
void mkdir_parents(const char* path);

int read_default_gateway(char* gateway);
int read_nameserver(char* nameserver);
int get_net_info(const char* ifname, char* addr, char* netmask, char* gateway, char* nameserver);

int autoselect_network(struct sockaddr_in* addr);
int get_talk_network_addr(struct sockaddr_in* addr, int preferred_only);

void normalize_sip_uri(const char* input, char* output);
