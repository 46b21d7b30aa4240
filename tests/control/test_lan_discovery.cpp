// LAN discovery handlers without a network: the outside calls are replaced
// by recorders, so each case sees exactly what would be sent and asked. The
// socket side runs end to end in tests/e2e/lan_discovery_e2e.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/lan_discovery_internal.h"
#include "control/usr_data.h"

namespace {

struct sent_datagram {
    std::string dest;
    int port;
    std::string text;
    int net;  // -1: send_udp_packet
};

std::vector<sent_datagram> sent;
std::vector<std::string> asked;  // "url|body"
std::string ui_reply;
bool ui_answers = true;

std::string dotted(struct in_addr a)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

struct in_addr addr(const char* text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

int fake_select(struct sockaddr_in* a)
{
    a->sin_addr = addr("192.168.1.23");
    return 0;
}

int fake_if(const char* ifname, struct sockaddr_in* a, struct sockaddr_in* m)
{
    a->sin_addr = addr(std::string(ifname) == "wlan0" ? "10.0.0.23" : "192.168.1.23");
    m->sin_addr = addr("255.255.255.0");
    return 1;
}

void fake_send_udp(struct in_addr dest, int port, const char* text, int)
{
    sent.push_back({dotted(dest), port, text, -1});
}

void fake_send_ack(struct in_addr dest, const char* text, uint8_t net, int port)
{
    sent.push_back({dotted(dest), port, text, net});
}

bool fake_ui(const char* url, const char* body, std::string* reply)
{
    asked.push_back(std::string(url) + "|" + (body ? body : ""));
    *reply = ui_answers ? ui_reply : "";
    return ui_answers;
}

void no_pause(int) {}

class lan_discovery_unit : public testing::Test {
protected:
    void SetUp() override
    {
        lan_ops = {fake_select, fake_if, fake_send_udp, fake_send_ack, fake_ui, no_pause};
        sent.clear();
        asked.clear();
        ui_reply.clear();
        ui_answers = true;
        Global_usr_data.room_id.set("3010001010203");
        Global_usr_data.mac.set("02:00:00:12:34:56");
        Global_usr_data.firmware_version.set("V1");
        Global_usr_data.is_tamzu_device = 1;
        discover_pending_id[0] = '\0';
        memset(discover_slaves, 0, sizeof(discover_slaves));
    }
    void TearDown() override { lan_ops_reset(); }
    static void handle(const std::string& text, const char* from = "192.168.1.100", int port = 8400)
    {
        struct sockaddr_in sender = {};
        sender.sin_family = AF_INET;
        sender.sin_port = htons((uint16_t)port);
        sender.sin_addr = addr(from);
        lan_handle_datagram(text.data(), text.size(), sender);
    }
};

TEST_F(lan_discovery_unit, discover_ack_with_a_pending_id_fills_the_slave_table)
{
    strcpy(discover_pending_id, "3010001010209");
    std::string long_text(200, 'L');
    handle("<event><active>discover</active><type>ack</type><url>sip:3010001010209@10.0.0.9:5060</url>"
           "<slave0>a</slave0><slave1>" + long_text + "</slave1><slave3>skipped</slave3></event>");
    EXPECT_EQ(discover_pending_id[0], '\0');
    EXPECT_STREQ(discover_slaves[0], "sip:3010001010209@10.0.0.9:5060");
    EXPECT_STREQ(discover_slaves[1], "a");
    EXPECT_EQ(std::string(discover_slaves[2]), long_text.substr(0, 96));  // cut to 96 characters
    EXPECT_STREQ(discover_slaves[3], "");  // the walk stops at the first missing element
    EXPECT_STREQ(discover_slaves[4], "");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "/ui/sip/query|<params>\n\t<url>sip:3010001010209@10.0.0.9:5060</url>\n</params>\n");
    EXPECT_TRUE(sent.empty());
}

TEST_F(lan_discovery_unit, discover_acks_are_accepted_by_the_pending_prefix_only)
{
    struct row {
        const char* pending;
        const char* url;  // nullptr: no url element
        bool accepted;
    };
    const row rows[] = {
        {"", "sip:@10.0.0.9", true},
        {"", "sip:3010001010209@10.0.0.9", false},
        {"", nullptr, false},
        {"3010001010209", "sip:3010001010209@10.0.0.9", true},
        {"3010001010209", "sip:301000101020@10.0.0.9", false},
        {"3010001010209", "SIP:3010001010209@10.0.0.9", false},
    };
    for (const auto& r : rows) {
        asked.clear();
        strcpy(discover_pending_id, r.pending);
        std::string msg = "<event><active>discover</active><type>ack</type>";
        if (r.url)
            msg += std::string("<url>") + r.url + "</url>";
        handle(msg + "</event>");
        EXPECT_EQ(asked.size(), r.accepted ? 1u : 0u) << r.pending << " " << (r.url ? r.url : "none");
        // An empty pending id stores nothing; an accepted ack empties it.
        if (r.accepted && r.pending[0])
            EXPECT_EQ(discover_pending_id[0], '\0');
        else
            EXPECT_STREQ(discover_pending_id, r.pending);
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(lan_discovery_unit, search_goes_to_sender_then_broadcasts_three_times)
{
    ui_reply = "<params><model>TZ-9</model></params>";
    handle("<event><active>search</active><type>req</type></event>", "10.0.0.77", 40000);
    ASSERT_EQ(sent.size(), 9u);
    const char* dests[] = {"10.0.0.77", "10.0.0.255", "255.255.255.255"};
    const int ports[] = {40000, 8400, 8400};
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(sent[i].dest, dests[i % 3]) << i;
        EXPECT_EQ(sent[i].port, ports[i % 3]) << i;
        EXPECT_EQ(sent[i].net, 1) << i;  // the sender is in wlan0's subnet
        EXPECT_EQ(sent[i].text, sent[0].text);
    }
    EXPECT_EQ(sent[0].text,
              "<event>\n\t<active>search</active>\n\t<type>ack</type>\n\t<id>3010001010203</id>\n\t<ip>10.0.0.23</ip>\n"
              "\t<version>V1</version>\n\t<mac>02:00:00:12:34:56</mac>\n\t<relay_num>1</relay_num>\n"
              "\t<model>TZ-9</model>\n</event>\n");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "/ui/talk/model|");
}

TEST_F(lan_discovery_unit, search_from_elsewhere_reports_eth0_and_a_24_broadcast)
{
    ui_answers = false;
    handle("<event><active>search</active><type>req</type></event>", "172.16.5.9", 1234);
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent[1].dest, "172.16.5.255");
    EXPECT_EQ(sent[0].net, 0);
    EXPECT_NE(sent[0].text.find("<ip>192.168.1.23</ip>"), std::string::npos);
    EXPECT_NE(sent[0].text.find("<model></model>"), std::string::npos);
}

TEST_F(lan_discovery_unit, messages_that_get_no_answer)
{
    const char* const quiet[] = {
        "<event><active>search</active><type>ack</type></event>",
        "<event><active>search</active></event>",
        "<event><active>search</active><type>REQ</type></event>",
        "<event><active>discover</active><type>nak</type></event>",
        "<event><active>discover</active><type>req</type><id>3010001010203x</id></event>",
        "<event><active>broadcast_data</active><mac>02:00:00:12:34:56</mac><type>ack</type></event>",
        "<event><active>broadcast_data</active><mac>02:00:00:12:34:57</mac><type>req</type></event>",
        "<event><active>search</active><type>req</type>",  // cut: never acted on
        "",
    };
    ui_reply = "<x/>";
    for (const char* text : quiet) {
        sent.clear();
        handle(text);
        EXPECT_TRUE(sent.empty()) << text;
    }
    // From this unit's own address nothing is even asked.
    asked.clear();
    handle("<event><active>broadcast_data</active><mac>02:00:00:12:34:56</mac><type>req</type></event>",
           "10.0.0.23");
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(sent.empty());
}

TEST_F(lan_discovery_unit, search_is_refused_when_not_a_tamzu_device)
{
    Global_usr_data.is_tamzu_device = 0;
    handle("<event><active>search</active><type>req</type></event>");
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(asked.empty());
}

TEST_F(lan_discovery_unit, datagrams_are_cut_at_1023_bytes)
{
    // The closing tags fall behind byte 1023: the cut text is garbage.
    std::string id(1023 - strlen("<event><active>discover</active><type>req</type><id>"), '3');
    handle("<event><active>discover</active><type>req</type><id>" + id + "</id></event>");
    EXPECT_TRUE(sent.empty());
    // The same message that ends inside the limit is handled.
    Global_usr_data.room_id.set("333");
    handle("<event><active>discover</active><type>req</type><id>333</id></event>");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].dest, "192.168.1.100");
    EXPECT_EQ(sent[0].port, 8400);
    EXPECT_EQ(sent[0].net, -1);
    EXPECT_EQ(sent[0].text,
              "<event>\n\t<active>discover</active>\n\t<type>ack</type>\n\t<url>sip:333@192.168.1.23:5060</url>\n"
              "</event>\n");
}

}  // namespace
