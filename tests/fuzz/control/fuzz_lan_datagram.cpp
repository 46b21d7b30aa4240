// libFuzzer harness: one LAN datagram through the discovery listener's
// handling, with the network, the bus and the senders replaced by stand-ins
// that check what the handlers hand them: every answer is a terminated text
// of bounded length, and nothing is ever sent back to this unit itself.
#include <arpa/inet.h>
#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "control/lan_discovery_internal.h"
#include "control/usr_data.h"

static const char* const own_eth0 = "192.168.1.23";
static const char* const own_wlan0 = "10.0.0.23";
static size_t sent_bytes = 0;

static struct in_addr addr_of(const char* dotted)
{
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

static int fake_select(struct sockaddr_in* addr)
{
    addr->sin_addr = addr_of(own_eth0);
    return 0;
}

static int fake_if(const char* ifname, struct sockaddr_in* addr, struct sockaddr_in* mask)
{
    addr->sin_addr = addr_of(strcmp(ifname, "wlan0") == 0 ? own_wlan0 : own_eth0);
    mask->sin_addr = addr_of("255.255.255.0");
    return 1;
}

static void check_text(struct in_addr dest, const char* text)
{
    if (!text || strlen(text) > 64 * 1024 || dest.s_addr == addr_of(own_eth0).s_addr)
        __builtin_trap();
    sent_bytes += strlen(text);
}

static void fake_send_udp(struct in_addr dest, int, const char* text, int)
{
    check_text(dest, text);
}

static void fake_send_ack(struct in_addr dest, const char* text, uint8_t net, int)
{
    if (net > 1)
        __builtin_trap();
    check_text(dest, text);
}

static bool fake_ui(const char* url, const char*, std::string* reply)
{
    if (strcmp(url, "/ui/talk/model") == 0)
        *reply = "<params><model>TZ-100</model></params>";
    else
        *reply = "<event><answer>yes</answer></event>";
    return true;
}

static void no_pause(int) {}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    lan_ops = {fake_select, fake_if, fake_send_udp, fake_send_ack, fake_ui, no_pause};
    Global_usr_data.room_id.set("3010001010203");
    Global_usr_data.mac.set("02:00:00:12:34:56");
    Global_usr_data.firmware_version.set("V1.2.3");
    Global_usr_data.is_tamzu_device = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const senders[] = {"192.168.1.100", "10.0.0.100", "172.16.0.5", own_eth0};
    struct sockaddr_in sender = {};
    sender.sin_family = AF_INET;
    sender.sin_port = htons(8400);
    sender.sin_addr = addr_of(senders[size % 4]);
    // Half the inputs find a pending discover, so acks fill the slave table.
    if (size % 2 == 0)
        snprintf(discover_pending_id, sizeof(discover_pending_id), "%s", "3010001010203");
    lan_handle_datagram((const char*)data, size, sender);
    for (const auto& row : discover_slaves)
        if (strnlen(row, sizeof(row)) >= sizeof(row))
            __builtin_trap();
    return 0;
}
