// LAN discovery and search across a veth LAN: the real daemon in the sandbox,
// peer hosts in the network namespace "lan" (192.168.1.100 on eth0's link,
// 10.0.0.100 on wlan0's), and a fake user-interface process on the bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_peers.h"
#include "support/lan_peer.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "support/slowdown.h"

namespace {

const int kDialogsPort = 9810;
const int kLanPort = 8400;
const int kStartMs = 15000;
const int kAnswerMs = 10000;
const char* const kLoaded = "room_id is ";
const char* const kRoom = "3010001010203";
const char* const kMac = "02:00:00:12:34:56";
const char* const kOtherMac = "0a:bb:cc:dd:ee:ff";
const char* const kGroupHex = "010909EE";  // 238.9.9.1 as /proc/net/igmp prints it

std::string sys_xml(const std::string& mac = kMac)
{
    return "<?xml version=\"1.0\" ?>\n<sys>\n<panel><index>1</index></panel>\n"
           "<talk><building>1</building><unit>1</unit><floor>2</floor><family>3</family></talk>\n"
           "<network><mac>" + mac + "</mac></network>\n</sys>\n";
}

std::string discover_req(const std::string& id_element)
{
    return "<event><active>discover</active><type>req</type>" + id_element + "</event>";
}

std::string discover_ack(const std::string& ip)
{
    return std::string("<event>\n\t<active>discover</active>\n\t<type>ack</type>\n\t<url>sip:") + kRoom + "@" + ip +
           ":5060</url>\n</event>\n";
}

std::string search_ack(const std::string& ip, const std::string& model, const std::string& mac = kMac)
{
    return std::string("<event>\n\t<active>search</active>\n\t<type>ack</type>\n\t<id>") + kRoom + "</id>\n\t<ip>" +
           ip + "</ip>\n\t<version>V1.2.3</version>\n\t<mac>" + mac + "</mac>\n\t<relay_num>1</relay_num>\n\t<model>" +
           model + "</model>\n</event>\n";
}

// The times (ms) in the prefixes "YYYY-MM-DD hh:mm:ss:mmm" of the daemon's
// whole lines that contain text, in order.
std::vector<long long> line_times(const std::string& out, const std::string& text)
{
    static const std::string prefix = "\x1b[1;35m";
    std::vector<long long> times;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = out.substr(start, end - start);
        size_t at = line.find(prefix);
        if (line.find(text) == std::string::npos || at == std::string::npos)
            continue;
        struct tm t = {};
        int ms = 0;
        if (sscanf(line.c_str() + at + prefix.size(), "%d-%d-%d %d:%d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                   &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
            continue;
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        times.push_back((long long)timegm(&t) * 1000 + ms);
    }
    return times;
}

const char* const kSearchReq = "<event><active>search</active><type>req</type></event>";

class lan_discovery_test : public testing::Test {
protected:
    void SetUp() override
    {
        sandbox_write("/tamzu/data/sys.xml", sys_xml());
        sandbox_write("/tamzu/etc/version", "V1.2.3\n");
        ui.answer("/ui/talk/model", fake_ui_answer::ok("<params>\n\t<model>TZ-100</model>\n</params>\n"));
        ASSERT_TRUE(ui.start());
    }
    void TearDown() override
    {
        peers.clear();
        if (daemon.running())
            daemon.signal(SIGKILL);
        daemon.wait(kStartMs);
        sandbox_lan_down();
        sh("rm -f /tamzu/data/apprc");
    }
    // Starts the daemon and waits until its listener is a member of the group.
    bool start_daemon(const proc_options& opt = proc_options())
    {
        if (!daemon.start({TAMZU_MAIN_BIN}, opt) || !daemon.wait_out(kLoaded, kStartMs))
            return false;
        return wait_until([] { return read_file("/proc/net/igmp").find(kGroupHex) != std::string::npos; },
                          kStartMs);
    }
    lan_peer& peer(const std::string& addr, int port)
    {
        peers.push_back(std::make_unique<lan_peer>());
        EXPECT_TRUE(peers.back()->start(addr, port)) << addr << ":" << port;
        return *peers.back();
    }
    fake_ui ui;
    test_process daemon;
    std::vector<std::unique_ptr<lan_peer>> peers;
};

// The pause after each send of an answer is 100 ms; the next send may come
// that much later than the pause's end on a busy machine, and no more.
const int kPauseMs = 100;
void expect_paced(long long gap_ms, const std::string& what)
{
    EXPECT_GE(gap_ms, kPauseMs - 10) << what;
    EXPECT_LE(gap_ms, kPauseMs + slowed_ms(50)) << what;
}

TEST_F(lan_discovery_test, discover_with_this_room_id_is_answered_three_times)
{
    ASSERT_TRUE(sandbox_lan());
    ASSERT_TRUE(start_daemon()) << daemon.out();
    // The requester sends from a port of its own: the answers go to port 8400.
    lan_peer& requester = peer("192.168.1.100", 0);
    lan_peer& lan = peer("0.0.0.0", kLanPort);
    // Wrong, missing, shorter and longer ids first: answers to them would arrive first.
    ASSERT_TRUE(requester.send_to("192.168.1.23", kLanPort, discover_req("<id>3010001010204</id>")));
    ASSERT_TRUE(requester.send_to("192.168.1.23", kLanPort, discover_req("")));
    ASSERT_TRUE(requester.send_to("192.168.1.23", kLanPort, discover_req("<id>301000101020</id>")));
    ASSERT_TRUE(requester.send_to("192.168.1.23", kLanPort, discover_req("<id>30100010102031</id>")));
    ASSERT_TRUE(
        requester.send_to("192.168.1.23", kLanPort, "<event><active>discover</active><id>3010001010203</id></event>"));
    ASSERT_TRUE(requester.send_to("192.168.1.23", kLanPort, discover_req(std::string("<id>") + kRoom + "</id>")));
    ASSERT_TRUE(lan.wait_count(3, kAnswerMs)) << daemon.out();
    // Sent to the group, the request is answered as well.
    ASSERT_TRUE(requester.send_to("238.9.9.1", kLanPort, discover_req(std::string("<id>") + kRoom + "</id>")));
    ASSERT_TRUE(lan.wait_count(6, kAnswerMs)) << daemon.out();

    auto got = lan.received();
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].text, discover_ack("192.168.1.23")) << i;
        EXPECT_EQ(got[i].from_addr, "192.168.1.23");
        EXPECT_EQ(got[i].from_port, kLanPort);
        if (i % 3 != 0)
            expect_paced(got[i].stamp_ms - got[i - 1].stamp_ms, "discover answer " + std::to_string(i));
    }
    EXPECT_TRUE(requester.received().empty()) << requester.received().front().from_port;
    EXPECT_EQ(count_in(daemon.out(), "id match successfully"), 2);
    EXPECT_EQ(count_in(daemon.out(), "收到 discover req"), 6) << daemon.out();
}

struct search_case {
    const char* name;
    const char* peer_addr;   // where the request comes from
    const char* own_ip;      // address the answer reports
    const char* bcast;       // the sender's /24 broadcast address
    bool model_answered;     // the user-interface process gives a model
};

TEST_F(lan_discovery_test, search_is_answered_nine_times_in_order)
{
    const search_case cases[] = {
        {"eth0 side", "192.168.1.100", "192.168.1.23", "192.168.1.255", true},
        {"wlan0 side", "10.0.0.100", "10.0.0.23", "10.0.0.255", true},
        {"silent ui", "192.168.1.100", "192.168.1.23", "192.168.1.255", false},
    };
    ASSERT_TRUE(sandbox_lan());
    ASSERT_TRUE(start_daemon()) << daemon.out();
    for (const auto& c : cases) {
        if (!c.model_answered)
            ui.answer("/ui/talk/model", fake_ui_answer::nothing());
        size_t asked = ui.requests("/ui/talk/model").size();
        lan_peer& sender = peer(c.peer_addr, 0);
        lan_peer& bcast = peer(c.bcast, kLanPort);
        lan_peer& everyone = peer("255.255.255.255", kLanPort);
        ASSERT_TRUE(sender.send_to("192.168.1.23", kLanPort, kSearchReq)) << c.name;
        ASSERT_TRUE(sender.wait_count(3, kAnswerMs)) << c.name << daemon.out();
        ASSERT_TRUE(everyone.wait_count(3, kAnswerMs)) << c.name;
        ASSERT_TRUE(bcast.wait_count(3, kAnswerMs)) << c.name;

        struct arrival {
            long long ms;
            int dest;  // 0 sender, 1 /24 broadcast, 2 all ones
            lan_datagram d;
        };
        std::vector<arrival> all;
        int dest = 0;
        for (lan_peer* p : {&sender, &bcast, &everyone}) {
            for (const auto& d : p->received())
                all.push_back({d.stamp_ms, dest, d});
            dest++;
        }
        // Stamps are whole milliseconds: datagrams stamped alike keep the
        // order they were gathered in, which puts the daemon's pauses (100 ms
        // after every send) to the test too.
        std::stable_sort(all.begin(), all.end(), [](const arrival& a, const arrival& b) { return a.ms < b.ms; });
        ASSERT_EQ(all.size(), 9u) << c.name;
        std::string expected = search_ack(c.own_ip, c.model_answered ? "TZ-100" : "");
        for (size_t i = 0; i < all.size(); i++) {
            EXPECT_EQ(all[i].dest, (int)(i % 3)) << c.name << " datagram " << i;
            if (i > 0)
                expect_paced(all[i].ms - all[i - 1].ms, std::string(c.name) + " datagram " + std::to_string(i));
            EXPECT_EQ(all[i].d.text, expected) << c.name;
            EXPECT_EQ(all[i].d.from_addr, c.own_ip) << c.name;
            EXPECT_EQ(all[i].d.from_port, kLanPort) << c.name;
        }
        EXPECT_EQ(ui.requests("/ui/talk/model").size(), asked + 1) << c.name;
        EXPECT_EQ(ui.requests("/ui/talk/model").back().raw, "POST /ui/talk/model MSG/1.0\r\n\r\n");
        peers.clear();
    }
}

TEST_F(lan_discovery_test, no_search_answers_when_not_a_tamzu_device)
{
    sandbox_write("/tamzu/data/apprc", "[misc]\nis_tamzu_device=0\n");
    ASSERT_TRUE(sandbox_lan());
    ASSERT_TRUE(start_daemon()) << daemon.out();
    lan_peer& lan = peer("0.0.0.0", kLanPort);
    lan_peer& everyone = peer("255.255.255.255", kLanPort);
    ASSERT_TRUE(lan.send_to("192.168.1.23", kLanPort, kSearchReq));
    // A discover handled after the search shows that the search is done.
    ASSERT_TRUE(lan.send_to("192.168.1.23", kLanPort, discover_req(std::string("<id>") + kRoom + "</id>")));
    ASSERT_TRUE(lan.wait_count(3, kAnswerMs)) << daemon.out();
    for (const auto& d : lan.received())
        EXPECT_EQ(d.text, discover_ack("192.168.1.23"));
    EXPECT_TRUE(everyone.received().empty());
    EXPECT_TRUE(ui.requests("/ui/talk/model").empty());
    EXPECT_EQ(count_in(daemon.out(), "非TAmzu设备不支持设备搜索"), 1);
}

struct broadcast_case {
    const char* name;
    bool wlan_side;       // sent from 10.0.0.100, else from 192.168.1.100
    const char* mac;      // nullptr: no mac element
    const char* type;     // nullptr: no type element
    bool ui_answers;
    bool answered;
};

TEST_F(lan_discovery_test, broadcast_data_is_forwarded_and_answered_on_the_senders_subnet)
{
    const std::string reply = "<event>\n\t<answer>yes</answer>\n</event>\n";
    const broadcast_case cases[] = {
        {"own mac, eth0 side", false, kMac, "req", true, true},
        {"own mac, wlan0 side", true, kMac, "req", true, true},
        {"other mac", false, kOtherMac, "req", true, false},
        {"type ack", false, kMac, "ack", true, false},
        {"no type", false, kMac, nullptr, true, false},
        {"no mac", false, nullptr, "req", true, false},
        {"silent ui", false, kMac, "req", false, false},
        {"own mac again", false, kMac, "req", true, true},
    };
    ASSERT_TRUE(sandbox_lan());
    ASSERT_TRUE(start_daemon()) << daemon.out();
    lan_peer& from_eth = peer("192.168.1.100", 0);
    lan_peer& from_wlan = peer("10.0.0.100", 0);
    lan_peer& eth_bcast = peer("192.168.1.255", kLanPort);
    lan_peer& wlan_bcast = peer("10.0.0.255", kLanPort);
    size_t eth_expected = 0, wlan_expected = 0;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const auto& c = cases[i];
        ui.answer("/ui/broadcast/data", c.ui_answers ? fake_ui_answer::ok(reply) : fake_ui_answer::nothing());
        std::string msg = "<event><active>broadcast_data</active>";
        if (c.mac)
            msg += std::string("<mac>") + c.mac + "</mac>";
        if (c.type)
            msg += std::string("<type>") + c.type + "</type>";
        msg += "<note>n" + std::to_string(i) + "</note></event>";
        lan_peer& from = c.wlan_side ? from_wlan : from_eth;
        ASSERT_TRUE(from.send_to(c.wlan_side ? "10.0.0.23" : "192.168.1.23", kLanPort, msg));
        ASSERT_TRUE(ui.wait_for("/ui/broadcast/data", i + 1, kAnswerMs)) << c.name;
        EXPECT_NE(ui.requests("/ui/broadcast/data").back().body.find("<note>n" + std::to_string(i) + "</note>"),
                  std::string::npos)
            << c.name;
        if (c.answered) {
            lan_peer& listener = c.wlan_side ? wlan_bcast : eth_bcast;
            size_t& expected = c.wlan_side ? wlan_expected : eth_expected;
            ASSERT_TRUE(listener.wait_count(++expected, kAnswerMs)) << c.name;
            auto d = listener.received().back();
            EXPECT_EQ(d.text, reply) << c.name;
            EXPECT_EQ(d.from_addr, c.wlan_side ? "10.0.0.23" : "192.168.1.23") << c.name;
            EXPECT_EQ(d.from_port, kLanPort) << c.name;
        }
    }
    // The last case was answered after every other: nothing more came.
    EXPECT_EQ(eth_bcast.received().size(), eth_expected);
    EXPECT_EQ(wlan_bcast.received().size(), wlan_expected);
    EXPECT_EQ(ui.requests("/ui/broadcast/data").size(), sizeof(cases) / sizeof(cases[0]));
}

TEST_F(lan_discovery_test, broadcast_data_from_outside_every_subnet_is_answered_on_wlan0)
{
    ASSERT_TRUE(sandbox_lan());
    // A stranger on wlan0's link whose subnet is neither of the unit's. Off
    // every subnet the unit has no route to it, so its /24 broadcast address
    // is given the link's broadcast station, as a gateway would make it
    // reachable on a real LAN.
    ASSERT_EQ(sh("ip -n lan addr add 172.16.0.5/24 dev lan1"), 0);
    ASSERT_EQ(sh("ip neigh replace 172.16.0.255 lladdr ff:ff:ff:ff:ff:ff dev wlan0 nud permanent"), 0);
    ASSERT_TRUE(start_daemon()) << daemon.out();
    const std::string reply = "<event><answer/></event>";
    ui.answer("/ui/broadcast/data", fake_ui_answer::ok(reply));
    lan_peer& stranger = peer("172.16.0.5", 0);
    lan_peer& neighbour = peer("192.168.1.100", 0);
    lan_peer& stranger_bcast = peer("172.16.0.255", kLanPort);
    lan_peer& eth_bcast = peer("192.168.1.255", kLanPort);
    std::string msg = std::string("<event><active>broadcast_data</active><mac>") + kMac + "</mac><type>req</type></event>";
    ASSERT_TRUE(stranger.send_to("192.168.1.23", kLanPort, msg));
    ASSERT_TRUE(stranger_bcast.wait_count(1, kAnswerMs)) << daemon.out();
    auto d = stranger_bcast.received().back();
    EXPECT_EQ(d.text, reply);
    EXPECT_EQ(d.from_addr, "10.0.0.23");  // left on wlan0
    EXPECT_EQ(d.from_port, kLanPort);
    EXPECT_EQ(ui.requests("/ui/broadcast/data").size(), 1u);
    // A neighbour on eth0's subnet, handled after the stranger, is answered on eth0.
    ASSERT_TRUE(neighbour.send_to("192.168.1.23", kLanPort, msg));
    ASSERT_TRUE(eth_bcast.wait_count(1, kAnswerMs));
    EXPECT_EQ(eth_bcast.received().back().from_addr, "192.168.1.23");
    EXPECT_EQ(stranger_bcast.received().size(), 1u);
}

TEST_F(lan_discovery_test, own_broadcast_coming_back_is_not_handled)
{
    ASSERT_TRUE(sandbox_lan());
    ASSERT_TRUE(start_daemon()) << daemon.out();
    lan_peer& eth_bcast = peer("192.168.1.255", kLanPort);
    std::string body = std::string("<event><mac>") + kMac + "</mac></event>";
    ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/broadcast/data", body, kAnswerMs).code, 200);
    ASSERT_TRUE(eth_bcast.wait_count(1, kAnswerMs));  // it did reach the LAN
    ASSERT_TRUE(daemon.wait_out("recvfrom address: 192.168.1.23:8400", kAnswerMs)) << daemon.out();
    // A discover from a peer, handled after the own datagram, marks its end.
    lan_peer& lan = peer("0.0.0.0", kLanPort);
    ASSERT_TRUE(lan.send_to("192.168.1.23", kLanPort, discover_req(std::string("<id>") + kRoom + "</id>")));
    ASSERT_TRUE(lan.wait_count(3, kAnswerMs)) << lan.received().size() << " answers\n" << daemon.out();
    EXPECT_TRUE(ui.requests("/ui/broadcast/data").empty());
    EXPECT_EQ(count_in(daemon.out(), "收到消息:"), 1);  // only the peer's discover was parsed
}

TEST_F(lan_discovery_test, garbage_is_dropped_and_the_next_request_answered)
{
    ASSERT_TRUE(sandbox_lan());
    ASSERT_TRUE(start_daemon()) << daemon.out();
    lan_peer& lan = peer("0.0.0.0", kLanPort);
    std::string binary("\x00\xff<event>\x01\x02", 11);
    std::string huge(60000, '<');
    const std::string datagrams[] = {binary, "", huge, "<event/>", "<event><active>reboot</active></event>",
                                     "<other><active>search</active></other>", "<event><active>search</active>"};
    for (const auto& d : datagrams)
        ASSERT_TRUE(lan.send_to("192.168.1.23", kLanPort, d));
    ASSERT_TRUE(lan.send_to("192.168.1.23", kLanPort, discover_req(std::string("<id>") + kRoom + "</id>")));
    ASSERT_TRUE(lan.wait_count(3, kAnswerMs)) << daemon.out();
    for (const auto& d : lan.received())
        EXPECT_EQ(d.text, discover_ack("192.168.1.23"));  // no search was answered
    std::string out = daemon.out();
    EXPECT_EQ(count_in(out, "unprocessed active is N/A\n"), 5) << out;
    EXPECT_EQ(count_in(out, "unprocessed active is reboot\n"), 1);
    EXPECT_TRUE(ui.requests("/ui/talk/model").empty());
    EXPECT_TRUE(daemon.running());
}

// Datagrams over 1023 bytes are cut there and handled by what parsed: a long
// search with its fields first is answered, one whose type lies behind the
// cut is not.
TEST_F(lan_discovery_test, long_search_is_answered_when_its_fields_come_before_the_cut)
{
    ASSERT_TRUE(sandbox_lan());
    ASSERT_TRUE(start_daemon()) << daemon.out();
    lan_peer& sender = peer("192.168.1.100", 0);
    lan_peer& lan = peer("0.0.0.0", kLanPort);
    const std::string pad = "<pad>" + std::string(3000, 'x') + "</pad>";
    const std::string fields_first = "<event><active>search</active><type>req</type>" + pad + "</event>";
    const std::string type_behind = "<event><active>search</active>" + pad + "<type>req</type></event>";
    ASSERT_GT(fields_first.size(), 1024u);
    ASSERT_TRUE(sender.send_to("192.168.1.23", kLanPort, type_behind));
    ASSERT_TRUE(sender.send_to("192.168.1.23", kLanPort, fields_first));
    // A discover handled after both marks their end.
    ASSERT_TRUE(lan.send_to("192.168.1.23", kLanPort, discover_req(std::string("<id>") + kRoom + "</id>")));
    auto discover_acks = [&] {
        auto got = lan.received();
        return std::count_if(got.begin(), got.end(),
                             [](const lan_datagram& d) { return d.text == discover_ack("192.168.1.23"); });
    };
    ASSERT_TRUE(wait_until([&] { return discover_acks() == 3; }, kAnswerMs)) << daemon.out();
    auto got = sender.received();
    ASSERT_EQ(got.size(), 3u) << daemon.out();
    for (const auto& d : got)
        EXPECT_EQ(d.text, search_ack("192.168.1.23", "TZ-100"));
    EXPECT_EQ(ui.requests("/ui/talk/model").size(), 1u);
}

TEST_F(lan_discovery_test, failed_group_join_is_retried_after_5_s_while_the_bus_works)
{
    // The LAN without its multicast route: joining the group fails until the
    // route comes back, which one quick command does, far inside the 5 s.
    ASSERT_TRUE(sandbox_lan());
    ASSERT_EQ(sh("ip route del 224.0.0.0/4"), 0);
    ASSERT_TRUE(daemon.start({TAMZU_MAIN_BIN}));
    auto failures = [&] { return count_in(daemon.err(), "setsockopt IP_ADD_MEMBERSHIP failed"); };
    ASSERT_TRUE(wait_until([&] { return failures() >= 1; }, kStartMs)) << daemon.err();
    EXPECT_EQ(bus_request(kDialogsPort, "/dialogs/run", "", kAnswerMs).code, 200);
    // With no listener to send through, a broadcast_data still leaves from port 8400.
    lan_peer& eth_bcast = peer("192.168.1.255", kLanPort);
    ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/broadcast/data", "<event><note>alone</note></event>", kAnswerMs).code,
              200);
    ASSERT_TRUE(eth_bcast.wait_count(1, kAnswerMs)) << daemon.out();
    EXPECT_NE(eth_bcast.received()[0].text.find("<note>alone</note>"), std::string::npos);
    EXPECT_EQ(eth_bcast.received()[0].from_addr, "192.168.1.23");
    EXPECT_EQ(eth_bcast.received()[0].from_port, kLanPort);
    ASSERT_TRUE(wait_until([&] { return failures() >= 4; }, kStartMs)) << daemon.err();
    ASSERT_EQ(sh("ip route add 224.0.0.0/4 dev eth0"), 0);
    int threads = count_in(daemon.out(), "get_ip_thread:L");
    // The listener of the restart joins now that a route exists.
    ASSERT_TRUE(wait_until([] { return read_file("/proc/net/igmp").find(kGroupHex) != std::string::npos; }, kStartMs));
    EXPECT_EQ(bus_request(kDialogsPort, "/dialogs/run", "", kAnswerMs).code, 200);
    EXPECT_EQ(count_in(daemon.out(), "get_ip_thread:L"), threads + 1);
    EXPECT_EQ(failures(), 4);
    // By the daemon's own clock: three 1 s pauses between the four tries, then
    // the 5 s restart timer, between the two listeners' start lines.
    auto starts = line_times(daemon.out(), "get_ip_thread:L");
    ASSERT_EQ(starts.size(), 2u) << daemon.out();
    EXPECT_GE(starts[1] - starts[0], 3 * 1000 + 5000 - 50);
    EXPECT_LE(starts[1] - starts[0], 3 * 1000 + soft_timer_deadline_ms(5000));
    lan_peer& lan = peer("0.0.0.0", kLanPort);
    ASSERT_TRUE(lan.send_to("238.9.9.1", kLanPort, discover_req(std::string("<id>") + kRoom + "</id>")));
    ASSERT_TRUE(lan.wait_count(3, kAnswerMs)) << daemon.out();
}

// Every search reads the MAC anew: each is answered with the MAC of the last
// load before it. A reload runs between the sends of every search's answers,
// which were built before it and keep the MAC they were built with.
TEST_F(lan_discovery_test, mac_rewritten_by_reloads_is_read_for_each_search)
{
    const char* const macs[] = {kMac, "0a:00:00:00:00:01", "0a:00:00:00:00:02", "0a:00:00:00:00:03",
                                "0a:00:00:00:00:04"};
    const int searches = 4;
    ASSERT_TRUE(sandbox_lan());
    ASSERT_TRUE(start_daemon()) << daemon.out();
    lan_peer& sender = peer("192.168.1.100", 0);
    for (int i = 0; i < searches; i++) {
        SCOPED_TRACE("search " + std::to_string(i));
        size_t before = sender.received().size();
        ASSERT_TRUE(sender.send_to("192.168.1.23", kLanPort, kSearchReq));
        ASSERT_TRUE(sender.wait_count(before + 1, kAnswerMs)) << daemon.out();
        // The first answer is out; two more are due when the reload comes.
        sandbox_write("/tamzu/data/sys.xml", sys_xml(macs[i + 1]));
        int loads = count_in(daemon.out(), kLoaded);
        ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/setid", "", kAnswerMs).code, 200);
        ASSERT_TRUE(wait_until([&] { return count_in(daemon.out(), kLoaded) > loads; }, kAnswerMs));
        ASSERT_TRUE(sender.wait_count(before + 3, kAnswerMs)) << daemon.out();
        auto got = sender.received();
        ASSERT_EQ(got.size(), before + 3);
        for (size_t k = before; k < got.size(); k++)
            EXPECT_EQ(got[k].text, search_ack("192.168.1.23", "TZ-100", macs[i])) << "answer " << k - before;
    }
    EXPECT_NE(daemon.out().find(std::string("mac is ") + macs[searches]), std::string::npos);
}

// Every datagram for port 8400 reaches the listener, also while the unit
// sends its answers and the bus thread its broadcast_data, from that port.
// The preloaded helper holds every close of a UDP socket on port 8400 for
// 60 ms: a sender that opened a socket of its own beside the listener would
// keep it on the port that long, and unicast datagrams that came meanwhile
// would land in it and be lost with it. Two peers, one of them the peer
// being answered, number their datagrams; the daemon prints each one it
// reads.
TEST_F(lan_discovery_test, nothing_for_port_8400_is_lost_while_the_unit_sends)
{
    ASSERT_TRUE(sandbox_lan());
    proc_options opt;
    opt.env = {"LD_PRELOAD=" CLOSE_HOLD_PRELOAD_LIB, "TAMZU_TEST_HOLD_PORT=8400", "TAMZU_TEST_HOLD_MS=60"};
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's runtime would refuse to follow the helper.
    const char* asan = getenv("ASAN_OPTIONS");
    opt.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0");
#endif
    ASSERT_TRUE(start_daemon(opt)) << daemon.out();
    ASSERT_NE(daemon.err().find("close_hold: holding closes"), std::string::npos) << daemon.err();
    lan_peer& searcher = peer("192.168.1.100", 0);
    lan_peer& other = peer("10.0.0.100", 0);
    lan_peer& port_8400 = peer("0.0.0.0", kLanPort);  // discover answers and broadcasts

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread numbered([&] {
        // Every 20 ms, from each peer in turn; the listener's queue holds far
        // more than the answers' few seconds of them.
        for (int n = 0; !stop && n < 600; n++) {
            lan_peer& from = n % 2 ? other : searcher;
            std::string text = "<event><active>ping</active><n>" + std::to_string(n) + "</n></event>";
            if (!from.send_to(n % 2 ? "10.0.0.23" : "192.168.1.23", kLanPort, text))
                break;
            sent = n + 1;
            usleep(20 * 1000);
        }
    });
    auto count_text = [](const lan_peer& p, const std::string& text) {
        auto got = p.received();
        return (size_t)std::count_if(got.begin(), got.end(), [&](const lan_datagram& d) { return d.text == text; });
    };
    const std::string search = search_ack("192.168.1.23", "TZ-100");
    const std::string discover = discover_ack("192.168.1.23");
    bool answered = searcher.send_to("192.168.1.23", kLanPort, kSearchReq) &&
                    searcher.send_to("192.168.1.23", kLanPort, discover_req(std::string("<id>") + kRoom + "</id>"));
    int bus_code = bus_request(kDialogsPort, "/dialogs/broadcast/data", "<event><note>bus</note></event>", kAnswerMs).code;
    answered = answered && wait_until([&] {
        return count_text(searcher, search) == 3 && count_text(port_8400, search) == 6 &&
               count_text(port_8400, discover) == 3;
    }, 3 * kAnswerMs);
    stop = true;
    numbered.join();
    ASSERT_TRUE(answered) << daemon.out();
    EXPECT_EQ(bus_code, 200);
    auto got = port_8400.received();
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const lan_datagram& d) { return d.text.find("<note>bus</note>") != std::string::npos; }),
              1);

    const int total = sent;
    ASSERT_GT(total, 20);
    auto pings = [&] { return count_in(whole_lines(daemon.out()), "unprocessed active is ping\n"); };
    // The last ones may still wait in the listener's queue.
    wait_until([&] { return pings() >= total; }, kAnswerMs);
    const std::string out = whole_lines(daemon.out());
    std::string missing;
    int lost = 0;
    for (int n = 0; n < total; n++) {
        if (count_in(out, "<n>" + std::to_string(n) + "</n>") != 1) {
            missing += " " + std::to_string(n);
            lost++;
        }
    }
    EXPECT_EQ(lost, 0) << "of " << total << " numbered datagrams, these did not reach the listener once:" << missing;
    EXPECT_EQ(count_in(out, "unprocessed active is ping\n"), total);
}

}  // namespace
