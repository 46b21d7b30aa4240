// Settings that a reload changes on the running daemon take effect at their
// reader's next use, with the value of the reload exactly: the room id, MAC
// and firmware version at the next LAN answers, the music volume at the next
// gain setting, the 265 route at the next pass of the stream loops, the
// motion rectangle and time-out at the next detection pass. One daemon with
// the camera on and a veth LAN serves every row of the table.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/media/handoff_client.h"
#include "support/bus_peers.h"
#include "support/lan_peer.h"
#include "support/proc.h"
#include "support/reload_checks.h"
#include "support/sandbox.h"
#include "support/speaker_sound.h"

namespace {

const int kDialogsPort = 9810;
const int kLanPort = 8400;
const int kStartMs = 15000;
const int kReplyMs = 10000;
// Detection passes (every 24th picture), snapshots and GOPs of the stand-in
// camera, several times slower on a loaded sanitizer build.
const int kSeenMs = 30000;
// What the waits of the whole table may take together, inside the 300 s
// ctest gives a test.
const int kTableMs = 240000;

const char* const kUnitIp = "192.168.1.23";
const char* const kGroupHex = "010909EE";  // 238.9.9.1 as /proc/net/igmp prints it
const char* const kPersons = "/tmp/persons.txt";
const char* const kTrace = "/tmp/platform.trace";
const char* const kRouteFile = "/tmp/route.h264";
const char* const kMoveUrl = "/ui/move/result";
const char* const kModel = "TZ-100";
// The loader's last line: every field is stored once it is printed.
const char* const kLoadEnd = "restart broadcast-receiver";
const char* const kSearchReq = "<event><active>search</active><type>req</type></event>";

const int kMusicGain[] = {19, 17, 15, 12, 10, 8};  // gain of each music volume

struct unit_settings {
    int panel = 1, building = 1, unit = 1, floor = 2, family = 3;
    std::string mac = "02:00:00:12:34:56";
    std::string version = "V1.2.3";
    int sx = 5, sy = 5, ex = 30, ey = 30;  // percent
    int timeout = 0;                      // seconds
    int code = 264;                       // 265: the 265 route
    int music = 1;
};

std::string tag(const char* name, const std::string& v)
{
    return std::string("<") + name + ">" + v + "</" + name + ">";
}

std::string tag(const char* name, int v)
{
    return tag(name, std::to_string(v));
}

// The stream settings stay as the first load applied them: a change would
// end the daemon.
std::string sys_xml(const unit_settings& s)
{
    return "<?xml version=\"1.0\" ?>\n<sys>" + tag("panel", tag("index", s.panel)) +
           tag("talk", tag("building", s.building) + tag("unit", s.unit) + tag("floor", s.floor) +
                           tag("family", s.family)) +
           tag("network", tag("mac", s.mac)) +
           tag("motion", tag("enable", 1) + tag("start", tag("x", s.sx) + tag("y", s.sy)) +
                             tag("end", tag("x", s.ex) + tag("y", s.ey)) + tag("timeout", s.timeout)) +
           tag("rtsp", tag("code", s.code) + tag("main_resolution", 2) + tag("sub_resolution", 1)) +
           tag("volume", tag("music", s.music) + tag("talk", 3)) + "</sys>\n";
}

std::string room_id(const unit_settings& s)
{
    char id[32];
    snprintf(id, sizeof(id), "3%02d%04d%02d%02d%02d", s.panel, s.building, s.unit, s.floor, s.family);
    return id;
}

std::string discover_req(const unit_settings& s)
{
    return "<event><active>discover</active><type>req</type><id>" + room_id(s) + "</id></event>";
}

std::string discover_ack(const unit_settings& s)
{
    return "<event>\n\t<active>discover</active>\n\t<type>ack</type>\n\t<url>sip:" + room_id(s) + "@" + kUnitIp +
           ":5060</url>\n</event>\n";
}

std::string search_ack(const unit_settings& s)
{
    return "<event>\n\t<active>search</active>\n\t<type>ack</type>\n\t<id>" + room_id(s) + "</id>\n\t<ip>" +
           kUnitIp + "</ip>\n\t<version>" + s.version + "</version>\n\t<mac>" + s.mac +
           "</mac>\n\t<relay_num>1</relay_num>\n\t<model>" + kModel + "</model>\n</event>\n";
}

// The motion rectangle in pixels of the 1280x720 picture, as detection prints it.
std::string web_range(const unit_settings& s)
{
    return "web range:(" + std::to_string(s.sx * 1280 / 100) + "-" + std::to_string(s.ex * 1280 / 100) + "), (" +
           std::to_string(s.sy * 720 / 100) + "-" + std::to_string(s.ey * 720 / 100) + ")";
}

struct person {
    int x0, y0, x1, y1, track;
    std::string line() const
    {
        return std::to_string(x0) + " " + std::to_string(y0) + " " + std::to_string(x1) + " " + std::to_string(y1) +
               " 0.75 " + std::to_string(track) + "\n";
    }
    std::string report() const
    {
        return "<params>\n\t<url>/tmp/vi_tmp.jpg</url>\n\t<cnt>1</cnt>\n\t<rect0>\n\t\t<sx>" + std::to_string(x0) +
               "</sx>\n\t\t<sy>" + std::to_string(y0) + "</sy>\n\t\t<ex>" + std::to_string(x1) + "</ex>\n\t\t<ey>" +
               std::to_string(y1) + "</ey>\n\t\t<confidence>750</confidence>\n\t</rect0>\n</params>\n";
    }
    bool overlaps(const unit_settings& s) const
    {
        return y0 < s.ey * 720 / 100 && s.sy * 720 / 100 < y1 && x0 < s.ex * 1280 / 100 && s.sx * 1280 / 100 < x1;
    }
};

struct picture_size {
    int width, height;
};

// With the 265 route encoder channel 0 (the sub stream) feeds the main RTSP
// socket, else the main stream does.
picture_size route_size(const unit_settings& s)
{
    return s.code == 265 ? picture_size{640, 480} : picture_size{1280, 720};
}

// The persons the detector sees from its next analysed picture on.
void script_persons(const std::string& lines)
{
    std::string tmp = std::string(kPersons) + ".new";
    write_file(tmp, lines);
    rename(tmp.c_str(), kPersons);
}

// The last GOP of an Annex-B stream, from its SPS, when at least two of its
// pictures arrived whole; its SPS goes to sps.
bool last_gop(const std::string& stream, std::string& sps, std::string& gop)
{
    std::vector<std::string> nals = split_annexb(stream);
    if (nals.empty())
        return false;
    nals.pop_back();  // may still be arriving
    int pictures = 0;
    for (size_t i = nals.size(); i-- > 0;) {
        pictures += is_picture(nals[i]);
        if (nal_type(nals[i]) != NAL_SPS)
            continue;
        if (pictures < 2)
            return false;
        sps = nals[i];
        gop = join_annexb(std::vector<std::string>(nals.begin() + (long)i, nals.end()));
        return true;
    }
    return false;
}

class settings_reload_test : public testing::Test {
protected:
    settings_reload_test() : budget(kTableMs) {}
    void SetUp() override
    {
        sh(std::string("rm -f ") + kPersons + " " + kTrace + " " + kRouteFile);
        ui.answer("/ui/talk/model", fake_ui_answer::ok(std::string("<params>\n\t<model>") + kModel +
                                                       "</model>\n</params>\n"));
        ASSERT_TRUE(ui.start());
    }
    void TearDown() override
    {
        tap.reset();
        lan.reset();
        if (daemon.running())
            daemon.signal(SIGKILL);
        daemon.wait(kStartMs);
        sandbox_lan_down();
        if (HasFailure())
            fprintf(stderr, "daemon standard output:\n%s\ndaemon standard error:\n%s\n", daemon.out().c_str(),
                    daemon.err().c_str());
    }
    void write_settings(const unit_settings& s)
    {
        sandbox_write("/tamzu/data/sys.xml", sys_xml(s));
        sandbox_write("/tamzu/etc/version", s.version + "\n");
    }
    // Starts the daemon on the first load and waits until its listener is in
    // the group and the video is up with person detection running.
    void start_daemon(const unit_settings& first)
    {
        ASSERT_TRUE(sandbox_lan());
        write_settings(first);
        script_persons("");
        proc_options opt;
        opt.env = {std::string("TAMZU_PLATFORM_PERSONS=") + kPersons, std::string("TAMZU_PLATFORM_TRACE=") + kTrace,
                   "TAMZU_PLATFORM_TRACE_TIME=1"};
        ASSERT_TRUE(daemon.start({TAMZU_MAIN_BIN}, opt));
        ASSERT_TRUE(wait_until([] { return read_file("/proc/net/igmp").find(kGroupHex) != std::string::npos; },
                               kStartMs));
        ASSERT_TRUE(wait_until(
            [&] { return access(MAIN_SOCK, F_OK) == 0 && threads_named(daemon.pid(), "persondet_thread") == 1; },
            kStartMs));
        lan = std::make_unique<lan_peer>();
        ASSERT_TRUE(lan->start("0.0.0.0", kLanPort));
    }
    // Rewrites the files, asks for a reload and waits until the loader is done.
    void reload(const unit_settings& s)
    {
        write_settings(s);
        int loads = count_in(daemon.out(), kLoadEnd);
        ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/setid", "", kReplyMs).code, 200);
        ASSERT_TRUE(wait_until([&] { return count_in(daemon.out(), kLoadEnd) > loads; }, budget.at_most(kReplyMs)));
        ASSERT_TRUE(daemon.running());
    }

    // ---- Readers ----

    // The next discover and search answers carry want's room id, MAC and
    // version; a discover for other's room id, sent first, is not answered.
    void lan_answers_carry(const unit_settings& want, const unit_settings& other)
    {
        size_t from = lan->received().size();
        ASSERT_TRUE(lan->send_to(kUnitIp, kLanPort, discover_req(other)));
        ASSERT_TRUE(lan->send_to(kUnitIp, kLanPort, discover_req(want)));
        ASSERT_TRUE(lan->send_to(kUnitIp, kLanPort, kSearchReq));
        // In the listener's order: what is left of an earlier search's
        // answers, the discover answers, then this search's answers.
        std::vector<std::string> discovers;
        std::string search;
        auto answered = [&] {
            discovers.clear();
            auto got = lan->received();
            for (size_t i = from; i < got.size(); i++) {
                const std::string& t = got[i].text;
                if (t.find("<active>discover</active>") != std::string::npos)
                    discovers.push_back(t);
                else if (discovers.size() >= 3 && t.find("<active>search</active>") != std::string::npos) {
                    search = t;
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(wait_until(answered, budget.at_most(kReplyMs))) << discovers.size() << " discover answers";
        EXPECT_EQ(discovers, std::vector<std::string>(3, discover_ack(want)));
        EXPECT_EQ(search, search_ack(want));
    }

    // The next prompt sets the music gain of want's volume.
    void prompt_gain(const unit_settings& want, const unit_settings& other)
    {
        ASSERT_NE(kMusicGain[want.music], kMusicGain[other.music]);
        EXPECT_EQ(gain_of_next_prompt(kTrace, budget.at_most(kReplyMs)), kMusicGain[want.music]);
    }

    // The main RTSP socket, read all along, carries pictures of want's route
    // from what arrives after this call on.
    void main_rtsp_route(const unit_settings& want, const unit_settings& other)
    {
        picture_size expect = route_size(want), wrong = route_size(other);
        ASSERT_NE(expect.width, wrong.width);
        if (!tap) {
            tap = std::make_unique<main_rtsp_reader>();
            ASSERT_TRUE(tap->start(kReplyMs));
        }
        size_t from = tap->size();
        std::string probed_sps;
        probe_result seen;
        // Each new kind of SPS is decoded once; the route's arrives within a
        // GOP of the switch.
        auto routed = [&] {
            std::string sps, gop;
            if (!last_gop(tap->bytes(from), sps, gop) || sps == probed_sps)
                return false;
            probed_sps = sps;
            write_file(kRouteFile, gop);
            seen = probe_h264(kRouteFile);
            return seen.width == expect.width && seen.height == expect.height;
        };
        EXPECT_TRUE(wait_until(routed, budget.at_most(kSeenMs)))
            << "the main RTSP socket carried " << seen.width << "x" << seen.height << ", not " << expect.width << "x"
            << expect.height << " (" << tap->size() - from << " bytes)";
    }

    // A person in the middle of s's rectangle, a new one for every call.
    person person_inside(const unit_settings& s)
    {
        int n = ++persons_made;
        int cx = (s.sx + s.ex) * 1280 / 200 + n, cy = (s.sy + s.ey) * 720 / 200;
        return {cx - 20, cy - 20, cx + 20, cy + 20, 40 + n};
    }
    // The rectangle detection printed when it examined p, or "".
    std::string range_used_for(const person& p, size_t from)
    {
        std::string out = daemon.out();
        size_t at = out.find("person count:1 trackID classID: " + std::to_string(p.track) + " ", from);
        size_t range = out.find("web range:", at == std::string::npos ? out.size() : at);
        size_t end = out.find('\n', range == std::string::npos ? out.size() : range);
        return end == std::string::npos ? "" : out.substr(range, end - range);
    }
    // Waits for the report of a hit on p; false on time-out.
    bool reported(const person& p, bus_request_record& report)
    {
        return wait_until(
            [&] {
                for (const auto& r : ui.requests(kMoveUrl))
                    if (r.body == p.report()) {
                        report = r;
                        return true;
                    }
                return false;
            },
            budget.at_most(2 * kSeenMs));
    }

    // The next detection pass examines a person in the middle of want's
    // rectangle, outside other's, against want's rectangle and reports it.
    void detection_rectangle(const unit_settings& want, const unit_settings& other)
    {
        person p = person_inside(want);
        ASSERT_FALSE(p.overlaps(other)) << "the rows' rectangles must not meet";
        size_t from = daemon.out().size();
        script_persons(p.line());
        std::string range;
        ASSERT_TRUE(wait_until([&] { return !(range = range_used_for(p, from)).empty(); }, budget.at_most(kSeenMs)))
            << "the person was not examined";
        EXPECT_EQ(range, web_range(want));
        bus_request_record report;
        if (range == web_range(want)) {
            EXPECT_TRUE(reported(p, report)) << "no hit was reported";
        }
        script_persons("");
    }

    // The next hit pauses detection for want's time-out, counted from its
    // report, not less and not much more.
    void hit_pause(const unit_settings& want, const unit_settings&)
    {
        person p = person_inside(want);
        script_persons(p.line());
        bus_request_record report;
        ASSERT_TRUE(reported(p, report)) << "no hit was reported";
        script_persons("");
        EXPECT_TRUE(hit_paused_for(kTrace, report.mono_ms, want.timeout * 1000, budget.at_most(kSeenMs)));
    }

    fake_ui ui;
    test_process daemon;
    std::unique_ptr<lan_peer> lan;
    std::unique_ptr<main_rtsp_reader> tap;  // from the first look at the route on
    int persons_made = 0;
    const wait_budget budget;
};

struct reload_row {
    const char* name;
    std::function<void(unit_settings&)> change;
    // The setting as text: a row must change it.
    std::function<std::string(const unit_settings&)> value;
    // Asserts that the reader's next use saw want's value, not other's.
    std::function<void(const unit_settings& want, const unit_settings& other)> seen;
};

TEST_F(settings_reload_test, each_setting_takes_effect_at_its_readers_next_use)
{
    const std::vector<reload_row> rows = {
        {"room id, MAC and firmware version at the next LAN answers",
         [](unit_settings& s) {
             s.panel = 2, s.building = 17, s.unit = 3, s.floor = 9, s.family = 14;
             s.mac = "0a:bb:cc:dd:ee:ff";
             s.version = "V2.7.0-r3";
         },
         [](const unit_settings& s) { return search_ack(s); },
         [this](const unit_settings& w, const unit_settings& o) { lan_answers_carry(w, o); }},
        {"music volume at the next gain setting", [](unit_settings& s) { s.music = 4; },
         [](const unit_settings& s) { return std::to_string(s.music); },
         [this](const unit_settings& w, const unit_settings& o) { prompt_gain(w, o); }},
        {"motion rectangle at the next detection pass",
         [](unit_settings& s) { s.sx = 60, s.sy = 55, s.ex = 95, s.ey = 90; },
         [](const unit_settings& s) { return web_range(s); },
         [this](const unit_settings& w, const unit_settings& o) { detection_rectangle(w, o); }},
        {"motion time-out at the next hit", [](unit_settings& s) { s.timeout = 1; },
         [](const unit_settings& s) { return std::to_string(s.timeout); },
         [this](const unit_settings& w, const unit_settings& o) { hit_pause(w, o); }},
        {"265 route at the next pass of the stream loops", [](unit_settings& s) { s.code = 265; },
         [](const unit_settings& s) { return std::to_string(s.code); },
         [this](const unit_settings& w, const unit_settings& o) { main_rtsp_route(w, o); }},
    };
    unit_settings now;
    start_daemon(now);
    // The rows build on what the rows before them left: the table ends at
    // the first row that failed.
    for (const reload_row& r : rows) {
        if (HasFailure())
            return;
        SCOPED_TRACE(r.name);
        unit_settings next = now;
        r.change(next);
        ASSERT_NE(r.value(now), r.value(next)) << "the row changes nothing";
        {
            SCOPED_TRACE("first value, before the reload");
            r.seen(now, next);
        }
        if (HasFailure())
            return;
        reload(next);
        if (HasFailure())
            return;
        SCOPED_TRACE("value of the reload");
        r.seen(next, now);
        now = next;
    }
}

}  // namespace
