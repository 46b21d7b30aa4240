// Every "/dialogs" command leaves the bus receive thread free again at once:
// each command, with the slowest input a user-interface process may send it,
// is followed by "/dialogs/run", whose reply must come well within the 400 ms
// that requesters wait. And the daemon's own requests to the user-interface
// process, made from several threads at once, each get their own reply. One
// real daemon in the sandbox with the camera on, person detection running, a
// LAN and a fake user-interface process whose replies name their request.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/bus_peers.h"
#include "support/camera_view.h"
#include "support/lan_peer.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "support/slowdown.h"
#include "support/speaker_sound.h"

namespace {

const int kCmdDialogsPort = 9810;
const int kCmdLanPort = 8400;
const int kCmdStartMs = 15000;
const int kCmdWaitMs = 10000;  // ends a wait for something that comes
// Bounds that judge speed, for the plain build on a loaded machine, which
// answers in a few milliseconds. A user notices a stall of a quarter second.
const int kCmdReplyBase = 100;  // from a command to its own reply
const int kCmdFreeBase = 100;   // from a command's reply to the next command's
// A snapshot legitimately holds the bus for the grab of one picture, which
// the plain build takes a few tens of milliseconds for, and for its report.
const int kCmdGrabBase = 300;  // from the command's reply to the report
const int kCmdGrabTries = 5;  // a grab on a machine far busier than the unit may fail

const char* const kCmdPersons = "/tmp/persons.txt";
const char* const kCmdView = "/tmp/view.pgm";
const char* const kCmdLongWav = "/tmp/long.wav";     // longer than the speaker's queue
const char* const kCmdAlarmWav = "/tmp/alarm_long.wav";
const char* const kCmdFifo = "/tmp/prompt.fifo";
const char* const kCmdMac = "02:00:00:12:34:56";
const char* const kCmdSnapUrl = "/ui/k420/vi/snapshot";
const char* const kCmdLoaded = "room_id is ";
const char* const kCmdDecoded = "pcm_data_fifo.used ";

std::string cmd_sys_xml()
{
    return std::string("<?xml version=\"1.0\" ?>\n<sys>\n<panel><index>1</index></panel>\n"
                       "<talk><building>1</building><unit>1</unit><floor>2</floor><family>3</family></talk>\n"
                       "<network><mac>") +
           kCmdMac +
           "</mac></network>\n"
           "<motion><enable>1</enable><start><x>0</x><y>0</y></start><end><x>100</x><y>100</y></end>"
           "<timeout>2</timeout></motion>\n</sys>\n";
}

std::string cmd_params(const std::string& inner)
{
    return "<params>" + inner + "</params>";
}

class commands_test : public testing::Test {
protected:
    void SetUp() override
    {
        // Replies that name their request: one handed to another requester shows.
        ui.answer_default(fake_ui_answer::naming("<params><url>{url}</url><n>{n}</n></params>"));
        ASSERT_TRUE(ui.start());
        ASSERT_TRUE(sandbox_lan());
        ASSERT_TRUE(show_picture(kCmdView, gray_bands(1280, 720, {40, 110, 180, 250})));
        write_file(kCmdPersons, "");
        sandbox_write("/tamzu/data/sys.xml", cmd_sys_xml());
    }
    void TearDown() override
    {
        if (daemon.running())
            daemon.signal(SIGKILL);
        daemon.wait(kCmdStartMs);
        sandbox_lan_down();
        if (HasFailure())
            fprintf(stderr, "daemon standard output (end):\n%s\n", tail(daemon.out(), 6000).c_str());
    }
    static std::string tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }
    // Starts the daemon and waits until person detection runs.
    void start()
    {
        proc_options opt;
        opt.env = {std::string("TAMZU_PLATFORM_PERSONS=") + kCmdPersons,
                   std::string("TAMZU_FRAME_PICTURE=") + kCmdView};
        ASSERT_TRUE(daemon.start({TAMZU_MAIN_BIN}, opt));
        ASSERT_TRUE(daemon.wait_out(kCmdLoaded, kCmdStartMs)) << daemon.out();
        ASSERT_TRUE(wait_until([&] { return detection_threads() == 1; }, kCmdWaitMs));
    }
    int detection_threads() { return threads_named(daemon.pid(), "persondet_thread"); }
    int printed(const std::string& text) { return count_in(daemon.out(), text); }

    fake_ui ui;
    test_process daemon;
};

// One command of the table: what is sent, and what shows that the daemon
// did its work.
struct command_row {
    const char* what;
    const char* url;
    std::string body;
    const char* reply_holds;  // a text the reply's body holds, or nullptr
    // Called before the command is sent; returns the check of its effect,
    // which may wait (up to kCmdWaitMs) for work that goes on off the bus.
    std::function<std::function<bool()>()> arm;
};

struct command_times {
    bool replied = false, ran = false;
    long long replied_at = 0;  // monotonic time of the command's reply
    long long ran_at = 0;      // and of the reply to the "/dialogs/run" sent at once
    long long reply_ms = 0;    // from the command to its reply
    long long free_ms = 0;     // from that reply to the next one
    std::string reply_body;
};

command_times command_then_run(const command_row& row)
{
    command_times t;
    bus_client cmd, run;
    long long sent = mono_ms();
    bus_reply r = cmd.exchange(kCmdDialogsPort, bus_request_text(row.url, row.body), kCmdWaitMs);
    long long replied = mono_ms();
    if (!r.received || r.code != 200)
        return t;
    t.replied = true;
    t.replied_at = replied;
    t.reply_ms = replied - sent;
    t.reply_body = r.body;
    bus_reply after = run.exchange(kCmdDialogsPort, bus_request_text("/dialogs/run"), kCmdWaitMs);
    t.ran = after.received && after.code == 200;
    t.ran_at = mono_ms();
    t.free_ms = t.ran_at - replied;
    return t;
}

TEST_F(commands_test, every_command_leaves_the_bus_free_at_once)
{
    make_wav(kCmdLongWav, 40, 440);
    make_wav(kCmdAlarmWav, 40, 660);
    ASSERT_EQ(sh(std::string("mkfifo ") + kCmdFifo), 0);
    lan_peer lan;
    ASSERT_TRUE(lan.start("0.0.0.0", kCmdLanPort));
    start();
    if (HasFatalFailure())
        return;

    auto nothing = [] { return std::function<bool()>([] { return true; }); };
    // One more line holding text than before the command.
    auto prints = [this](const std::string& text) {
        int before = printed(text);
        return std::function<bool()>([=] { return printed(text) > before; });
    };
    const std::string long_body = cmd_params("<note>" + std::string(30000, 'n') + "</note>");
    const command_row rows[] = {
        {"run", "/dialogs/run", "", nullptr, nothing},
        {"version", "/dialogs/version", "", "<version>1.0.0 ", nothing},
        {"center/to, 30 kB body", "/dialogs/center/to", long_body, nullptr,
         [&] { return prints("talk_center_to body:"); }},
        {"status_report", "/dialogs/status_report", cmd_params("<wifi_connected>1</wifi_connected>"), nullptr,
         [&] { return prints("talk_status_report body:"); }},
        {"sound/test", "/dialogs/sound/test", cmd_params("<a>90</a><b>31</b>"), ",new=90,aogain:old=", nothing},
        {"prompt, 40 s WAV", "/dialogs/prompt", cmd_params(std::string("<url>") + kCmdLongWav + "</url>"), nullptr,
         [&] { return prints(kCmdDecoded); }},
        {"prompt, FIFO", "/dialogs/prompt", cmd_params(std::string("<url>") + kCmdFifo + "</url>"), nullptr,
         [&] { return prints(std::string("Open input file failed:") + kCmdFifo); }},
        {"player/start once, 40 s WAV", "/dialogs/player/start",
         cmd_params(std::string("<url>") + kCmdLongWav + "</url><cycle>0</cycle>"), nullptr,
         [&] { return prints(kCmdDecoded); }},
        {"player/start once, device", "/dialogs/player/start", cmd_params("<url>/dev/zero</url>"), nullptr,
         [&] { return prints("Open input file failed:/dev/zero"); }},
        {"player/start once, directory", "/dialogs/player/start", cmd_params("<url>/tmp</url>"), nullptr,
         [&] { return prints("Open input file failed:/tmp "); }},
        {"player/start alarm cycle, 40 s WAV", "/dialogs/player/start",
         cmd_params(std::string("<url>") + kCmdAlarmWav + "</url><cycle>1</cycle>"), nullptr,
         [&] { return prints(kCmdDecoded); }},
        {"player/stop", "/dialogs/player/stop", "", nullptr, [&] { return prints("talk_player_stop body:"); }},
        {"move/start while detection runs", "/dialogs/move/start", "", nullptr,
         [&] { return prints("Already create"); }},
        {"move/stop while detection runs", "/dialogs/move/stop", "", nullptr,
         [&] { return std::function<bool()>([&] { return detection_threads() == 0; }); }},
        {"move/start", "/dialogs/move/start", "", nullptr,
         [&] { return std::function<bool()>([&] { return detection_threads() == 1; }); }},
        {"broadcast/data", "/dialogs/broadcast/data", "<event><note>to the lan</note></event>", nullptr,
         [&] {
             size_t before = lan.received().size();
             return std::function<bool()>([&lan, before] { return lan.received().size() > before; });
         }},
        {"setid, a reload", "/dialogs/setid", "", nullptr, [&] { return prints(kCmdLoaded); }},
    };
    for (const command_row& row : rows) {
        SCOPED_TRACE(row.what);
        std::function<bool()> done = row.arm();
        command_times t = command_then_run(row);
        ASSERT_TRUE(t.replied);
        EXPECT_TRUE(t.ran);
        printf("%-40s reply %3lld ms, next reply %3lld ms later\n", row.what, t.reply_ms, t.free_ms);
        EXPECT_LT(t.reply_ms, slowed_ms(kCmdReplyBase));
        EXPECT_LT(t.free_ms, slowed_ms(kCmdFreeBase));
        EXPECT_TRUE(wait_until(done, kCmdWaitMs));
        if (row.reply_holds) {
            EXPECT_NE(t.reply_body.find(row.reply_holds), std::string::npos) << t.reply_body;
        }
    }

    // A snapshot while the camera runs holds the bus for its grab and its
    // report, and no longer. A grab that failed on a machine far busier than
    // the unit is tried again.
    const command_row snapshot = {"vi/snapshot", "/dialogs/vi/snapshot", "", nullptr, nothing};
    for (int t = 0;; t++) {
        ASSERT_LT(t, kCmdGrabTries) << "every grab failed";
        size_t reports = ui.requests(kCmdSnapUrl).size();
        int failed = printed("snapshot Get H264 stream failed");
        command_times times = command_then_run(snapshot);
        ASSERT_TRUE(times.replied);
        EXPECT_TRUE(times.ran);
        // The grab has ended before the bus takes the next request.
        auto report = ui.requests(kCmdSnapUrl);
        if (report.size() == reports && printed("snapshot Get H264 stream failed") > failed)
            continue;
        ASSERT_EQ(report.size(), reports + 1);
        long long grab_ms = report.back().mono_ms - times.replied_at;
        long long free_ms = times.ran_at - report.back().mono_ms;
        printf("%-40s reply %3lld ms, report %3lld ms later, next reply %3lld ms after that\n", snapshot.what,
               times.reply_ms, grab_ms, free_ms);
        EXPECT_LT(times.reply_ms, slowed_ms(kCmdReplyBase));
        EXPECT_LT(grab_ms, slowed_ms(kCmdGrabBase));
        EXPECT_LT(free_ms, slowed_ms(kCmdFreeBase));
        break;
    }
    EXPECT_TRUE(daemon.running());
}

// The daemon asks the user-interface process from several threads at once:
// the snapshot thread reports a snapshot while the discovery thread asks for
// the reply it relays to a LAN "broadcast_data" request, or for the model it
// puts in a search answer. The report's reply comes late, so that both wait
// for a reply together; each must get the reply to its own request. Then a
// reply that comes after the discovery thread gave up must not be relayed
// as the reply to its next request.
TEST_F(commands_test, replies_of_the_ui_reach_the_thread_that_asked)
{
    const int kRounds = 8;
    const int kOverlapMs = 150;  // the report's reply waits this long
    ui.answer(kCmdSnapUrl, fake_ui_answer::naming("{url} answers report {n}").after(kOverlapMs));
    const std::string relay_answer = "{url} answers {body}";
    ui.answer("/ui/broadcast/data", fake_ui_answer::naming(relay_answer));
    ui.answer("/ui/talk/model", fake_ui_answer::naming("<params><model>{url} {n}</model></params>"));
    start();
    if (HasFatalFailure())
        return;
    lan_peer from, listener;
    ASSERT_TRUE(from.start("192.168.1.100", 0));
    ASSERT_TRUE(listener.start("192.168.1.255", kCmdLanPort));
    const wait_budget budget(120000);
    int rounds = 0;
    for (int t = 0; rounds < kRounds; t++) {
        ASSERT_LT(t, 2 * kRounds) << "too many grabs failed";
        SCOPED_TRACE("round " + std::to_string(rounds));
        // The last round a search: its answer keeps the discovery thread
        // busy for most of a second.
        bool search = rounds == kRounds - 1;
        size_t reports = ui.requests(kCmdSnapUrl).size();
        int failed = printed("snapshot Get H264 stream failed");
        ASSERT_EQ(bus_request(kCmdDialogsPort, "/dialogs/vi/snapshot", "", kCmdWaitMs).code, 200);
        ASSERT_TRUE(wait_until(
            [&] {
                return ui.requests(kCmdSnapUrl).size() > reports || printed("snapshot Get H264 stream failed") > failed;
            },
            budget.at_most(kCmdWaitMs)));
        if (ui.requests(kCmdSnapUrl).size() == reports)
            continue;  // the grab failed: no report to wait beside
        // While the report waits for its reply, the discovery thread asks.
        size_t relayed = listener.received().size(), acks = from.received().size();
        std::string note = "<note>r" + std::to_string(rounds) + "</note>";
        std::string msg = search ? "<event><active>search</active><type>req</type></event>"
                                 : std::string("<event><active>broadcast_data</active><mac>") + kCmdMac +
                                       "</mac><type>req</type>" + note + "</event>";
        ASSERT_TRUE(from.send_to("192.168.1.23", kCmdLanPort, msg));
        if (search) {
            ASSERT_TRUE(from.wait_count(acks + 1, budget.at_most(kCmdWaitMs)));
            std::string ack = from.received()[acks].text;
            EXPECT_NE(ack.find("<model>/ui/talk/model "), std::string::npos) << ack;
        } else {
            ASSERT_TRUE(listener.wait_count(relayed + 1, budget.at_most(kCmdWaitMs)));
            auto asked = ui.requests("/ui/broadcast/data");
            ASSERT_FALSE(asked.empty());
            EXPECT_NE(asked.back().body.find(note), std::string::npos) << asked.back().body;
            EXPECT_EQ(listener.received()[relayed].text, "/ui/broadcast/data answers " + asked.back().body);
        }
        rounds++;
    }

    // The reply to a first broadcast comes 200 ms after the daemon's 400 ms
    // wait, while it waits for the reply to a second one, which the fake
    // sends right after. A daemon held up far beyond its wait may still take
    // the first reply as its own, and relay it before the second.
    const std::string bcast =
        std::string("<event><active>broadcast_data</active><mac>") + kCmdMac + "</mac><type>req</type>";
    auto relays = [&listener] {
        std::vector<std::string> out;  // search answers left out
        for (const auto& d : listener.received())
            if (d.text.rfind("<event>", 0) != 0)
                out.push_back(d.text);
        return out;
    };
    size_t asked = ui.requests("/ui/broadcast/data").size(), relayed = relays().size();
    ui.answer("/ui/broadcast/data", fake_ui_answer::naming(relay_answer).after(600));
    ASSERT_TRUE(from.send_to("192.168.1.23", kCmdLanPort, bcast + "<note>given up</note></event>"));
    ASSERT_TRUE(ui.wait_for("/ui/broadcast/data", asked + 1, kCmdWaitMs));
    ui.answer("/ui/broadcast/data", fake_ui_answer::naming(relay_answer));
    ASSERT_TRUE(from.send_to("192.168.1.23", kCmdLanPort, bcast + "<note>asked next</note></event>"));
    ASSERT_TRUE(ui.wait_for("/ui/broadcast/data", asked + 2, kCmdWaitMs));
    auto both = ui.requests("/ui/broadcast/data");
    const std::string late = "/ui/broadcast/data answers " + both[asked].body;
    const std::string next = "/ui/broadcast/data answers " + both[asked + 1].body;
    ASSERT_NE(next.find("<note>asked next</note>"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return relays().size() > relayed; }, kCmdWaitMs));
    if (relays()[relayed] == late) {
        ASSERT_TRUE(wait_until([&] { return relays().size() > relayed + 1; }, kCmdWaitMs))
            << "the first broadcast's reply was relayed, and nothing for the second: " << late;
    }
    EXPECT_EQ(relays().back(), next);
}

}  // namespace
