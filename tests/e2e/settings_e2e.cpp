// The settings loader in-process: defaults, clamps, the room id and texts,
// the sys2.xml fallback, the bring-up timer of the first load, and the end
// of the daemon (status 2) when a reload changes the stream settings. The
// sandbox gives the loader its fixed paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/soft_timer.h"
#include "control/dialogs.h"
#include "control/settings.h"
#include "control/tamzu_main.h"
#include "control/usr_data.h"
#include "support/bus_peers.h"
#include "support/proc.h"
#include "support/sandbox.h"

namespace {

// Wraps the inner elements in the XML declaration and the sys root, so a test spells out just the
// settings it cares about; what it leaves out goes to the loader as missing.
std::string sys(const std::string& inner)
{
    return "<?xml version=\"1.0\" ?>\n<sys>" + inner + "</sys>\n";
}

// The loader works on fixed paths and on Global_usr_data, so the tests share both. SetUp clears
// them before each test, and TearDown takes the timer out again.
class settings_test : public testing::Test {
protected:
    void SetUp() override
    {
        // All three files go, as one left by an earlier test would hide the defaults or the
        // fallback to sys2.xml.
        sh("rm -f /tamzu/data/sys.xml /tamzu/data/sys2.xml /tamzu/etc/version");
        // The timers get the same clock that the tests read, which is what lets a test compare
        // expiry_ms with its own get_time_ms values.
        soft_timer_set_clock(get_time_ms);
        // Makes the next load count as the first one. Otherwise a test with other stream settings
        // than the test before it would end the process with status 2.
        usr_data_reset();
    }
    // The timer lives in a global that outlasts the fixture, so it must not stay armed into the
    // next test.
    void TearDown() override { soft_timer_remove(&Global_usr_data.video_init_timer); }
    // Loads and returns what the loader printed.
    static std::string load()
    {
        // GoogleTest allows one stdout capture at a time, so load() must not be called while
        // another capture is open.
        testing::internal::CaptureStdout();
        dialogs_talk_setid();
        return testing::internal::GetCapturedStdout();
    }
    // The buffer has the full size of the stored text, so get() has room for the longest one. The
    // overloads differ just in that size and would clash if the two constants became equal.
    static std::string text(const guarded_text<USR_FIRMWARE_VERSION_SIZE>& t)
    {
        char out[USR_FIRMWARE_VERSION_SIZE];
        t.get(out, sizeof(out));
        return out;
    }
    static std::string text(const guarded_text<USR_ROOM_ID_SIZE>& t)
    {
        char out[USR_ROOM_ID_SIZE];
        t.get(out, sizeof(out));
        return out;
    }
};

TEST_F(settings_test, first_load_without_files_takes_defaults)
{
    // Read before and after the load, the clock brackets the moment of arming. With a load from
    // 5000 to 5030 ms, the expiry must lie between 5100 and 5130.
    long long armed_at = (long long)get_time_ms();
    std::string out = load();
    long long loaded_at = (long long)get_time_ms();
    usr_data_t& u = Global_usr_data;
    EXPECT_NE(out.find("/tamzu/data/sys.xmlopen failed , Please check!!!"), std::string::npos);
    EXPECT_NE(out.find("\33[32;1m[info]\33[33mroom_id is 3000000000000,mac is 00:00:00:00:00:00,"
                       "firmware_version is \33[0m\n"),
              std::string::npos)
        << out;
    // The leading 3 is followed by the panel index, building, unit, floor and family, all zero
    // here, in 2, 4, 2, 2 and 2 digits: 13 characters in all.
    EXPECT_EQ(text(u.room_id), "3000000000000");
    EXPECT_EQ(text(u.mac), "00:00:00:00:00:00");
    EXPECT_EQ(u.main_resolution, 2);
    EXPECT_EQ(u.sub_resolution, 1);
    EXPECT_EQ(u.main_framerate, 25);
    EXPECT_EQ(u.sub_framerate, 15);
    EXPECT_EQ(u.m_main_bitrate, 2048);
    EXPECT_EQ(u.m_sub_bitrate, 512);
    EXPECT_EQ(u.rtsp_main_enable, 1);
    EXPECT_EQ(u.rtsp_sub_enable, 1);
    EXPECT_EQ(u.volume_talk, 3);
    EXPECT_EQ(u.volume_music, 3);
    EXPECT_EQ(u.sx, 0);
    EXPECT_EQ(u.sy, 0);
    EXPECT_EQ(u.ex, 100);
    EXPECT_EQ(u.ey, 100);
    EXPECT_EQ(u.timeout, 10);
    EXPECT_EQ(u.rtsp_h265, 0);
    // The bring-up timer is armed 100 ms ahead, on the clock the timers
    // run on, at some time during the load.
    EXPECT_EQ(u.video_init_timer.callback, t31_video_init_timer);
    EXPECT_GE((long long)u.video_init_timer.expiry_ms, armed_at + 100);
    EXPECT_LE((long long)u.video_init_timer.expiry_ms, loaded_at + 100);
    // The ten stream lines in their order.
    const char* lines[] = {"set main stream:=1",    "set sub stream:=1",      "set sub resolution:=1",
                           "set resolution:=2",     "set sub resolution:=1",  "set main framerate:=25",
                           "set sub framerate:=15", "set main bitrate:=2048", "set sub bitrate:=512",
                           "set rtsp type:=0"};
    // Each search starts one past the last hit, which checks the order and makes the repeated "set
    // sub resolution:=1" match two separate lines. Other output may stand between the lines.
    size_t at = 0;
    for (const char* l : lines) {
        size_t found = out.find(l, at);
        ASSERT_NE(found, std::string::npos) << l;
        at = found + 1;
    }
}

TEST_F(settings_test, address_and_texts)
{
    sandbox_write("/tamzu/data/sys.xml",
                  sys("<panel><index>1</index></panel><talk><building>1</building><unit>1</unit><floor>2</floor>"
                      "<family>3</family></talk><network><mac>02:00:00:12:34:56:77:88:99</mac></network>"));
    // Only the first line counts, and its line break is not part of the stored text.
    sandbox_write("/tamzu/etc/version", "V2.0.1-build\nsecond line\n");
    std::string out = load();
    EXPECT_EQ(out.find("open failed"), std::string::npos);
    // 3, then 01 for the panel, 0001 for the building, 01 for the unit, 02 for the floor and 03
    // for the family.
    EXPECT_EQ(text(Global_usr_data.room_id), "3010001010203");
    char mac[USR_MAC_SIZE];
    Global_usr_data.mac.get(mac, sizeof(mac));
    EXPECT_STREQ(mac, "02:00:00:12:34:56:7");  // cut to 19
    EXPECT_EQ(text(Global_usr_data.firmware_version), "V2.0.1-build");

    // A first line longer than 62 characters gives its first 62.
    sandbox_write("/tamzu/etc/version", std::string(80, 'v') + "\n");
    // From here on the loads are reloads, with no reset between them. They return because none of
    // the files in this test touches the stream settings.
    load();
    EXPECT_EQ(text(Global_usr_data.firmware_version), std::string(62, 'v'));
    // No version file: the text stays.
    sh("rm -f /tamzu/etc/version");
    load();
    EXPECT_EQ(text(Global_usr_data.firmware_version), std::string(62, 'v'));
    // Large numbers are cut to 19 characters.
    sandbox_write("/tamzu/data/sys.xml", sys("<panel><index>1234567</index></panel><talk><building>99999</building>"
                                             "<unit>123</unit><floor>7</floor><family>55</family></talk>"));
    load();
    // The widths are minimums, so longer numbers push the rest along: 3, 1234567, 99999, 123, 07
    // and 55 make 20 characters, and the cut drops the last 5.
    EXPECT_EQ(text(Global_usr_data.room_id), "3123456799999123075");
}

TEST_F(settings_test, falls_back_to_sys2)
{
    // SetUp has removed sys.xml, so the loader finds just this file.
    sandbox_write("/tamzu/data/sys2.xml", sys("<panel><index>5</index></panel><volume><music>4</music></volume>"));
    std::string out = load();
    EXPECT_NE(out.find("/tamzu/data/sys.xmlopen failed , Please check!!!"), std::string::npos);
    EXPECT_EQ(text(Global_usr_data.room_id), "3050000000000");
    EXPECT_EQ(Global_usr_data.volume_music, 4);
    // sys.xml that is no XML falls back too
    sandbox_write("/tamzu/data/sys.xml", "not <xml");
    // Without the reset, the room id of the first load would still be there and the check below
    // would pass even if the second fallback read nothing.
    usr_data_reset();
    out = load();
    EXPECT_NE(out.find("open failed"), std::string::npos);
    EXPECT_EQ(text(Global_usr_data.room_id), "3050000000000");
}

// Maps the field names of the rows below to the members and widens each to int, so one table can
// check fields of different widths.
int field_value(const std::string& f)
{
    usr_data_t& u = Global_usr_data;
    if (f == "main_resolution")
        return u.main_resolution;
    if (f == "sub_resolution")
        return u.sub_resolution;
    if (f == "main_framerate")
        return u.main_framerate;
    if (f == "sub_framerate")
        return u.sub_framerate;
    if (f == "main_bitrate")
        return u.m_main_bitrate;
    if (f == "sub_bitrate")
        return u.m_sub_bitrate;
    if (f == "rtsp_h265")
        return u.rtsp_h265;
    if (f == "sx")
        return u.sx;
    if (f == "timeout")
        return u.timeout;
    if (f == "volume_talk")
        return u.volume_talk;
    // No row expects this value, so a misspelt field name fails its row instead of passing by
    // chance.
    return -99999;
}

TEST_F(settings_test, values_are_clamped_or_cut_to_their_width)
{
    struct row {
        const char* xml;
        const char* field;
        int expect;
    };
    // A value out of range gives the default, not the nearest limit: sub_bitrate 1025 becomes 512
    // although 1024 is accepted. The cut to the field's width comes first, so 257 turns into a
    // valid 1; likewise x 300 leaves 300 - 256 = 44 and timeout 70000 leaves 4464. Text that is no
    // number counts as 0, while an empty element takes the default.
    const row rows[] = {
        {"<rtsp><main_resolution>0</main_resolution></rtsp>", "main_resolution", 2},
        {"<rtsp><main_resolution>5</main_resolution></rtsp>", "main_resolution", 2},
        {"<rtsp><main_resolution>-1</main_resolution></rtsp>", "main_resolution", 2},
        {"<rtsp><main_resolution>4</main_resolution></rtsp>", "main_resolution", 4},
        {"<rtsp><main_resolution>257</main_resolution></rtsp>", "main_resolution", 1},  // low 8 bits
        {"<rtsp><sub_resolution>0</sub_resolution></rtsp>", "sub_resolution", 1},
        {"<rtsp><sub_resolution>5</sub_resolution></rtsp>", "sub_resolution", 1},
        {"<rtsp><sub_resolution>3</sub_resolution></rtsp>", "sub_resolution", 3},
        {"<rtsp><main_framerate>30</main_framerate></rtsp>", "main_framerate", 25},
        {"<rtsp><main_framerate>0</main_framerate></rtsp>", "main_framerate", 0},
        {"<rtsp><sub_framerate>20</sub_framerate></rtsp>", "sub_framerate", 15},
        {"<rtsp><main_bitrate>4096</main_bitrate></rtsp>", "main_bitrate", 2048},
        {"<rtsp><main_bitrate>-1</main_bitrate></rtsp>", "main_bitrate", 2048},
        {"<rtsp><main_bitrate>1000</main_bitrate></rtsp>", "main_bitrate", 1000},
        {"<rtsp><sub_bitrate>1024</sub_bitrate></rtsp>", "sub_bitrate", 1024},
        {"<rtsp><sub_bitrate>1025</sub_bitrate></rtsp>", "sub_bitrate", 512},
        {"<rtsp><sub_bitrate>-1</sub_bitrate></rtsp>", "sub_bitrate", 512},
        {"<rtsp><code>264</code></rtsp>", "rtsp_h265", 0},
        {"<rtsp><code>265</code></rtsp>", "rtsp_h265", 1},
        {"<motion><start><x>300</x></start></motion>", "sx", 44},
        {"<motion><timeout>70000</timeout></motion>", "timeout", 70000 & 0xFFFF},
        {"<volume><talk>abc</talk></volume>", "volume_talk", 0},
        {"<volume><talk></talk></volume>", "volume_talk", 3},
    };
    for (const auto& r : rows) {
        // Each row has to be a first load, since many rows change a stream setting and a reload
        // would then end the whole test program.
        usr_data_reset();
        sandbox_write("/tamzu/data/sys.xml", sys(r.xml));
        load();
        EXPECT_EQ(field_value(r.field), r.expect) << r.xml;
    }
}

TEST_F(settings_test, reload_without_stream_change_keeps_running)
{
    sandbox_write("/tamzu/data/sys.xml", sys("<rtsp><sub_bitrate>600</sub_bitrate></rtsp>"));
    load();
    soft_timer_remove(&Global_usr_data.video_init_timer);
    // The null callback is a marker: arming the timer again would put t31_video_init_timer back.
    // The timer is removed first, so no armed timer is left without a callback.
    Global_usr_data.video_init_timer.callback = nullptr;
    // Other fields change, the streams do not; the timer is not armed again.
    sandbox_write("/tamzu/data/sys.xml",
                  sys("<rtsp><sub_bitrate>600</sub_bitrate><code>265</code></rtsp><volume><music>5</music></volume>"
                      "<motion><enable>1</enable></motion>"));
    std::string out = load();
    EXPECT_EQ(out.find("res changed"), std::string::npos);
    // The codec switch takes effect in the data, yet it does not count as a stream change,
    // although it stands in the rtsp element too.
    EXPECT_EQ(Global_usr_data.rtsp_h265, 1);
    EXPECT_EQ(Global_usr_data.volume_music, 5);
    EXPECT_EQ(Global_usr_data.motion_enable, 1);
    EXPECT_EQ(Global_usr_data.video_init_timer.callback, nullptr);
}

TEST_F(settings_test, stream_change_after_the_first_load_ends_with_status_2)
{
    // Each value differs from its default and is one the loader accepts. A value out of range
    // would fall back to the default, and the reload would see no change.
    const char* changes[] = {
        "<rtsp><sub_bitrate>1024</sub_bitrate></rtsp>",
        "<rtsp><main_resolution>3</main_resolution></rtsp>",
        "<rtsp><enable>0</enable></rtsp>",
        "<rtsp><sub_enable>0</sub_enable></rtsp>",
        "<rtsp><main_framerate>20</main_framerate></rtsp>",
    };
    for (const char* change : changes) {
        usr_data_reset();
        // The file of the previous round must go before the load, or its change would become the
        // starting point instead of the defaults.
        sh("rm -f /tamzu/data/sys.xml");
        load();
        sandbox_write("/tamzu/data/sys.xml", sys(change));
        // EXPECT_EXIT runs the reload in a child process, so the exit ends the child while the
        // loop goes on here.
        EXPECT_EXIT(dialogs_talk_setid(), testing::ExitedWithCode(2), "") << change;
    }
}

// Not the loader, but the same binary links the endpoint: the SIP register
// report goes to "/ui/sip/register", and on anything but 200 once more to
// "/ui/sip/oversea/register" with the index added.
TEST(register_state, reports_and_falls_back_to_oversea)
{
    // Bounds the wait for the fake's record of a request; it is far longer than the daemon's own
    // wait, so a busy machine does not fail the test.
    const int kRecordMs = 10000;
    struct row {
        fake_ui_answer answer;
        bool oversea;
    };
    // One row for each way the first report can end: accepted, refused with 500, and left without
    // an answer.
    const row rows[] = {
        {fake_ui_answer::ok(), false},
        {fake_ui_answer::ok("", 500), true},
        {fake_ui_answer::nothing(), true},
    };
    for (const auto& r : rows) {
        // A new fake for each row starts with no recorded requests, so the exact counts below hold
        // for this row alone.
        fake_ui ui;
        ASSERT_TRUE(ui.start());
        ui.answer("/ui/sip/register", r.answer);
        testing::internal::CaptureStdout();
        // This 200 is the register state that goes into the body; the HTTP status that decides on
        // the second report comes from r.answer.
        _set_RegisterState(200);
        testing::internal::GetCapturedStdout();
        // The daemon waits at most 400 ms for each answer, and the fake
        // records a request from its own thread: what it got is waited for.
        ASSERT_TRUE(ui.wait_for("/ui/sip/register", 1, kRecordMs));
        auto first = ui.requests("/ui/sip/register");
        // Guards the access to first[0] and shows that the fallback does not repeat the report on
        // the first path.
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].body, "<params>\n\t<register>200</register>\n</params>\n");
        if (r.oversea) {
            ASSERT_TRUE(ui.wait_for("/ui/sip/oversea/register", 1, kRecordMs));
            auto second = ui.requests("/ui/sip/oversea/register");
            ASSERT_EQ(second.size(), 1u);
            EXPECT_EQ(second[0].body, "<params>\n\t<register>200</register>\n\t<index>1</index>\n</params>\n");
        } else {
            EXPECT_EQ(ui.requests("/ui/sip/oversea/register").size(), 0u);
        }
    }
}

TEST(build_date, converts_the_compiler_date)
{
    // The compiler pads a day below 10 with a blank, hence the two blanks in "Jan  1 2027", which
    // must become 01. The month matches in lower case too; an unknown month or a text that ends
    // early gives "err".
    const std::pair<const char*, const char*> rows[] = {
        {"Aug 24 2026", "20260824"}, {"Jan  1 2027", "20270101"}, {"dec 31 1999", "19991231"},
        {"Foo 24 2026", "err"},      {"Aug", "err"},              {"", "err"},
    };
    for (const auto& r : rows) {
        char out[BUILD_DATE_TEXT_SIZE] = "";
        EXPECT_STREQ(build_date_from(r.first, out, sizeof(out)), r.second) << r.first;
    }
    // The date of this build is not known here, so just its length is checked: eight digits for a
    // converted date, where "err" would have three characters.
    EXPECT_EQ(strlen(build_date_text()), 8u);
}

}  // namespace
