// Settings loader and video bring-up. The stream settings (resolutions,
// frame rates, bit rates, the two enables) are applied once per process by
// the bring-up after the first load; main_resolution doubles as the mark that
// they were applied, so a later load that changes any of them ends the daemon
// and the new values take effect at its next start.
#include "control/settings.h"

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/regular_file.h"
#include "common/xml_doc.h"
#include "control/broadcast_receiver.h"
#include "control/tamzu_main.h"
#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/persondet.h"
#include "media/qrcode.h"
#include "media/rtsp_handoff.h"
#include "t31_video_port/t31_video.h"

#define ROOM_ID_TEXT_SIZE 64        // composed here, stored cut to 19 characters
#define VERSION_LINE_SIZE 64        // first line of the version file, at most 62 characters
#define DEFAULT_MAC "00:00:00:00:00:00"

#define MAIN_FRAMERATE_MAX 25
#define SUB_FRAMERATE_MAX 15
#define MAIN_BITRATE_MAX 2048u
#define SUB_BITRATE_MAX 1024u
#define SUB_BITRATE_FALLBACK 512    // an over-limit sub bit rate falls back to 512, not 1024

// The result of one load, clamped but not yet stored; store_streams compares it with the record.
struct stream_settings {
    uint8_t main_enable;
    uint8_t sub_enable;
    uint8_t main_resolution;
    uint8_t sub_resolution;
    uint8_t main_framerate;
    uint8_t sub_framerate;
    int32_t main_bitrate;
    int32_t sub_bitrate;
};

static void read_address(xml_doc& d)
{
    usr_data_t& u = Global_usr_data;
    u.panel_index = xml_doc_get_int(d, "sys/panel/index", 0);
    u.building = xml_doc_get_int(d, "sys/talk/building", 0);
    u.unit = xml_doc_get_int(d, "sys/talk/unit", 0);
    u.floor = xml_doc_get_int(d, "sys/talk/floor", 0);
    u.family = xml_doc_get_int(d, "sys/talk/family", 0);
    char room[ROOM_ID_TEXT_SIZE];
    // Panel 1, building 12, unit 1, floor 5 and family 2 give 3010012010502. The widths are
    // minimums, so a larger number lengthens the text instead of being cut here; room_id then
    // keeps the first 19 characters.
    snprintf(room, sizeof(room), "%d%02d%04d%02d%02d%02d", 3, (int)u.panel_index, (int)u.building, (int)u.unit,
             (int)u.floor, (int)u.family);
    u.room_id.set(room);
    u.mac.set(xml_doc_get_string(d, "sys/network/mac", DEFAULT_MAC));

    // When the file cannot be opened the record keeps the version it had, while an empty file sets
    // an empty one because line was zeroed.
    FILE* f = regular_file_fopen(FIRMWARE_VERSION_PATH, CONFIG_FILE_MAX);
    if (f) {
        char line[VERSION_LINE_SIZE];
        memset(line, 0, sizeof(line));
        if (fgets(line, VERSION_LINE_SIZE - 1, f)) {
            char* nl = strchr(line, '\n');
            if (nl)
                *nl = '\0';
        }
        u.firmware_version.set(line);
        fclose(f);
    }
}

static void read_motion(xml_doc& d)
{
    usr_data_t& u = Global_usr_data;
    u.motion_enable = (uint8_t)xml_doc_get_int(d, "/sys/motion/enable", 0);
    u.sx = (uint8_t)xml_doc_get_int(d, "/sys/motion/start/x", 0);
    u.sy = (uint8_t)xml_doc_get_int(d, "/sys/motion/start/y", 0);
    u.ex = (uint8_t)xml_doc_get_int(d, "/sys/motion/end/x", 100);
    u.ey = (uint8_t)xml_doc_get_int(d, "/sys/motion/end/y", 100);
    u.timeout = (uint16_t)xml_doc_get_int(d, "/sys/motion/timeout", 10);
    u.sensitivity = (uint8_t)xml_doc_get_int(d, "/sys/motion/sensitivity", 0);
}

// The returned resolutions lie in 1 to 4. The main one must not be 0, because 0 in the record
// means that no stream settings have been applied yet.
static stream_settings read_streams(xml_doc& d)
{
    stream_settings s;
    s.main_resolution = (uint8_t)xml_doc_get_int(d, "/sys/rtsp/main_resolution", 2);
    s.sub_resolution = (uint8_t)xml_doc_get_int(d, "/sys/rtsp/sub_resolution", 1);
    s.main_framerate = (uint8_t)xml_doc_get_int(d, "/sys/rtsp/main_framerate", 25);
    s.sub_framerate = (uint8_t)xml_doc_get_int(d, "/sys/rtsp/sub_framerate", 15);
    s.main_bitrate = xml_doc_get_int(d, "/sys/rtsp/main_bitrate", 2048);
    s.sub_bitrate = xml_doc_get_int(d, "/sys/rtsp/sub_bitrate", 512);
    s.main_enable = (uint8_t)xml_doc_get_int(d, "/sys/rtsp/enable", 1);
    s.sub_enable = (uint8_t)xml_doc_get_int(d, "/sys/rtsp/sub_enable", 1);

    int8_t main_res = (int8_t)s.main_resolution;
    if (main_res < 1 || main_res > 4)
        s.main_resolution = 2;
    if (s.sub_resolution < 1 || s.sub_resolution > 4)
        s.sub_resolution = 1;
    if (s.main_framerate > MAIN_FRAMERATE_MAX)
        s.main_framerate = MAIN_FRAMERATE_MAX;
    if (s.sub_framerate > SUB_FRAMERATE_MAX)
        s.sub_framerate = SUB_FRAMERATE_MAX;
    // The unsigned comparison also catches negatives: -1 reads as 4294967295 and becomes 2048,
    // while 0 passes unchanged.
    if ((uint32_t)s.main_bitrate > MAIN_BITRATE_MAX)
        s.main_bitrate = (int32_t)MAIN_BITRATE_MAX;
    // 2000 and -1 both become 512, but 1024 is within the limit and stays.
    if ((uint32_t)s.sub_bitrate > SUB_BITRATE_MAX)
        s.sub_bitrate = SUB_BITRATE_FALLBACK;
    return s;
}

template <typename F, typename V>
static void store_if_changed(F& field, V value, bool* changed)
{
    // The flag is set here and not cleared, so one variable gathers the result of several calls.
    if (field.load() != value) {
        field = value;
        *changed = true;
    }
}

// Stores the stream settings except the main resolution; true when any of
// them, the main resolution included once applied, differs from the record.
static bool store_streams(const stream_settings& s)
{
    usr_data_t& u = Global_usr_data;
    bool changed = false;
    // The main resolution is compared here but written by the caller, which still needs its old
    // value to tell a first load from a later one.
    if (u.main_resolution != 0 && u.main_resolution != s.main_resolution)
        changed = true;
    store_if_changed(u.rtsp_main_enable, s.main_enable, &changed);
    store_if_changed(u.rtsp_sub_enable, s.sub_enable, &changed);
    store_if_changed(u.sub_resolution, s.sub_resolution, &changed);
    store_if_changed(u.main_framerate, s.main_framerate, &changed);
    store_if_changed(u.sub_framerate, s.sub_framerate, &changed);
    store_if_changed(u.m_main_bitrate, s.main_bitrate, &changed);
    store_if_changed(u.m_sub_bitrate, s.sub_bitrate, &changed);
    return changed;
}

static void log_streams(void)
{
    usr_data_t& u = Global_usr_data;
    TALK_VALUE(LOG_YELLOW, "set main stream:", u.rtsp_main_enable.load());
    TALK_VALUE(LOG_YELLOW, "set sub stream:", u.rtsp_sub_enable.load());
    TALK_VALUE(LOG_YELLOW, "set sub resolution:", u.sub_resolution.load());
    TALK_VALUE(LOG_YELLOW, "set resolution:", u.main_resolution.load());
    TALK_VALUE(LOG_YELLOW, "set sub resolution:", u.sub_resolution.load());
    TALK_VALUE(LOG_YELLOW, "set main framerate:", u.main_framerate.load());
    TALK_VALUE(LOG_YELLOW, "set sub framerate:", u.sub_framerate.load());
    TALK_VALUE(LOG_YELLOW, "set main bitrate:", u.m_main_bitrate.load());
    TALK_VALUE(LOG_YELLOW, "set sub bitrate:", u.m_sub_bitrate.load());
    TALK_VALUE(LOG_YELLOW, "set rtsp type:", u.rtsp_h265.load());
}

// Person detection runs while motion detection is enabled.
static void apply_motion_enable(void)
{
    // Both callers reach this with the video up, so a stored enable does not start detection
    // before the bring-up.
    if (Global_usr_data.motion_enable)
        persondet_thread_create();
    else
        persondet_thread_stop();
}

void dialogs_talk_setid(void)
{
    usr_data_t& u = Global_usr_data;
    xml_doc d;
    if (!xml_doc_load(d, SYS_XML_PATH)) {
        TALK_LOG(LOG_RED, SYS_XML_PATH "open failed , Please check!!!");
        // The result is not tested because each value read from the document has a default; with
        // neither file the load completes on defaults.
        xml_doc_load(d, SYS2_XML_PATH);
    }
    read_address(d);
    char room[USR_ROOM_ID_SIZE], mac[USR_MAC_SIZE], version[USR_FIRMWARE_VERSION_SIZE];
    u.room_id.get(room, sizeof(room));
    u.mac.get(mac, sizeof(mac));
    u.firmware_version.get(version, sizeof(version));
    printf("\33[32;1m[info]\33[33mroom_id is %s,mac is %s,firmware_version is %s\33[0m\n", room, mac, version);

    read_motion(d);
    // Any code but 265 gives 0. This flag is not among the values store_streams compares, so
    // changing it alone does not end the daemon.
    u.rtsp_h265 = xml_doc_get_int(d, "/sys/rtsp/code", 0) == 265 ? 1 : 0;

    stream_settings s = read_streams(d);
    // Zero marks the first load of the process, and the decisions below use this copy since
    // main_resolution is rewritten on the way.
    uint8_t applied_resolution = u.main_resolution;
    bool changed = store_streams(s);
    // If the record holds resolution 2 and the file now says 3, the new value is stored and SIGINT
    // is raised. On a first load the result of the comparison is ignored, whatever it gives.
    if (applied_resolution != 0 && changed) {
        TALK_VALUE(LOG_YELLOW, "res changed, pre resolution:", applied_resolution);
        u.main_resolution = s.main_resolution;
        tamzu_raise(SIGINT);
    }
    if (applied_resolution == 0) {
        // Setting the mark here, before the timer runs, makes a changed load in the meantime count
        // as a later one, and keeps further loads from scheduling the bring-up again.
        u.main_resolution = s.main_resolution;
        soft_timer_add(&u.video_init_timer, VIDEO_INIT_DELAY_MS, t31_video_init_timer, nullptr);
    } else if (u.video_up) {
        // While the bring-up is pending or has failed, the motion setting is only stored; a
        // successful bring-up applies it itself.
        apply_motion_enable();
    }
    log_streams();

    u.volume_talk = (uint8_t)xml_doc_get_int(d, "/sys/volume/talk", 3);
    u.volume_music = (uint8_t)xml_doc_get_int(d, "/sys/volume/music", 3);
    // Restarted on a later load too, whether or not a value changed.
    bcast_receiver.restart();
}

void t31_video_init_timer(soft_timer*, void*)
{
    usr_data_t& u = Global_usr_data;
    int rc = _t31_video_init(u.main_resolution, u.sub_resolution, u.main_framerate, u.sub_framerate,
                             u.m_main_bitrate, u.m_sub_bitrate);
    if (rc != 0) {
        TALK_LOG(LOG_RED, "_t31_video_init err occur,不初始化摄像头相关业务");
        // main_resolution stays set, so later loads do not schedule the bring-up again and the
        // video stays off until the next start of the daemon.
        u.video_up = 0;
        return;
    }
    // From here on later loads apply a changed motion setting themselves.
    u.video_up = 1;
    video_swap_thread_create();
    trtsp_server_resouce_init();
    qr_thread_create();
    apply_motion_enable();
}
