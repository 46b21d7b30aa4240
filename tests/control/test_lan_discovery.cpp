// LAN discovery handlers without a network: the outside calls are replaced
// by recorders, so each case sees exactly what would be sent and asked. The
// socket side runs end to end in tests/e2e/lan_discovery_e2e.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/capture.h"
#include "control/lan_discovery_internal.h"
#include "control/usr_data.h"

namespace {

// Feeds hand-built datagrams to lan_handle_datagram and checks what leaves through a table of fake
// functions. SetUp installs the fakes in lan_ops and resets the shared state, and handle()
// supplies the sender's address. The send and UI fakes append to sent and asked, while ui_reply,
// ui_answers and eth0_up steer what the handler is told. A test sets those switches before
// handle(), reads the recorders after it, and clears them itself between the rows of a table.
struct sent_datagram {
    std::string dest;
    int port;
    std::string text;
    int net;  // -1: send_udp_packet
};

std::vector<sent_datagram> sent;
// A null body is recorded as an empty one, so "/ui/talk/model|" does not tell the two apart.
std::vector<std::string> asked;  // "url|body"
std::string ui_reply;
bool ui_answers = true;
bool eth0_up = true;  // false: eth0 has no address

std::string dotted(struct in_addr a)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// Callers pass dotted IPv4 literals; the result of inet_pton is not checked. The address is in
// network byte order, as sin_addr needs it.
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
    if (!eth0_up && std::string(ifname) == "eth0")
        return 0;
    a->sin_addr = addr(std::string(ifname) == "wlan0" ? "10.0.0.23" : "192.168.1.23");
    m->sin_addr = addr("255.255.255.0");
    return 1;
}

// Stores -1 as net, a value a uint8_t cannot hold, so a test can tell this path from fake_send_ack
// even though both append to one list in call order.
void fake_send_udp(struct in_addr dest, int port, const char* text, int)
{
    sent.push_back({dotted(dest), port, text, -1});
}

void fake_send_ack(struct in_addr dest, const char* text, uint8_t net, int port)
{
    sent.push_back({dotted(dest), port, text, net});
}

// Records the request before the outcome is chosen, so a request that fails still counts in asked.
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
        // The entries are matched by position, so their order must follow the members of lan_ops.
        lan_ops = {fake_select, fake_if, fake_send_udp, fake_send_ack, fake_ui, no_pause};
        sent.clear();
        asked.clear();
        ui_reply.clear();
        ui_answers = true;
        eth0_up = true;
        Global_usr_data.room_id.set("3010001010203");
        Global_usr_data.mac.set("02:00:00:12:34:56");
        Global_usr_data.firmware_version.set("V1");
        Global_usr_data.is_tamzu_device = 1;
        // The handler changes the pending id and the slave table, so both are emptied here to keep
        // one test's ack from deciding the next one's result.
        discover_pending_id[0] = '\0';
        memset(discover_slaves, 0, sizeof(discover_slaves));
    }
    void TearDown() override { lan_ops_reset(); }
    // The default sender lies in eth0's subnet. The length passed is text.size(), so an empty
    // string arrives as a datagram of 0 bytes.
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
    // Longer than the 96 characters a slot keeps, so the cut shows.
    std::string long_text(200, 'L');
    stdout_capture cap;
    // The url takes slot 0 and slaveN takes slot N + 1, so "a" lands in slot 1. Leaving out slave2
    // while slave3 is present shows that the walk ends at a gap instead of skipping it.
    handle("<event><active>discover</active><type>ack</type><url>sip:3010001010209@10.0.0.9:5060</url>"
           "<slave0>a</slave0><slave1>" + long_text + "</slave1><slave3>skipped</slave3></event>");
    std::string out = cap.stop();
    // The red line before the query names the discover handler.
    EXPECT_TRUE(std::regex_search(out, std::regex("\x1b\\[31m(·)+ process_discover:L[0-9]+:请求/ui/sip/query (·)+ ")))
        << out;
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
    // An empty pending id is no wildcard: it accepts "sip:@..." and refuses a url that carries an
    // id. An id one digit short and an upper-case "SIP:" are refused too.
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
        // Set again for each row, because an accepted ack empties it.
        strcpy(discover_pending_id, r.pending);
        std::string msg = "<event><active>discover</active><type>ack</type>";
        if (r.url)
            msg += std::string("<url>") + r.url + "</url>";
        handle(msg + "</event>");
        // The query to the UI is the sign of acceptance: one request for an accepted ack, none for
        // a refused one.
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
    // Source port 40000 differs from 8400 on purpose: the direct answer must go back to the
    // sender's own port, the two broadcasts to 8400.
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
    // One request serves all nine sends; the model is not asked for again in each round.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "/ui/talk/model|");
}

TEST_F(lan_discovery_unit, search_from_elsewhere_reports_eth0_and_a_24_broadcast)
{
    // A UI that fails does not stop the search answer; it only leaves the model element empty.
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
        "<event><active>search</active><ty",  // cut before the type
        "",
    };
    // With a reply ready, a broadcast_data request that got through would be sent, so silence
    // comes from the message and not from an empty reply.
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
    // The refusal comes before the model request, not just before the send.
    EXPECT_TRUE(asked.empty());
}

// A message padded so that what follows the pad starts at byte `at`.
std::string padded(const std::string& head, size_t at, const std::string& tail)
{
    std::string start = head + "<pad>";
    // The two pad tags take 11 bytes, so `at` must be at least head.size() + 11 or this unsigned
    // subtraction wraps. With the 48-byte discover head and at = 1016, fill is 1016 - 53 - 6 =
    // 957, and the tail starts at offset 1016.
    size_t fill = at - start.size() - strlen("</pad>");
    return start + std::string(fill, 'x') + "</pad>" + tail;
}

TEST_F(lan_discovery_unit, datagrams_are_cut_at_1023_bytes_and_what_parsed_is_handled)
{
    const std::string discover = "<event><active>discover</active><type>req</type>";
    const std::string search = "<event><active>search</active><type>req</type>";
    struct row {
        const char* name;
        std::string text;
        // 3 for an answered discover, 9 for an answered search, 0 for silence.
        size_t sends;
    };
    const row rows[] = {
        // The id's text is cut after "333": only a cut at byte 1023 matches the room id.
        {"id cut to the room id", padded(discover, 1023 - strlen("<id>333"), "<id>3334</id></event>"), 3},
        {"id element behind the cut", padded(discover, 1023, "<id>333</id></event>"), 0},
        {"id ends at the cut", padded(discover, 1023 - strlen("<id>333</id>"), "<id>333</id></event>"), 3},
        {"whole 1023 bytes", padded(discover, 1023 - strlen("<id>333</id></event>"), "<id>333</id></event>"), 3},
        {"long search, fields first", padded(search, 3000, "</event>"), 9},
        {"search type behind the cut", padded("<event><active>search</active>", 1023, "<type>req</type></event>"), 0},
    };
    Global_usr_data.room_id.set("333");
    for (const auto& r : rows) {
        sent.clear();
        handle(r.text);
        EXPECT_EQ(sent.size(), r.sends) << r.name;
        // The size is tested again because the EXPECT above does not end the test, and sent[0]
        // needs an entry.
        if (r.sends == 3 && sent.size() == 3) {
            EXPECT_EQ(sent[0].dest, "192.168.1.100") << r.name;
            EXPECT_EQ(sent[0].port, 8400);
            // Discover answers go through send_udp_packet, unlike those to search and
            // broadcast_data.
            EXPECT_EQ(sent[0].net, -1);
            EXPECT_EQ(sent[0].text,
                      "<event>\n\t<active>discover</active>\n\t<type>ack</type>\n\t<url>sip:333@192.168.1.23:5060</url>\n"
                      "</event>\n");
        }
    }
}

TEST_F(lan_discovery_unit, broadcast_data_answer_goes_to_the_senders_24_on_eth0_or_else_wlan0)
{
    struct row {
        const char* sender;
        bool eth0;
        const char* dest;
        int net;
    };
    // A sender on neither subnet is answered over wlan0 here, while search falls back to eth0.
    // With eth0 down, even a sender from its subnet is answered over wlan0, still at the sender's
    // own .255 address.
    const row rows[] = {
        {"192.168.1.100", true, "192.168.1.255", 0},
        {"10.0.0.100", true, "10.0.0.255", 1},
        {"172.16.0.5", true, "172.16.0.255", 1},  // on neither subnet
        {"192.168.1.100", false, "192.168.1.255", 1},
    };
    ui_reply = "<event><answer>yes</answer></event>";
    for (const auto& r : rows) {
        sent.clear();
        asked.clear();
        eth0_up = r.eth0;
        handle("<event><active>broadcast_data</active><mac>02:00:00:12:34:56</mac><type>req</type></event>", r.sender);
        ASSERT_EQ(asked.size(), 1u) << r.sender;
        ASSERT_EQ(sent.size(), 1u) << r.sender;
        EXPECT_EQ(sent[0].dest, r.dest);
        EXPECT_EQ(sent[0].port, 8400);
        EXPECT_EQ(sent[0].net, r.net) << r.sender << " eth0 " << r.eth0;
        EXPECT_EQ(sent[0].text, ui_reply);
    }
}

// The console lines of a received datagram while another thread prints: the
// time prefix stays with its "recvfrom address" text, and "收到消息:" with the
// body dump that follows it.
TEST_F(lan_discovery_unit, each_console_line_of_a_datagram_is_whole_while_another_thread_prints)
{
    const std::string msg = "<event><active>noted</active></event>";
    const int datagrams = 20000;

    stdout_capture cap;
    stdout_noise noise;
    for (int i = 0; i < datagrams; i++)
        handle(msg);
    // Stopped while the capture still runs, so the other thread prints nothing after stdout is
    // given back.
    noise.stop();
    std::string out = cap.stop();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(asked.empty());

    // What one datagram prints, line by line; the first line starts with the
    // time prefix.
    const std::vector<std::string> expect = {
        "recvfrom address: 192.168.1.100:8400",
        "收到消息:\33[1;34mget_ip_thread body:\33[0m",
        msg + "\33[1;34mEND\33[0m",
        "unprocessed active is noted",
    };
    const std::string time_shape = "\33[1;35m####-##-## ##:##:##:###\33[0m";
    size_t next = 0;
    int whole = 0;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = out.substr(start, end - start);
        // Only a whole "noise" line is dropped. Noise that lands inside a datagram's line stays in
        // it and fails the comparison below.
        if (line == "noise")
            continue;
        if (next == 0) {
            ASSERT_TRUE(shape_match(line.substr(0, time_shape.size()), time_shape)) << line;
            // The shape is as long as the prefix it describes, so its size also marks where the
            // text begins.
            line = line.substr(time_shape.size());
        }
        ASSERT_EQ(line, expect[next]) << "datagram " << whole;
        // Steps through the four expected lines and wraps to 0 after the last, which is when a
        // datagram counts as whole.
        next = (next + 1) % expect.size();
        if (next == 0)
            whole++;
    }
    // Nonzero would mean that the output ended partway through a datagram.
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(whole, datagrams);
    // Guards back(), which is undefined on an empty string. The loop skips text after the last
    // newline, so the final check is what catches an unfinished line.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
}

}  // namespace
