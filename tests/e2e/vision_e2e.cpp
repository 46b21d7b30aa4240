// The camera seeing, end to end: snapshots on command, person detection on a
// scripted detector and QR scanning of codes shown to the camera, with the
// real daemon in the sandbox and a fake user-interface process on 9801.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/bus_peers.h"
#include "support/camera_view.h"
#include "support/proc.h"
#include "support/reload_checks.h"
#include "support/sandbox.h"
#include "support/slowdown.h"

namespace {

const int kDialogsPort = 9810;
const int kStartMs = 15000;
const int kReplyMs = 10000;
// Normally a few analysis periods (every 24th picture, 25 a second); a
// sanitizer build on a busy machine delivers pictures several times slower.
const int kSeenMs = 30000;
const int kQuietMs = 3000;     // how long a thing that must not happen is watched
const int kSilentPollMs = 16000;  // the detector's 10 s poll limit and its teardown
// QR waits also cover one restart: a poll of 1000 ms against the 960 ms
// period fails when a picture comes late on a busy machine.
const int kQrSeenMs = kSeenMs + 7000;

const char* const kPersons = "/tmp/persons.txt";
const char* const kView = "/tmp/view.pgm";
const char* const kTrace = "/tmp/platform.trace";
const char* const kJournal = "/var/talk.txt";
const char* const kSnapshot = "/tmp/vi_tmp.jpg";
const char* const kMoveUrl = "/ui/move/result";
const char* const kSnapUrl = "/ui/k420/vi/snapshot";
const char* const kQrUrl = "/ui/qrcode/result";

const char* const kCommandReport = "<params>\n\t<url>/tmp/vi_tmp.jpg</url>\n</params>\n";

struct motion {
    int enable = 1;
    int sx = 0, sy = 0, ex = 100, ey = 100;
    int timeout = 2;
    int sensitivity = 0;
};

// The settings file: the motion settings, and more elements of sys after them.
std::string sys_xml(const motion& m, const std::string& more = "")
{
    auto tag = [](const char* name, int v) {
        return std::string("<") + name + ">" + std::to_string(v) + "</" + name + ">";
    };
    return "<?xml version=\"1.0\" ?>\n<sys><motion>" + tag("enable", m.enable) + "<start>" + tag("x", m.sx) +
           tag("y", m.sy) + "</start><end>" + tag("x", m.ex) + tag("y", m.ey) + "</end>" +
           tag("timeout", m.timeout) + tag("sensitivity", m.sensitivity) + "</motion>" + more + "</sys>\n";
}

std::string move_report(int sx, int sy, int ex, int ey, int confidence)
{
    return "<params>\n\t<url>/tmp/vi_tmp.jpg</url>\n\t<cnt>1</cnt>\n\t<rect0>\n\t\t<sx>" + std::to_string(sx) +
           "</sx>\n\t\t<sy>" + std::to_string(sy) + "</sy>\n\t\t<ex>" + std::to_string(ex) + "</ex>\n\t\t<ey>" +
           std::to_string(ey) + "</ey>\n\t\t<confidence>" + std::to_string(confidence) +
           "</confidence>\n\t</rect0>\n</params>\n";
}

std::string qr_report(const std::string& escaped)
{
    return "<params>\n\t<data>" + escaped + "</data>\n</params>\n";
}

// The persons the detector sees from its next analysed picture on.
void script_persons(const std::string& lines)
{
    std::string tmp = std::string(kPersons) + ".new";
    write_file(tmp, lines);
    rename(tmp.c_str(), kPersons);
}

// Monotonic microseconds of the first whole trace line (timed by the
// stand-in) that starts with call and holds what, at or after from_us; -1
// when there is none yet.
long long traced_at(const std::string& call, const std::string& what, long long from_us)
{
    std::string trace = read_file(kTrace);
    size_t pos = 0;
    for (size_t end; (end = trace.find('\n', pos)) != std::string::npos; pos = end + 1) {
        std::string line = trace.substr(pos, end - pos);
        size_t at = line.rfind(" @");
        if (line.rfind(call, 0) != 0 || line.find(what) == std::string::npos || at == std::string::npos)
            continue;
        long long us = atoll(line.c_str() + at + 2);
        if (us >= from_us)
            return us;
    }
    return -1;
}

std::vector<std::string> bodies(const std::vector<bus_request_record>& reqs)
{
    std::vector<std::string> out;
    for (const auto& r : reqs)
        out.push_back(r.body);
    return out;
}

size_t count_in_list(const std::vector<std::string>& list, const std::string& item)
{
    return (size_t)std::count(list.begin(), list.end(), item);
}

class vision_test : public testing::Test {
protected:
    void SetUp() override
    {
        sh(std::string("rm -f ") + kPersons + " " + kView + " " + kTrace + " " + kJournal + " " + kSnapshot);
        ASSERT_TRUE(ui.start());
        ASSERT_TRUE(show_picture(kView, gray_bands(1280, 720, {40, 110, 180, 250})));
    }
    void TearDown() override
    {
        if (daemon.running())
            daemon.signal(SIGKILL);
        daemon.wait(kStartMs);
        if (HasFailure())
            fprintf(stderr, "daemon standard output:\n%s\ndaemon standard error:\n%s\njournal:\n%s\n",
                    daemon.out().c_str(), daemon.err().c_str(), read_file(kJournal).c_str());
    }
    // Starts the daemon and waits until the video is up and QR scanning runs.
    void start(const motion& m, const std::vector<std::string>& env = {}, const std::string& more_settings = "")
    {
        sandbox_write("/tamzu/data/sys.xml", sys_xml(m, more_settings));
        proc_options opt;
        opt.env = {std::string("TAMZU_PLATFORM_PERSONS=") + kPersons, std::string("TAMZU_FRAME_PICTURE=") + kView,
                   std::string("TAMZU_PLATFORM_TRACE=") + kTrace};
        opt.env.insert(opt.env.end(), env.begin(), env.end());
        ASSERT_TRUE(daemon.start({TAMZU_MAIN_BIN}, opt));
        ASSERT_TRUE(wait_until(
            [] { return read_whole_lines(kJournal).find("Create qrcode_thread!!!") != std::string::npos; }, kStartMs))
            << daemon.out();
    }
    void start_without_motion(const std::vector<std::string>& env = {}, const std::string& more_settings = "")
    {
        motion m;
        m.enable = 0;
        start(m, env, more_settings);
    }
    // Writes the settings file anew and has the daemon load it; true once
    // the load has run (its last stream line is out).
    bool reload(const motion& m)
    {
        sandbox_write("/tamzu/data/sys.xml", sys_xml(m));
        int loads = count_in(daemon.out(), "set rtsp type:");
        return command("/dialogs/setid").code == 200 &&
               wait_until([&] { return count_in(daemon.out(), "set rtsp type:") > loads; }, kSeenMs);
    }
    int detection_threads() { return threads_named(daemon.pid(), "persondet_thread"); }
    bus_reply command(const char* url) { return bus_request(kDialogsPort, url, "", kReplyMs); }

    // A machine loaded far beyond the unit's (a sanitizer build among many
    // busy tests) can keep the stand-in camera's picture past both polls of
    // a grab; the daemon then says so and reports nothing. Snapshot tests
    // then take another grab, at most kGrabTries in all.
    static const int kGrabTries = 5;
    int failed_grabs() { return count_in(daemon.out(), "snapshot Get H264 stream failed\n"); }
    // Waits until n snapshot reports came or a grab past the first
    // failed_before ones failed; true for the report.
    bool report_or_failed_grab(size_t n, int failed_before)
    {
        wait_until([&] { return ui.requests(kSnapUrl).size() >= n || failed_grabs() > failed_before; }, kReplyMs);
        return ui.requests(kSnapUrl).size() >= n;
    }
    // Sends snapshot commands until the n-th report came, each answered
    // with 200; false when no report came.
    bool snapshot_reported(size_t n)
    {
        for (int t = 0; t < kGrabTries; t++) {
            int failed = failed_grabs();
            if (command("/dialogs/vi/snapshot").code != 200)
                return false;
            if (report_or_failed_grab(n, failed))
                return true;
            if (failed_grabs() == failed)
                return false;  // neither a report nor a failed grab
        }
        return false;
    }
    // How long the tries below wait for a hit in all, besides the daemon's
    // starts: the rest of a test still has its own waits.
    static const int kHitTriesMs = 120000;
    // Starts the daemon, at most kGrabTries times, until a hit was reported:
    // a hit whose grab failed reports nothing and still pauses detection for
    // the whole time-out. True for the report.
    bool start_until_a_hit_is_reported(const motion& m)
    {
        const wait_budget budget(kHitTriesMs);
        for (int t = 0; t < kGrabTries; t++) {
            if (t > 0) {
                if (budget.used_up())
                    return false;
                daemon.signal(SIGKILL);
                daemon.wait(kStartMs);
                sh(std::string("rm -f ") + kJournal + " " + kSnapshot);
            }
            start(m);
            if (HasFatalFailure())
                return false;
            wait_until([&] { return !ui.requests(kMoveUrl).empty() || failed_grabs() > 0; }, budget.at_most(kSeenMs));
            if (!ui.requests(kMoveUrl).empty())
                return true;
            if (failed_grabs() == 0)
                return false;  // neither a report nor a failed grab
        }
        return false;
    }
    // Waits for the first person report that holds needle; false on time-out.
    bool move_report_with(const std::string& needle, std::string& body, int timeout_ms)
    {
        return wait_until(
            [&] {
                for (const auto& r : ui.requests(kMoveUrl))
                    if (r.body.find(needle) != std::string::npos) {
                        body = r.body;
                        return true;
                    }
                return false;
            },
            timeout_ms);
    }

    fake_ui ui;
    test_process daemon;
};

// ---- Snapshots ----

// The snapshot channel keeps its own size whatever the streams': the main
// stream here is 1920x1080 and the sub stream 640x480.
TEST_F(vision_test, a_snapshot_command_reports_a_jpeg_of_what_the_camera_sees)
{
    const std::vector<uint8_t> levels = {40, 110, 180, 250};
    start_without_motion({}, "<rtsp><main_resolution>3</main_resolution><sub_resolution>1</sub_resolution></rtsp>");
    EXPECT_NE(read_whole_lines(kTrace).find("IMP_Encoder_CreateChn chn=2 profile=0x42 rcMode=1 width=1920 height=1080 "),
              std::string::npos)
        << "the main stream is not 1920x1080";
    int failed = failed_grabs();
    EXPECT_EQ(command("/dialogs/vi/snapshot").raw, "MSG/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(report_or_failed_grab(1, failed) || snapshot_reported(1)) << "no snapshot was reported";
    EXPECT_EQ(ui.requests(kSnapUrl)[0].body, kCommandReport);
    EXPECT_TRUE(ui.requests(kMoveUrl).empty());

    gray_picture got;
    ASSERT_TRUE(decode_jpeg_gray(kSnapshot, got));
    ASSERT_EQ(got.width, 1280);
    ASSERT_EQ(got.height, 720);
    // Each band keeps its level away from the band edges (JPEG is lossy).
    for (size_t i = 0; i < levels.size(); i++) {
        int x0 = (int)(i * 320 + 40), x1 = (int)(i * 320 + 280);
        EXPECT_NEAR(mean_level(got, x0, 40, x1, 680), levels[i], 6.0) << "band " << i;
    }
}

TEST_F(vision_test, a_command_sent_during_a_grab_is_answered_after_the_report)
{
    ui.answer(kSnapUrl, fake_ui_answer::ok().after(300));
    start_without_motion();
    for (int t = 0; t < kGrabTries; t++) {
        int failed = failed_grabs();
        bus_client snap, run;
        ASSERT_TRUE(snap.send(kDialogsPort, bus_request_text("/dialogs/vi/snapshot")));
        ASSERT_EQ(snap.receive(kReplyMs).code, 200);
        ASSERT_TRUE(run.send(kDialogsPort, bus_request_text("/dialogs/run")));
        bus_reply r = run.receive(kReplyMs);
        long long answered = mono_ms();
        ASSERT_EQ(r.code, 200);
        auto reports = ui.requests(kSnapUrl);
        // The grab ends before the bus takes the next request: a failed one
        // has said so by now.
        if (reports.empty() && failed_grabs() > failed)
            continue;
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_LE(reports[0].mono_ms, answered);
        return;
    }
    FAIL() << "every grab failed";
}

// How long after a command's work the plain build's bus takes the next
// request: a few milliseconds, and this much on a loaded machine.
const int kBusFreeBaseMs = 100;

TEST_F(vision_test, a_silent_ui_holds_each_snapshot_for_its_400_ms_and_changes_nothing_else)
{
    ui.answer(kSnapUrl, fake_ui_answer::nothing());
    start_without_motion();
    for (int i = 1; i <= 2; i++) {
        ASSERT_TRUE(snapshot_reported((size_t)i));
        long long reported = ui.requests(kSnapUrl).back().mono_ms;
        // The bus is free again only after the report's whole wait, and
        // then at once.
        const long long sent = mono_ms();
        ASSERT_EQ(command("/dialogs/run").code, 200);
        const long long replied = mono_ms();
        EXPECT_GE(replied - reported, 350);
        EXPECT_LE(replied - std::max(sent, reported + 400), slowed_ms(kBusFreeBaseMs))
            << "the bus stayed busy " << replied - reported << " ms after the report";
    }
    auto reports = ui.requests(kSnapUrl);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].body, kCommandReport);
    EXPECT_TRUE(ui.requests(kMoveUrl).empty());
}

TEST_F(vision_test, a_symbolic_link_at_the_snapshot_path_is_not_followed)
{
    start_without_motion();
    write_file("/tmp/precious", "keep me");
    ASSERT_EQ(symlink("/tmp/precious", kSnapshot), 0);
    ASSERT_TRUE(snapshot_reported(1));
    EXPECT_EQ(read_file("/tmp/precious"), "keep me");
    struct stat st;
    ASSERT_EQ(lstat(kSnapshot, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    gray_picture got;
    EXPECT_TRUE(decode_jpeg_gray(kSnapshot, got));
}

// ---- Person detection ----

TEST_F(vision_test, a_person_in_the_rectangle_is_reported_with_its_box_and_a_snapshot)
{
    script_persons("300 100 500 600 0.8734 7\n");
    // The hit pause outlasts the test: no second hit overwrites the snapshot
    // or adds a report however slowly the checks below run.
    motion m;
    m.timeout = 600;
    ASSERT_TRUE(start_until_a_hit_is_reported(m)) << daemon.out();
    EXPECT_EQ(ui.requests(kMoveUrl)[0].body, move_report(300, 100, 500, 600, 873));
    gray_picture got;
    ASSERT_TRUE(decode_jpeg_gray(kSnapshot, got));
    EXPECT_EQ(got.width, 1280);
    EXPECT_TRUE(daemon.wait_out("person count:1 trackID classID: 7 confidence: 873", kReplyMs));
    // A command snapshot after the hit is a command report.
    ASSERT_TRUE(snapshot_reported(1));
    EXPECT_EQ(ui.requests(kSnapUrl)[0].body, kCommandReport);
    EXPECT_EQ(ui.requests(kMoveUrl).size(), 1u);
}

// The rectangle 25..75 % of the width and height is 320..960 by 180..540.
TEST_F(vision_test, only_boxes_that_overlap_the_rectangle_are_hits_and_the_first_hit_is_reported)
{
    struct row {
        const char* persons;
        const char* seen;   // printed once the detector has examined the result
        std::string report; // empty: no hit
    };
    const row rows[] = {
        {"100 100 320 400 0.9\n", "person range:(100-320), (100-400)", ""},   // right edge on the left side
        {"960 200 1100 400 0.9\n", "person range:(960-1100), (200-400)", ""}, // left edge on the right side
        {"400 540 600 700 0.9\n", "person range:(400-600), (540-700)", ""},   // top edge on the bottom side
        {"400 0 600 180 0.9\n", "person range:(400-600), (0-180)", ""},       // bottom edge on the top side
        {"0 0 100 100 0.5\n321 181 322 182 0.25 3\n900 500 1000 600 0.75\n",
         "person range:(321-322), (181-182)", move_report(321, 181, 322, 182, 250)},
    };
    motion m;
    m.sx = 25, m.sy = 25, m.ex = 75, m.ey = 75;
    m.timeout = 0;
    script_persons("");
    start(m);
    for (const row& r : rows) {
        SCOPED_TRACE(r.persons);
        size_t before = ui.requests(kMoveUrl).size();
        int printed = count_in(daemon.out(), r.seen);
        script_persons(r.persons);
        if (r.report.empty()) {
            // Examined twice: a hit would have been reported before the
            // second examination.
            ASSERT_TRUE(wait_until([&] { return count_in(daemon.out(), r.seen) >= printed + 2; }, kSeenMs));
            EXPECT_EQ(ui.requests(kMoveUrl).size(), before);
        } else {
            // A hit whose grab failed reports nothing; with no pause the next
            // analysed picture hits again.
            ASSERT_TRUE(ui.wait_for(kMoveUrl, before + 1, 3 * kSeenMs)) << daemon.out();
            EXPECT_EQ(ui.requests(kMoveUrl)[before].body, r.report);
        }
        script_persons("");
    }
    EXPECT_NE(daemon.out().find("web range:(320-960), (180-540)"), std::string::npos);
}

TEST_F(vision_test, confidences_outside_0_to_1_and_counts_beyond_50_are_clamped)
{
    const std::pair<const char*, int> rows[] = {{"nan", 0}, {"-0.5", 0}, {"1.7", 1000}, {"inf", 1000}};
    motion m;
    m.timeout = 0;
    script_persons("");
    start(m);
    // With no pause after a hit, a row can be reported again before its
    // script is cleared, even after the next row's script is in place: each
    // row's box starts at an x of its own, which finds its report.
    int sx = 10;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.first);
        sx++;
        script_persons(std::to_string(sx) + " 20 30 40 " + r.first + "\n");
        std::string body;
        ASSERT_TRUE(move_report_with("<sx>" + std::to_string(sx) + "</sx>", body, kSeenMs));
        script_persons("");
        EXPECT_EQ(body, move_report(sx, 20, 30, 40, r.second));
    }
    // 60 persons outside the rectangle's reach: only the record's 50 are read.
    m.sx = m.sy = 99;
    std::string many;
    for (int i = 0; i < 60; i++)
        many += "1 1 2 2 0.5\n";
    sandbox_write("/tamzu/data/sys.xml", sys_xml(m));
    ASSERT_EQ(command("/dialogs/setid").code, 200);
    script_persons(many);
    ASSERT_TRUE(daemon.wait_out("web range:(1267-1280), (712-720)", kSeenMs));
    ASSERT_TRUE(daemon.wait_out("person count:50 trackID", kSeenMs));
    EXPECT_EQ(daemon.out().find("person count:60"), std::string::npos);
}

// A hit pauses detection for the time-out the settings hold when it comes,
// never less and more only by a wake-up; a reloaded time-out holds from the
// next hit on.
TEST_F(vision_test, a_hit_pauses_detection_for_the_time_out_loaded_last)
{
    motion m;
    m.timeout = 1;
    script_persons("300 100 500 600 0.9\n");
    start(m, {"TAMZU_PLATFORM_TRACE_TIME=1"});
    ASSERT_TRUE(ui.wait_for(kMoveUrl, 1, kSeenMs));
    EXPECT_TRUE(hit_paused_for(kTrace, ui.requests(kMoveUrl)[0].mono_ms, 1000, kSeenMs)) << "the first time-out";
    m.timeout = 2;
    ASSERT_TRUE(reload(m));
    // A hit reported from now on came after the load.
    const long long loaded = mono_ms();
    long long report = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& r : ui.requests(kMoveUrl))
                if (r.mono_ms > loaded)
                    return (report = r.mono_ms) > 0;
            return false;
        },
        3 * kSeenMs));
    EXPECT_TRUE(hit_paused_for(kTrace, report, 2000, kSeenMs)) << "the reloaded time-out";
}

// Every examination reads the motion rectangle: a reloaded one holds from
// the next detection pass on. The person is outside the first rectangle and
// inside the second.
TEST_F(vision_test, a_reloaded_rectangle_holds_from_the_next_detection_pass)
{
    motion m;
    m.ex = 25, m.ey = 25;  // 0..320 by 0..180
    m.timeout = 0;
    script_persons("640 360 700 420 0.75\n");
    start(m);
    const std::string old_range = "web range:(0-320), (0-180)", new_range = "web range:(640-960), (360-540)";
    ASSERT_TRUE(daemon.wait_out(old_range, kSeenMs));
    m.sx = 50, m.sy = 50, m.ex = 75, m.ey = 75;
    ASSERT_TRUE(reload(m));
    // The second examination after the load read the rectangle after it.
    ASSERT_TRUE(wait_until([&] { return count_in(output_after_load(daemon.out(), 2), "web range:") >= 2; }, kSeenMs));
    ASSERT_TRUE(rectangle_from_next_pass(daemon.out(), 2, old_range, new_range));
    ASSERT_TRUE(ui.wait_for(kMoveUrl, 1, kSeenMs)) << "the reloaded rectangle never held";
    EXPECT_EQ(ui.requests(kMoveUrl)[0].body, move_report(640, 360, 700, 420, 750));
}

TEST_F(vision_test, a_sensitivity_change_is_applied_once)
{
    script_persons("");
    start(motion());
    ASSERT_TRUE(
        wait_until([] { return count_in(read_whole_lines(kTrace), "IMP_IVS_PollingResult chn=0") >= 1; }, kSeenMs));
    motion m;
    m.sensitivity = 5;
    sandbox_write("/tamzu/data/sys.xml", sys_xml(m));
    ASSERT_EQ(command("/dialogs/setid").code, 200);
    ASSERT_TRUE(daemon.wait_out("改变检测灵敏度:sense=0", kSeenMs));
    // Three more passes apply nothing more.
    int polls = count_in(read_whole_lines(kTrace), "IMP_IVS_PollingResult chn=0");
    ASSERT_TRUE(wait_until(
        [&] { return count_in(read_whole_lines(kTrace), "IMP_IVS_PollingResult chn=0") >= polls + 3; }, kSeenMs));
    std::string trace = read_whole_lines(kTrace);
    EXPECT_EQ(count_in(trace, "IMP_IVS_SetParam chn=0 -> 0"), 1) << trace;
    EXPECT_EQ(count_in(daemon.out(), "改变检测灵敏度"), 1);
}

TEST_F(vision_test, a_detector_of_another_version_ends_detection)
{
    script_persons("300 100 500 600 0.9\n");
    start(motion(), {"TAMZU_PLATFORM_PERSONDET_VERSION=10119"});
    ASSERT_TRUE(daemon.wait_out("head file version: 00010118, lib version: 00010119", kSeenMs)) << daemon.out();
    ASSERT_TRUE(daemon.wait_out("person_det_thread exit", kSeenMs));
    ASSERT_TRUE(wait_until([&] { return detection_threads() == 0; }, kSeenMs));
    EXPECT_FALSE(ui.wait_for(kMoveUrl, 1, kQuietMs / 2));
}

TEST_F(vision_test, stop_and_start_during_the_hit_pause_leave_one_running_detection)
{
    motion m;
    m.timeout = 3;
    script_persons("300 100 500 600 0.9\n");
    start(m);
    ASSERT_TRUE(ui.wait_for(kMoveUrl, 1, kSeenMs));
    // Within the pause: stop, then start again before the thread has ended.
    ASSERT_EQ(command("/dialogs/move/stop").code, 200);
    ASSERT_EQ(command("/dialogs/move/start").code, 200);
    ASSERT_TRUE(daemon.wait_out("person_det_thread exit2", 3 * kSeenMs));
    ASSERT_TRUE(ui.wait_for(kMoveUrl, 2, 3 * kSeenMs));
    EXPECT_EQ(detection_threads(), 1);
    // The first thread's channel and the one of the thread that runs now,
    // none of them refused.
    std::string trace = read_whole_lines(kTrace);
    EXPECT_GE(count_in(trace, "IMP_IVS_CreateChn chn=0 -> 0"), 2) << trace;
    EXPECT_GE(count_in(trace, "IMP_IVS_RegisterChn group=0 chn=0 -> 0"), 2) << trace;
    EXPECT_EQ(trace.find("IMP_IVS_CreateChn chn=0 -> -1"), std::string::npos);
    EXPECT_EQ(trace.find("IMP_IVS_RegisterChn group=0 chn=0 -> -1"), std::string::npos);
}

TEST_F(vision_test, quick_start_stop_sequences_end_as_the_last_request_says)
{
    script_persons("");
    start_without_motion();
    const std::vector<std::pair<std::vector<const char*>, int>> rows = {
        {{"start", "stop", "start", "stop", "start"}, 1},
        {{"stop", "start", "start", "stop"}, 0},
        {{"start", "stop", "start"}, 1},
    };
    // Each row waits up to 3 * kSeenMs twice: the rows together get less.
    const wait_budget budget(240000);
    for (const auto& r : rows) {
        for (const char* what : r.first)
            ASSERT_EQ(command(what == std::string("start") ? "/dialogs/move/start" : "/dialogs/move/stop").code, 200);
        // The daemon answers a request before it acts on it, and acts on it
        // before it reads the next: the answer to one more request shows that
        // the last start or stop has taken effect. Without it a loaded machine
        // can let a started thread poll, with the person below in view, before
        // the stop that follows is carried out.
        ASSERT_EQ(command("/dialogs/run").code, 200);
        // A scripted person shows whether detection runs once things settle
        // (a thread that is told to stop still examines the result it polls).
        size_t before = ui.requests(kMoveUrl).size();
        if (r.second) {
            script_persons("300 100 500 600 0.9\n");
            EXPECT_TRUE(ui.wait_for(kMoveUrl, before + 1, budget.at_most(3 * kSeenMs)));
            EXPECT_EQ(detection_threads(), 1);
        } else {
            EXPECT_TRUE(wait_until([&] { return detection_threads() == 0; }, budget.at_most(3 * kSeenMs)));
            before = ui.requests(kMoveUrl).size();
            script_persons("300 100 500 600 0.9\n");
            EXPECT_FALSE(ui.wait_for(kMoveUrl, before + 1, kQuietMs));
        }
        script_persons("");
        ASSERT_EQ(command("/dialogs/move/stop").code, 200);
        ASSERT_TRUE(wait_until([&] { return detection_threads() == 0; }, budget.at_most(3 * kSeenMs)));
    }
    // Starts that came while a thread was ending were handed to it.
    EXPECT_NE(daemon.out().find("start deferred"), std::string::npos);
    // The two rows that end running each made their thread's channel, and
    // none was refused.
    std::string trace = read_whole_lines(kTrace);
    EXPECT_GE(count_in(trace, "IMP_IVS_CreateChn chn=0 -> 0"), 2) << trace;
    EXPECT_EQ(trace.find("IMP_IVS_CreateChn chn=0 -> -1"), std::string::npos) << trace;
}

// How late after its 10 s the failed poll may come on a loaded plain build.
const int kPollLimitLateBaseMs = 300;

TEST_F(vision_test, a_detector_silent_for_10_s_ends_detection)
{
    script_persons("none\n");
    start(motion(), {"TAMZU_PLATFORM_TRACE_TIME=1"});
    ASSERT_TRUE(daemon.wait_out("IMP_IVS_PollingResult(0, -1) failed", kSilentPollMs)) << daemon.out();
    ASSERT_TRUE(daemon.wait_out("Exit person_det_thread successfully!", kSeenMs));
    // The thread says so just before it ends.
    EXPECT_TRUE(wait_until([&] { return detection_threads() == 0; }, kSeenMs));
    // Ten seconds without a result from the detector's start, no less.
    long long started = traced_at("IMP_IVS_StartRecvPic chn=0", "-> 0", 0);
    long long failed = traced_at("IMP_IVS_PollingResult chn=0", "-> -1", 0);
    ASSERT_GE(started, 0);
    ASSERT_GE(failed, 0);
    printf("detection ended %lld ms after it started\n", (failed - started) / 1000);
    EXPECT_GE(failed - started, 10000000LL) << "detection gave up early";
    EXPECT_LE(failed - started, 1000LL * (10000 + slowed_ms(kPollLimitLateBaseMs))) << "detection gave up late";
}

TEST_F(vision_test, settings_switch_detection_on_and_off)
{
    motion m;
    m.enable = 0;
    script_persons("");
    start(m);
    EXPECT_EQ(detection_threads(), 0);
    m.enable = 1;
    sandbox_write("/tamzu/data/sys.xml", sys_xml(m));
    ASSERT_EQ(command("/dialogs/setid").code, 200);
    ASSERT_TRUE(wait_until([&] { return detection_threads() == 1; }, kSeenMs));
    m.enable = 0;
    sandbox_write("/tamzu/data/sys.xml", sys_xml(m));
    ASSERT_EQ(command("/dialogs/setid").code, 200);
    ASSERT_TRUE(wait_until([&] { return detection_threads() == 0; }, kSeenMs));
}

// ---- QR scanning ----

TEST_F(vision_test, a_code_shown_to_the_camera_is_reported)
{
    start_without_motion();
    ASSERT_TRUE(show_picture(kView, qr_picture("tamzu-door-4711")));
    ASSERT_TRUE(ui.wait_for(kQrUrl, 1, kQrSeenMs)) << daemon.out();
    EXPECT_EQ(ui.requests(kQrUrl)[0].body, qr_report("tamzu-door-4711"));
    EXPECT_TRUE(daemon.wait_err("QrScanner content: tamzu-door-4711 [len:15]", kReplyMs));
}

TEST_F(vision_test, a_code_held_in_view_is_repeated_only_after_the_window)
{
    ASSERT_TRUE(show_picture(kView, qr_picture("held-in-view")));
    start_without_motion();
    ASSERT_TRUE(ui.wait_for(kQrUrl, 3, 4 * kQrSeenMs));
    auto reports = ui.requests(kQrUrl);
    for (size_t i = 1; i < reports.size(); i++) {
        EXPECT_EQ(reports[i].body, qr_report("held-in-view"));
        EXPECT_GT(reports[i].mono_ms - reports[i - 1].mono_ms, 1000);
    }
}

TEST_F(vision_test, two_codes_in_one_picture_are_both_reported)
{
    start_without_motion();
    ASSERT_TRUE(show_picture(kView, side_by_side(qr_picture("left-code"), qr_picture("right-code"))));
    ASSERT_TRUE(ui.wait_for(kQrUrl, 2, kQrSeenMs));
    auto got = bodies(ui.requests(kQrUrl));
    EXPECT_NE(std::find(got.begin(), got.end(), qr_report("left-code")), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), qr_report("right-code")), got.end());
}

TEST_F(vision_test, code_texts_are_escaped_cut_for_the_repeat_test_and_short_ones_dropped)
{
    std::string long_text;
    for (int i = 0; i < 60; i++)
        long_text += "0123456789";
    // Made before the daemon runs: a code that stays in view past the repeat
    // window while the next picture is made is reported again.
    const gray_picture short_code = qr_picture("ab"), escaped_code = qr_picture("a<b&c>\"d'e"),
                       long_code = qr_picture(long_text);
    ASSERT_GT(short_code.width, 0);
    ASSERT_GT(escaped_code.width, 0);
    ASSERT_GT(long_code.width, 0);
    const std::string escaped_report = qr_report("a&lt;b&amp;c&gt;&quot;d&apos;e"), long_report = qr_report(long_text);
    // Each wait covers several scanner restarts: a machine too busy for the
    // 1000 ms poll ends a scan and scans again only 5 s later.
    const int code_ms = 2 * kQrSeenMs;
    start_without_motion();
    // A 2-byte code first: dropped, so the first report is the escaped one.
    int results = count_in(read_whole_lines(kTrace), "IMP_IVS_GetResult chn=1 -> 0");
    ASSERT_TRUE(show_picture(kView, short_code));
    ASSERT_TRUE(wait_until(
        [&] { return count_in(read_whole_lines(kTrace), "IMP_IVS_GetResult chn=1 -> 0") >= results + 3; }, code_ms));
    ASSERT_TRUE(show_picture(kView, escaped_code));
    ASSERT_TRUE(ui.wait_for(kQrUrl, 1, code_ms));
    ASSERT_TRUE(show_picture(kView, long_code));
    // The escaped code may be reported again while it is still in view: the
    // long one is found by its text.
    auto got = [&] { return bodies(ui.requests(kQrUrl)); };
    ASSERT_TRUE(wait_until([&] { return count_in_list(got(), long_report) > 0; }, code_ms));
    auto reports = got();
    EXPECT_EQ(reports[0], escaped_report);
    for (const std::string& r : reports)
        EXPECT_TRUE(r == escaped_report || r == long_report) << r;
    EXPECT_TRUE(daemon.wait_err("QrScanner content: " + long_text + " [len:512]", kReplyMs));
}

// The journal ends a scan with the stop's end line. On a heavily loaded
// machine (a sanitizer build beside busy cores) the stand-in camera can fall
// so far behind that a result is polled in vain for the scanner's 1000 ms and
// the scan ends by itself before the stop: its own end line then stands in.
bool scan_ended(const std::string& journal)
{
    return count_in(journal, " [ERROR]:null\n") == 1 ||
           count_in(journal, " [ERROR]:IMP_IVS_PollingResult failed\n") >= 1;
}

// True when the journal is a start line, then (a scan that ended by itself)
// its end line and the start line of the restart, and so on.
bool journal_of_running_scans(const std::string& journal)
{
    std::istringstream lines(journal);
    std::string line;
    for (int i = 0; std::getline(lines, line); i++) {
        size_t text = line.find(' ', line.find(' ') + 1);
        if (text == std::string::npos ||
            line.substr(text) != (i % 2 == 0 ? " Create qrcode_thread!!!" : " [ERROR]:IMP_IVS_PollingResult failed"))
            return false;
    }
    return true;
}

TEST_F(vision_test, the_journal_has_the_start_line_and_the_end_line_of_a_stop)
{
    start_without_motion();
    std::string journal = read_whole_lines(kJournal);
    std::string first = journal.substr(0, journal.find('\n') + 1);
    ASSERT_EQ(first.size(), std::string("2026-01-01 00:00:00 Create qrcode_thread!!!\n").size()) << journal;
    EXPECT_EQ(first[4], '-');
    EXPECT_EQ(first[13], ':');
    EXPECT_TRUE(journal_of_running_scans(journal)) << journal;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(kStartMs), SIGTERM);
    journal = read_file(kJournal);
    EXPECT_TRUE(scan_ended(journal)) << journal;
    EXPECT_LE(count_in(journal, " [ERROR]:null\n"), 1) << journal;
    // Each scan tore its channel down once, before its end line.
    EXPECT_EQ(count_in(read_file(kTrace), "IMP_IVS_DestroyChn chn=1 -> 0"), count_in(journal, " [ERROR]:")) << journal;
}

TEST_F(vision_test, a_failed_poll_ends_scanning_and_it_restarts_5_s_later)
{
    start_without_motion({"TAMZU_PLATFORM_FAIL=IMP_IVS_GetResult:1", "TAMZU_PLATFORM_TRACE_TIME=1"});
    ASSERT_TRUE(wait_until(
        [] { return read_whole_lines(kJournal).find("[ERROR]:IMP_IVS_GetResult failed") != std::string::npos; },
        kSeenMs));
    ASSERT_TRUE(
        wait_until([] { return count_in(read_whole_lines(kJournal), "Create qrcode_thread!!!") >= 2; }, 2 * kSeenMs));
    // The pause as the daemon kept it: from the failed call to the next
    // channel, however late this test saw either.
    long long failed = traced_at("IMP_IVS_GetResult chn=1", "-> -1", 0);
    ASSERT_GE(failed, 0);
    long long again = -1;
    ASSERT_TRUE(wait_until([&] { return (again = traced_at("IMP_IVS_CreateChn chn=1", "-> 0", failed)) >= 0; },
                           kSeenMs));
    // The restart timer is armed once the scan has torn its channel down,
    // which takes as long as the picture in analysis: the restart comes 5 s
    // after that, and later only by the main loop's pass that runs the timer.
    long long torn_down = traced_at("IMP_IVS_DestroyChn chn=1", "-> 0", failed);
    ASSERT_GE(torn_down, 0);
    printf("the scan restarted %lld ms after the failed call, %lld ms after its teardown\n",
           (again - failed) / 1000, (again - torn_down) / 1000);
    EXPECT_GE(again - torn_down, 1000LL * (5000 - 1)) << "the scan restarted early";
    EXPECT_LE(again - torn_down, 1000LL * soft_timer_deadline_ms(5000))
        << "the scan restarted late";
    EXPECT_TRUE(daemon.wait_out("IMP_IVS_GetResult(1) failed", kReplyMs));
}

TEST_F(vision_test, termination_stops_scanning_and_detection)
{
    script_persons("");
    start(motion());
    ASSERT_TRUE(wait_until([&] { return detection_threads() == 1; }, kSeenMs));
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(kStartMs), SIGINT);
    std::string out = daemon.out();
    std::string journal = read_file(kJournal);
    EXPECT_TRUE(scan_ended(journal)) << journal;
    size_t terminating = out.find("tamzu_main Terminating");
    size_t terminated = out.find("tamzu_main Terminated");
    ASSERT_NE(terminating, std::string::npos);
    ASSERT_NE(terminated, std::string::npos);
    // The scan has ended before the sequence does, and when the stop ended
    // it, after the sequence began. A scan that ended by itself (a poll in
    // vain on a loaded machine) may have said so before the signal.
    size_t qr_exit = out.rfind("Exit thread successfully!", terminated);
    ASSERT_NE(qr_exit, std::string::npos);
    if (count_in(journal, " [ERROR]:null\n") == 1) {
        EXPECT_LT(terminating, qr_exit);
    }
}

}  // namespace
