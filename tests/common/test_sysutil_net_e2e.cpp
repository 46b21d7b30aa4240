// Interface queries and the eth0/wlan0 choice on real interfaces of a private
// network namespace (veth pairs made by sandbox_lan), with the log lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "common/sysutil.h"
#include "control/usr_data.h"
#include "support/proc.h"
#include "support/sandbox.h"

namespace {

// Checks which of eth0 and wlan0 the selection functions pick, and what they log, on interfaces
// that really exist. NetChoice clears the network and resets two global Wi-Fi settings before each
// test; a test then builds its interfaces, changes the settings if needed and calls autoselect or
// talk, which hand back result, address and masked log together. talk_line builds the expected log
// in the same masked form, so both compare as whole strings. The later tests query addresses,
// netmasks, carrier and system tables directly.
#define DOTS "\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7"

// colour is the number of the terminal colour code, which differs by kind of message: 31 goes with
// a null record, 32 with the interface chosen. <TS> and L# stand where masked output has its
// placeholders.
std::string talk_line(const char* colour, const char* func, const std::string& text)
{
    return std::string("<TS>\x1b[1;32m[Talk]\x1b[0m\x1b[") + colour + "m" DOTS " " + func + ":L#:" + text +
           " " DOTS " \x1b[0m\n";
}

std::string masked(const std::string& out)
{
    // Line numbers of the logging statements are not part of the contract here.
    std::string text = mask_timestamps(out), result;
    // pos marks the start of the text not yet copied. For "f:L123:x" the digits end at the second
    // colon, and the result is "f:L#:x".
    size_t pos = 0;
    for (size_t at; (at = text.find(":L", pos)) != std::string::npos;) {
        size_t digits = at + 2;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            digits++;
        // Only digits closed by a colon count as a line number; any other ":L" is copied as it
        // stands. Both branches move pos past the match, so the search cannot find it again.
        if (digits > at + 2 && digits < text.size() && text[digits] == ':') {
            result += text.substr(pos, at - pos) + ":L#";
            pos = digits;
        } else {
            result += text.substr(pos, at + 2 - pos);
            pos = at + 2;
        }
    }
    return result + text.substr(pos);
}

std::string dotted(const struct sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return text;
}

class NetChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This check has to come first: the steps after it take interfaces down, and the tests add
        // and delete some, which must not happen to the host's own network.
        ASSERT_TRUE(in_sandbox());
        // The sandbox mounts a sysfs of its own network namespace, so
        // /sys/class/net/eth0 is our eth0.
        ASSERT_EQ(sh("test -d /sys/class/net/lo"), 0);
        sandbox_lan_down();
        // These settings are global and keep what the previous test left in them, so both are set
        // again here.
        Global_usr_data.prefer_wlan = 0;
        Global_usr_data.wifi_connected = 1;
    }
    // An empty string leaves that interface out.
    void lan(const std::string& eth0, const std::string& wlan0) { ASSERT_TRUE(sandbox_lan(eth0, wlan0)); }

    struct choice {
        int result;
        std::string addr;
        std::string log;
    };
    choice autoselect()
    {
        struct sockaddr_in a = {};
        // This is the address in the constant untouched, so a failing call that still writes to
        // the record is noticed.
        a.sin_addr.s_addr = htonl(0x01020304);
        stdout_capture cap;
        int r = autoselect_network(&a);
        return {r, dotted(a), masked(cap.stop())};
    }
    // With preferred_only set, the call gives up with -1 when the preferred interface cannot be
    // used; with 0 it tries the other one. prefer_wlan decides which of the two is preferred.
    choice talk(int preferred_only)
    {
        struct sockaddr_in a = {};
        a.sin_addr.s_addr = htonl(0x01020304);
        stdout_capture cap;
        int r = get_talk_network_addr(&a, preferred_only);
        return {r, dotted(a), masked(cap.stop())};
    }
};

const char untouched[] = "1.2.3.4";
const char eth0_addr[] = "192.168.1.23";
const char wlan0_addr[] = "10.0.0.23";

TEST_F(NetChoice, BothUpPrefersEth0)
{
    lan("192.168.1.23/24", "10.0.0.23/24");
    choice a = autoselect();
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.addr, eth0_addr);
    EXPECT_EQ(a.log, talk_line("33", "autoselect_network", "Wifi=1") + talk_line("32", "autoselect_network", "eth0"));
    for (int only : {0, 1}) {
        choice t = talk(only);
        EXPECT_EQ(t.result, 0);
        EXPECT_EQ(t.addr, eth0_addr);
        EXPECT_EQ(t.log, "");
    }
}

TEST_F(NetChoice, BothUpWithPreferWlan)
{
    lan("192.168.1.23/24", "10.0.0.23/24");
    Global_usr_data.prefer_wlan = 1;
    choice a = autoselect();
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.addr, wlan0_addr);
    EXPECT_EQ(a.log, talk_line("33", "autoselect_network", "Wifi=1") + talk_line("32", "autoselect_network", "wlan0"));
    choice t = talk(1);
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.addr, wlan0_addr);
    // Wi-Fi down: the preferred wlan0 no longer counts.
    Global_usr_data.wifi_connected = 0;
    // wlan0 still has its address, but the disconnected Wi-Fi rules it out, so this call falls
    // back to eth0. The strict call below gets -1 although eth0 is up.
    choice fallback = talk(0);
    EXPECT_EQ(fallback.result, 0);
    EXPECT_EQ(fallback.addr, eth0_addr);
    EXPECT_EQ(fallback.log, talk_line("36", "get_talk_network_addr", "Wifi is disconnected!"));
    choice strict = talk(1);
    EXPECT_EQ(strict.result, -1);
    EXPECT_EQ(strict.addr, untouched);
}

TEST_F(NetChoice, OnlyWlan0WithWifiDisconnected)
{
    lan("", "10.0.0.23/24");
    Global_usr_data.wifi_connected = 0;
    // autoselect_network logs the Wi-Fi state but does not act on it: it takes wlan0 even with
    // Wifi=0, where get_talk_network_addr refuses it.
    choice a = autoselect();
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.addr, wlan0_addr);
    EXPECT_EQ(a.log, talk_line("33", "autoselect_network", "Wifi=0") + talk_line("32", "autoselect_network", "wlan0"));
    for (int only : {0, 1}) {
        choice t = talk(only);
        EXPECT_EQ(t.result, -1);
        EXPECT_EQ(t.addr, untouched);
        EXPECT_EQ(t.log, talk_line("36", "get_talk_network_addr", "Wifi is disconnected!"));
    }
}

TEST_F(NetChoice, OnlyWlan0WithWifiConnected)
{
    lan("", "10.0.0.23/24");
    choice a = autoselect();
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.addr, wlan0_addr);
    choice t = talk(0);
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.addr, wlan0_addr);
    EXPECT_EQ(t.log, "");
    // prefer_wlan is 0, so eth0 is the preferred one. It is absent, and the strict call does not
    // accept the connected wlan0 in its place.
    choice strict = talk(1);
    EXPECT_EQ(strict.result, -1);
    EXPECT_EQ(strict.addr, untouched);
}

TEST_F(NetChoice, OnlyEth0)
{
    lan("192.168.1.23/24", "");
    choice a = autoselect();
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.addr, eth0_addr);
    // The Wifi= line is missing here: it is logged in the tests where wlan0 has an address.
    EXPECT_EQ(a.log, talk_line("32", "autoselect_network", "eth0"));
    for (int only : {0, 1}) {
        choice t = talk(only);
        EXPECT_EQ(t.result, 0);
        EXPECT_EQ(t.addr, eth0_addr);
    }
    // wlan0 preferred but absent.
    Global_usr_data.prefer_wlan = 1;
    EXPECT_EQ(autoselect().result, 0);
    EXPECT_EQ(talk(0).result, 0);
    EXPECT_EQ(talk(1).result, -1);
}

TEST_F(NetChoice, NoInterface)
{
    choice a = autoselect();
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.addr, untouched);
    EXPECT_EQ(a.log, talk_line("32", "autoselect_network", "NULL"));
    choice t = talk(0);
    EXPECT_EQ(t.result, -1);
    EXPECT_EQ(t.addr, untouched);
    EXPECT_EQ(t.log, "");
    // An interface without an address counts as none.
    sh("ip link add eth0 type veth peer name lan0 && ip link set eth0 up");
    EXPECT_EQ(autoselect().result, -1);
    EXPECT_EQ(talk(0).result, -1);
}

TEST_F(NetChoice, NullRecord)
{
    // One capture spans both calls, so the order of the two lines is checked as well.
    stdout_capture cap;
    EXPECT_EQ(autoselect_network(nullptr), -1);
    EXPECT_EQ(get_talk_network_addr(nullptr, 0), -1);
    EXPECT_EQ(masked(cap.stop()), talk_line("31", "autoselect_network", "Please check addr!!!") +
                                      talk_line("31", "get_talk_network_addr", "invalid paramter addr!!!"));
}

TEST_F(NetChoice, AddressMaskAndMac)
{
    // The prefix lengths differ so that a netmask taken from the wrong interface would show.
    lan("192.168.1.23/24", "10.0.0.23/16");
    // A veth interface otherwise gets a random hardware address, which could not be compared with
    // a fixed one.
    ASSERT_EQ(sh("ip link set eth0 address 02:11:22:33:44:55"), 0);
    struct sockaddr_in addr = {}, mask = {};
    ASSERT_EQ(get_if_addr_mask("eth0", &addr, &mask), 1);
    EXPECT_EQ(dotted(addr), eth0_addr);
    EXPECT_EQ(dotted(mask), "255.255.255.0");
    ASSERT_EQ(get_if_addr_mask("wlan0", &addr, &mask), 1);
    EXPECT_EQ(dotted(addr), wlan0_addr);
    EXPECT_EQ(dotted(mask), "255.255.0.0");

    unsigned char mac[6] = {}, m4[4] = {};
    ASSERT_EQ(get_if_mac_mask("eth0", mac, m4), 0);
    EXPECT_EQ(memcmp(mac, "\x02\x11\x22\x33\x44\x55", 6), 0);
    EXPECT_EQ(memcmp(m4, "\xff\xff\xff\x00", 4), 0);
    unsigned char mac_only[6] = {};
    EXPECT_EQ(get_if_mac_mask("eth0", mac_only, nullptr), 0);
    EXPECT_EQ(memcmp(mac_only, mac, 6), 0);

    // Up but without an address: no netmask either.
    sh("ip link add spare0 type veth peer name spare1 && ip link set spare0 up");
    // A missing netmask fails the whole call with -1, although the interface itself exists and is
    // up.
    EXPECT_EQ(get_if_mac_mask("spare0", nullptr, m4), -1);
    EXPECT_EQ(get_if_addr_mask("spare0", &addr, &mask), 0);
    // Deleting one end of a veth pair removes the other end too.
    sh("ip link del spare0");
}

TEST_F(NetChoice, InterfaceNameIsCutTo15Characters)
{
    // The name has 15 letters, the most Linux allows beside the terminator. The query below passes
    // 18, and finds the interface only because the last three are dropped.
    ASSERT_EQ(sh("ip link add abcdefghijklmno type veth peer name peer15 && "
                 "ip addr add 172.16.5.5/24 dev abcdefghijklmno && ip link set abcdefghijklmno up"),
              0);
    struct sockaddr_in addr = {};
    ASSERT_EQ(get_if_addr("abcdefghijklmnoXYZ", &addr), 0);
    EXPECT_EQ(dotted(addr), "172.16.5.5");
    sh("ip link del abcdefghijklmno");
}

TEST_F(NetChoice, ActiveInterfaceFollowsTheEth0Carrier)
{
    lan("192.168.1.23/24", "10.0.0.23/24");
    struct sockaddr_in addr = {};
    // The carrier may appear a moment after the link is set up, so the test waits for it instead
    // of reading once.
    ASSERT_TRUE(wait_until([] { return read_eth0_carrier() == 1; }, 10000));
    EXPECT_EQ(get_active_if_addr(&addr), 0);
    EXPECT_EQ(dotted(addr), eth0_addr);
    // Peer down: no carrier on eth0, wlan0 takes over.
    ASSERT_EQ(sh("ip -n lan link set lan0 down"), 0);
    // A veth end has carrier only while its peer is up too. eth0 keeps its address here, so it is
    // the carrier that makes the choice change.
    ASSERT_TRUE(wait_until([] { return read_eth0_carrier() == 0; }, 10000));
    // The result is 0 for wlan0 as well. Unlike autoselect_network, this function does not tell
    // through its result which interface it took.
    EXPECT_EQ(get_active_if_addr(&addr), 0);
    EXPECT_EQ(dotted(addr), wlan0_addr);
    // No eth0 at all: the carrier file is gone.
    sh("ip link del eth0");
    // A missing eth0 reads the same as one without carrier.
    EXPECT_EQ(read_eth0_carrier(), 0);
    sh("ip link del wlan0");
    EXPECT_EQ(get_active_if_addr(&addr), -1);
}

TEST_F(NetChoice, NetInfoFromTheSystemTables)
{
    lan("192.168.1.23/24", "10.0.0.23/24");
    char a[NET_TEXT_SIZE] = "", m[NET_TEXT_SIZE] = "", g[NET_TEXT_SIZE] = "none", n[NET_TEXT_SIZE] = "none";
    // The route can be added only after eth0 has its address, as the gateway must lie in a network
    // that is already reachable.
    ASSERT_EQ(sh("ip route add default via 192.168.1.100 dev eth0"), 0);
    // A resolv.conf of our own, seen only inside this mount namespace.
    sandbox_write("/tmp/resolv.test", "search lan\nnameserver 192.168.1.53\nnameserver 8.8.8.8\n");
    // The mount shows the same file under a second path, so writing new text to it further down
    // changes what the reader sees without another mount. It is undone at the end, so that later
    // tests do not read this file.
    ASSERT_EQ(sh("mount --bind /tmp/resolv.test /etc/resolv.conf"), 0);
    EXPECT_EQ(get_net_info("eth0", a, m, g, n), 1);
    EXPECT_STREQ(a, eth0_addr);
    EXPECT_STREQ(m, "255.255.255.0");
    EXPECT_STREQ(g, "192.168.1.100");
    EXPECT_STREQ(n, "192.168.1.53");

    char g2[NET_TEXT_SIZE] = "none";
    EXPECT_EQ(read_default_gateway(g2), 1);
    EXPECT_STREQ(g2, "192.168.1.100");

    // No name server: 0, with address, netmask and gateway filled in.
    sandbox_write("/tmp/resolv.test", "search lan\n");
    char n2[NET_TEXT_SIZE] = "none";
    EXPECT_EQ(get_net_info("wlan0", a, m, g, n2), 0);
    EXPECT_STREQ(a, wlan0_addr);
    EXPECT_STREQ(n2, "none");
    sh("umount /etc/resolv.conf");

    char a3[NET_TEXT_SIZE] = "none";
    // The result 0 covers a missing interface as well as a missing name server. Only the preset
    // address buffer tells them apart: here it keeps "none", while above it was filled in.
    EXPECT_EQ(get_net_info("nosuchif0", a3, m, g, n), 0);
    EXPECT_STREQ(a3, "none");
}

}  // namespace
