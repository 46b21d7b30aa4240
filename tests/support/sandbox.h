// Helpers for end-to-end tests, which run inside tools/sandbox.sh: private
// /tamzu, /var, /tmp and /run, a private network namespace with loopback up.
#pragma once

#include <string>

// True inside the sandbox (set by tools/sandbox.sh).
bool in_sandbox();

// Writes a fixed file (creating its directories), e.g. /tamzu/data/sys.xml.
void sandbox_write(const std::string& path, const std::string& data);

// Adds veth interfaces eth0 and/or wlan0 with the given IPv4 address and
// prefix ("192.168.1.23/24"; empty: no such interface). Their peers lan0 and
// lan1 sit in network namespace "lan" at peer_eth0 and peer_wlan0. A multicast
// route goes through eth0 (else wlan0). Returns false when a step fails.
bool sandbox_lan(const std::string& eth0 = "192.168.1.23/24", const std::string& wlan0 = "10.0.0.23/24",
                 const std::string& peer_eth0 = "192.168.1.100/24",
                 const std::string& peer_wlan0 = "10.0.0.100/24");

// Removes what sandbox_lan added, whichever parts of it exist.
void sandbox_lan_down();

// Runs a shell command line; returns its exit status.
int sh(const std::string& cmd);
