// tamzu_main on the message bus: joining "/dialogs", the announcements to the
// user-interface process, the commands of the endpoint, and the settings
// reloads that "/dialogs/setid" asks for. Runs the real daemon in the sandbox
// with a fake user-interface process on 127.0.0.1:9801.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bus/tmsg.h"
#include "support/bus_peers.h"
#include "support/lan_peer.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "support/slowdown.h"

namespace {

const int kDialogsPort = 9810;
const int kStartMs = 15000;
const int kReplyMs = 3000;
const int kQuietMs = 1500;  // how long a thing that must not happen is watched

const char* const kLoaded = "room_id is ";  // printed by every settings load

std::string sys_xml(const std::string& rtsp_extra = "", const std::string& motion = "0", int sub_bitrate = 512,
                    int main_resolution = 2)
{
    return "<?xml version=\"1.0\" ?>\n<sys>\n<panel><index>1</index></panel>\n"
           "<talk><building>1</building><unit>1</unit><floor>2</floor><family>3</family></talk>\n"
           "<network><mac>02:00:00:12:34:56</mac></network>\n"
           "<motion><enable>" + motion + "</enable></motion>\n"
           "<rtsp><main_resolution>" + std::to_string(main_resolution) +
           "</main_resolution><sub_bitrate>" + std::to_string(sub_bitrate) + "</sub_bitrate>" + rtsp_extra +
           "</rtsp>\n</sys>\n";
}

// The daemon with a fake user-interface process that answers 200.
class dialogs_test : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ui.start()); }
    void TearDown() override
    {
        if (daemon.running())
            daemon.signal(SIGKILL);
        daemon.wait(kStartMs);
        // Tests that share one sandbox must not inherit each other's LAN.
        sandbox_lan_down();
    }
    // Starts the daemon and waits until its first settings load is done.
    bool start_daemon()
    {
        if (!daemon.start({TAMZU_MAIN_BIN}))
            return false;
        return daemon.wait_out(kLoaded, kStartMs);
    }
    fake_ui ui;
    test_process daemon;
};

TEST_F(dialogs_test, announces_itself_to_an_answering_ui)
{
    ASSERT_TRUE(start_daemon()) << daemon.out() << daemon.err();
    ASSERT_TRUE(ui.wait_for("/ui/status_report", 1, kStartMs));
    auto reqs = ui.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].raw, "POST /ui/talk/stop MSG/1.0\r\n\r\n");
    EXPECT_EQ(reqs[1].url, "/ui/status_report");
    EXPECT_EQ(reqs[1].body, "<params>\n\t<started_app>dialogs</started_app>\n</params>\n");
    std::string out = daemon.out();
    EXPECT_NE(out.find("dialogs_tmsg_setup count="), std::string::npos);
    EXPECT_LT(out.find("请求/ui/talk/stop"), out.find("请求/ui/status_report"));
}

TEST_F(dialogs_test, a_silent_ui_costs_400_ms_per_announcement)
{
    ui.answer_default(fake_ui_answer::nothing());
    ASSERT_TRUE(start_daemon()) << daemon.out();
    auto stop = ui.requests("/ui/talk/stop");
    auto report = ui.requests("/ui/status_report");
    ASSERT_EQ(stop.size(), 1u);
    ASSERT_EQ(report.size(), 1u);
    // The second announcement goes out only after the first one's whole wait.
    EXPECT_GE(report[0].mono_ms - stop[0].mono_ms, 300);
    // Start-up goes on: the bus serves.
    EXPECT_EQ(bus_request(kDialogsPort, "/dialogs/run", "", kReplyMs).code, 200);
}

TEST_F(dialogs_test, starts_without_any_ui)
{
    ui.stop();
    ASSERT_TRUE(start_daemon()) << daemon.out();
    EXPECT_EQ(bus_request(kDialogsPort, "/dialogs/center/to", "", kReplyMs).raw, "MSG/1.0 200 OK\r\n\r\n");
}

TEST_F(dialogs_test, prints_the_limit_file)
{
    const std::pair<const char*, const char*> rows[] = {
        {"42\n", "limit: 42\n"},         {"-7", "limit: -7\n"},
        {"abc\n", "limit: 0\n"},         {nullptr, "limit: 0\n"},
        {"\n\n  42\n", "limit: 42\n"},   {"\t\r\n +5 9\n", "limit: 5\n"},
        {"\n \n", "limit: 0\n"},         {"\n\nx1\n", "limit: 0\n"}};
    for (const auto& r : rows) {
        sh("rm -f /tamzu/etc/limit");
        if (r.first)
            sandbox_write("/tamzu/etc/limit", r.first);
        test_process p;
        ASSERT_TRUE(p.start({TAMZU_MAIN_BIN}));
        EXPECT_TRUE(p.wait_err(r.second, kStartMs)) << p.err();
        p.signal(SIGKILL);
        p.wait(kStartMs);
    }
}

TEST_F(dialogs_test, ends_with_255_when_the_bus_port_is_taken)
{
    fake_ui occupant(kDialogsPort);
    ASSERT_TRUE(occupant.start());
    ASSERT_TRUE(daemon.start({TAMZU_MAIN_BIN}));
    EXPECT_EQ(daemon.wait(kStartMs), 255);
    EXPECT_NE(daemon.out().find("tmsg_init bind error!\n"), std::string::npos);
    EXPECT_NE(daemon.err().find("tmsg_init: Address already in use\n"), std::string::npos) << daemon.err();
    EXPECT_EQ(ui.requests().size(), 0u);  // no announcement
}

TEST_F(dialogs_test, run_prints_a_dot_every_11th_request)
{
    ASSERT_TRUE(start_daemon());
    bus_client c;
    for (int i = 1; i <= 22; i++) {
        ASSERT_EQ(c.exchange(kDialogsPort, bus_request_text("/dialogs/run"), kReplyMs).raw, "MSG/1.0 200 OK\r\n\r\n");
        if (i == 10) {
            // give a wrongly early dot time to show
            usleep(200000);
            EXPECT_EQ(count_in(daemon.out(), "\n.\n"), 0);
        }
        if (i == 11) {
            EXPECT_TRUE(wait_until([&] { return count_in(daemon.out(), "\n.\n") == 1; }, kReplyMs));
        }
    }
    EXPECT_TRUE(wait_until([&] { return count_in(daemon.out(), "\n.\n") == 2; }, kReplyMs));
    EXPECT_EQ(count_in(daemon.out(), "talk_run"), 0);  // logs nothing else
}

std::string nested_xml(const std::string& root, int depth)
{
    std::string s = "<" + root + ">";
    for (int i = 0; i < depth; i++)
        s += "<e>";
    for (int i = 0; i < depth; i++)
        s += "</e>";
    return s + "</" + root + ">";
}

// A settings file that is nested too deep (100,000 levels once overflowed
// the stack at every start), too large, or a FIFO (which hung the main
// loop) is refused with a log line; the daemon falls back to sys2.xml, and
// its main loop and bus go on, also through a reload.
TEST_F(dialogs_test, hostile_settings_files_are_refused)
{
    const struct {
        const char* what;
        std::string make;
        const char* log;
    } rows[] = {
        {"100,000 levels", "", "refused: nested too deep"},
        {"larger than 1 MiB", "head -c 1048577 /dev/zero | tr '\\0' ' ' > /tamzu/data/sys.xml", "refused: too large"},
        {"FIFO", "mkfifo /tamzu/data/sys.xml", "refused: not a regular file"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sh("rm -f /tamzu/data/sys.xml");
        if (r.make.empty())
            sandbox_write("/tamzu/data/sys.xml", nested_xml("sys", 100000));
        else
            ASSERT_EQ(sh(r.make), 0);
        sandbox_write("/tamzu/data/sys2.xml", sys_xml());
        ASSERT_TRUE(start_daemon()) << daemon.out();
        EXPECT_TRUE(daemon.wait_out("room_id is 3010001010203", kStartMs)) << daemon.out();
        EXPECT_NE(daemon.out().find(std::string("/tamzu/data/sys.xml refused: ") + (r.log + 9)), std::string::npos)
            << daemon.out();
        bus_client c;
        EXPECT_EQ(c.exchange(kDialogsPort, bus_request_text("/dialogs/setid"), kReplyMs).code, 200);
        EXPECT_TRUE(wait_until([&] { return count_in(daemon.out(), kLoaded) == 2; }, kStartMs)) << daemon.out();
        EXPECT_EQ(c.exchange(kDialogsPort, bus_request_text("/dialogs/run"), kReplyMs).code, 200);
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait(kStartMs), SIGTERM);
    }
    sh("rm -f /tamzu/data/sys.xml /tamzu/data/sys2.xml");
}

// Bodies nested too deep are refused in time linear in their size: ten of
// them in a row (which once kept the receive thread parsing for 6.6 s) are
// answered one after another within kDeepBurstMs, and a "/dialogs/run" sent
// after them, which waits for the last one's parse, within every requester's
// wait.
TEST_F(dialogs_test, deeply_nested_bodies_are_refused_at_once)
{
    // Ten round trips of 32 KB, each after the parse of the body before it;
    // the plain build takes a few tens of milliseconds on two loaded cores.
    const int kDeepBurstMs = 250;
    ASSERT_TRUE(start_daemon());
    // Opening tags only, as many as a 32 KB datagram holds.
    std::string deep = "<params>";
    while (deep.size() + 3 < 32700)
        deep += "<e>";
    bus_client c;
    for (const char* url : {"/dialogs/status_report", "/dialogs/broadcast/data"}) {
        long long sent = mono_ms();
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(c.exchange(kDialogsPort, bus_request_text(url, deep), kReplyMs).code, 200) << url;
        long long burst_ms = mono_ms() - sent;
        long long asked = mono_ms();
        EXPECT_EQ(c.exchange(kDialogsPort, bus_request_text("/dialogs/run"), kReplyMs).code, 200) << url;
        long long run_ms = mono_ms() - asked;
        printf("%s: ten deep bodies answered in %lld ms, the next request in %lld ms\n", url, burst_ms, run_ms);
        EXPECT_LT(burst_ms, slowed_ms(kDeepBurstMs)) << url;
        EXPECT_LT(run_ms, slowed_ms(TMSG_WAIT_MS)) << url;
    }
    EXPECT_TRUE(wait_until([&] { return count_in(daemon.out(), "XML text refused: nested too deep") >= 20; }, kReplyMs))
        << daemon.out().substr(0, 4000);
}

TEST_F(dialogs_test, version_answers_the_build_date)
{
    ASSERT_TRUE(start_daemon());
    bus_reply r = bus_request(kDialogsPort, "/dialogs/version", "", kReplyMs);
    EXPECT_EQ(r.code, 200);
    const std::string head = "<params>\n\t<version>1.0.0 ", tail = "</version>\n</params>\n";
    ASSERT_EQ(r.body.size(), head.size() + 8 + tail.size()) << r.body;
    EXPECT_EQ(r.body.substr(0, head.size()), head);
    EXPECT_EQ(r.body.substr(head.size() + 8), tail);
    std::string date = r.body.substr(head.size(), 8);
    EXPECT_EQ(date.find_first_not_of("0123456789"), std::string::npos) << date;
    EXPECT_EQ(date.substr(0, 2), "20");
    EXPECT_TRUE(daemon.wait_out("talk_version body:", kReplyMs));
}

TEST_F(dialogs_test, unknown_urls_get_400_and_other_methods_nothing)
{
    ASSERT_TRUE(start_daemon());
    for (const char* url : {"/dialogs/vi/snapshotx", "/dialogs/prompts", "/dialogs/runx", "/dialogs/run/x",
                            "/dialogs", "/ui/talk/stop"}) {
        EXPECT_EQ(bus_request(kDialogsPort, url, "", kReplyMs).raw, "MSG/1.0 400 OK\r\n\r\n") << url;
    }
    bus_client c;
    EXPECT_FALSE(c.exchange(kDialogsPort, "GET /dialogs/run MSG/1.0\r\n\r\n", kQuietMs).received);
    EXPECT_EQ(c.exchange(kDialogsPort, bus_request_text("/dialogs/run"), kReplyMs).code, 200);
}

TEST_F(dialogs_test, center_to_replies_and_logs)
{
    ASSERT_TRUE(start_daemon());
    EXPECT_EQ(bus_request(kDialogsPort, "/dialogs/center/to", "<params>x</params>", kReplyMs).raw,
              "MSG/1.0 200 OK\r\n\r\n");
    EXPECT_TRUE(daemon.wait_out("talk_center_to body:\33[0m\n<params>x</params>", kReplyMs)) << daemon.out();
}

// Broadcast data goes to the /24 broadcast address of the talk interface, so
// a peer bound to that address on the LAN gets it.
TEST_F(dialogs_test, broadcast_data_reaches_the_lan_and_follows_wifi_state)
{
    ASSERT_TRUE(sandbox_lan("", "10.0.0.23/24"));  // wlan0 only
    lan_peer peer;
    ASSERT_TRUE(peer.start("10.0.0.255", 8400));
    ASSERT_TRUE(start_daemon());

    const std::string body = "<event><mac>02:00:00:00:00:09</mac><type>ack</type><x>1</x></event>";
    struct step {
        const char* wifi;  // "/params/wifi_connected" sent first; nullptr: none
        bool sent;         // the broadcast goes out afterwards
    };
    const step steps[] = {
        {nullptr, true}, {"255", true}, {"256", false}, {"255", false}, {"2", true}, {"0", false}, {"1", true},
    };
    size_t expected = 0;
    for (const auto& s : steps) {
        if (s.wifi) {
            std::string report = std::string("<params><wifi_connected>") + s.wifi + "</wifi_connected></params>";
            ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/status_report", report, kReplyMs).code, 200);
        }
        int failed_before = count_in(daemon.out(), "get talk network failed!");
        ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/broadcast/data", body, kReplyMs).code, 200) << s.wifi;
        if (s.sent) {
            expected++;
            ASSERT_TRUE(peer.wait_count(expected, kReplyMs)) << (s.wifi ? s.wifi : "start");
        } else {
            EXPECT_TRUE(wait_until(
                [&] { return count_in(daemon.out(), "get talk network failed!") == failed_before + 1; }, kReplyMs))
                << s.wifi;
            usleep(300000);
            EXPECT_EQ(peer.received().size(), expected) << s.wifi;
        }
    }
    auto got = peer.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].from_addr, "10.0.0.23");
    EXPECT_EQ(got[0].from_port, 8400);
    EXPECT_EQ(got[0].text,
              "<event>\n\t<mac>02:00:00:00:00:09</mac>\n\t<type>req</type>\n\t<x>1</x>\n"
              "\t<active>broadcast_data</active>\n</event>\n");
}

TEST_F(dialogs_test, broadcast_data_ignores_the_real_netmask)
{
    // eth0 is a /16; the message still goes to 192.168.1.255.
    ASSERT_TRUE(sandbox_lan("192.168.1.23/16", "", "192.168.1.100/16"));
    ASSERT_EQ(sh("ip -n lan addr add 192.168.1.255/16 dev lan0"), 0);
    lan_peer peer;
    ASSERT_TRUE(peer.start("192.168.1.255", 8400));
    ASSERT_TRUE(start_daemon());
    ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/broadcast/data", "", kReplyMs).code, 200);
    ASSERT_TRUE(peer.wait_count(1, kReplyMs)) << daemon.out();
    EXPECT_EQ(peer.received()[0].text,
              "<event>\n\t<active>broadcast_data</active>\n\t<type>req</type>\n</event>\n");
}

TEST_F(dialogs_test, setid_requests_before_a_pass_give_one_reload)
{
    sandbox_write("/tamzu/data/sys.xml", sys_xml());
    ASSERT_TRUE(start_daemon());
    ASSERT_EQ(count_in(daemon.out(), kLoaded), 1);
    // All five sent before the first reply is read: the receive thread
    // takes them one after another, and answers them all within
    // kFiveRepliesMs, which is less than the main loop's 200 ms period.
    const int kFiveRepliesMs = 100;
    bus_client c;
    long long sent = mono_ms();
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(c.send(kDialogsPort, bus_request_text("/dialogs/setid")));
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(c.receive(kReplyMs).raw, "MSG/1.0 200 OK\r\n\r\n") << i;
    long long answered = mono_ms();
    printf("five setid requests answered in %lld ms\n", answered - sent);
    EXPECT_LT(answered - sent, slowed_ms(kFiveRepliesMs));
    ASSERT_TRUE(wait_until([&] { return count_in(daemon.out(), kLoaded) >= 2; }, kReplyMs));
    usleep(800000);  // several more main-loop passes
    // One reload for each main-loop pass that found a request since the
    // one before: one pass after the last request, and at most one for each
    // 200 ms the requests took. Five requests in a few milliseconds give one
    // reload, or two when a pass fell between them; only a slower build,
    // whose requests may take longer, allows more.
    int passes_between = (int)((answered - sent) / 200) + 1;
    int loads = count_in(daemon.out(), kLoaded);
    EXPECT_GE(loads, 2);
    EXPECT_LE(loads, 1 + passes_between + 1) << answered - sent << " ms for five requests";
    EXPECT_TRUE(daemon.running());
}

struct reload_case {
    const char* name;
    std::string second;  // sys.xml for the reload
    bool ends;           // the daemon ends with status 2
    const char* pre;     // "res changed" value line when it ends
};

TEST_F(dialogs_test, reload_ends_the_daemon_only_when_streams_change)
{
    const reload_case cases[] = {
        {"same streams, other fields", sys_xml("<code>265</code>", "1"), false, nullptr},
        {"same after clamping", sys_xml("<main_framerate>30</main_framerate>", "0", 512, 9), false, nullptr},
        {"sub bit rate", sys_xml("", "0", 1024), true, "res changed, pre resolution:=2"},
        {"main resolution", sys_xml("", "0", 512, 3), true, "res changed, pre resolution:=2"},
        {"main enable", sys_xml("<enable>0</enable>"), true, "res changed, pre resolution:=2"},
        {"file gone: defaults equal", "", false, nullptr},
    };
    for (const auto& c : cases) {
        sandbox_write("/tamzu/data/sys.xml", sys_xml());
        test_process p;
        ASSERT_TRUE(p.start({TAMZU_MAIN_BIN}));
        ASSERT_TRUE(p.wait_out(kLoaded, kStartMs)) << c.name;
        if (c.second.empty())
            sh("rm -f /tamzu/data/sys.xml");
        else
            sandbox_write("/tamzu/data/sys.xml", c.second);
        ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/setid", "", kReplyMs).code, 200) << c.name;
        if (c.ends) {
            EXPECT_EQ(p.wait(kStartMs), 2) << c.name;
            EXPECT_NE(p.out().find(c.pre), std::string::npos) << c.name;
            // nothing of the load runs after the raise
            std::string tail = p.out().substr(p.out().find(c.pre));
            EXPECT_EQ(tail.find("set main stream:"), std::string::npos) << c.name;
        } else {
            ASSERT_TRUE(wait_until([&] { return count_in(p.out(), kLoaded) == 2; }, kStartMs)) << c.name;
            usleep(500000);
            EXPECT_TRUE(p.running()) << c.name;
            EXPECT_EQ(bus_request(kDialogsPort, "/dialogs/run", "", kReplyMs).code, 200) << c.name;
            EXPECT_EQ(p.out().find("res changed"), std::string::npos) << c.name;
            p.signal(SIGKILL);
            p.wait(kStartMs);
        }
    }
}

}  // namespace
