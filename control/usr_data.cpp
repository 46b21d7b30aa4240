// Start-up reset of Global_usr_data.
#include "usr_data.h"

#include <cstring>

// Puts the shared record back to zeros and empty texts field by field, because its atomics and
// guarded texts are changed through their own operations, not overwritten as raw memory. The soft
// timers come between the plain values and are the part that is wiped as bytes.
void usr_data_reset(void)
{
    usr_data_t& d = Global_usr_data;
    d.motion_enable = 0;
    d.sx = 0;
    d.sy = 0;
    d.ex = 0;
    d.ey = 0;
    d.timeout = 0;
    d.sensitivity = 0;
    soft_timer* timers[] = {&d.discover_timer,      &d.player_timer,        &d.alarm_player_timer,
                            &d.video_init_timer,    &d.rtsp_main_idr_timer, &d.rtsp_sub_idr_timer,
                            &d.qr_restart_timer,    &d.discovery_restart_timer};
    for (soft_timer* t : timers) {
        // Take the timer off the soft-timer list before its bytes are wiped; zeroing one that is
        // still queued would destroy its state under the list.
        soft_timer_remove(t);
        memset(t, 0, sizeof(*t));
    }
    d.room_id.clear();
    d.panel_index = 0;
    d.building = 0;
    d.unit = 0;
    d.floor = 0;
    d.family = 0;
    d.mac.clear();
    d.firmware_version.clear();
    d.video_up = 0;
    d.volume_talk = 0;
    d.volume_music = 0;
    d.in_call = 0;
    d.rtsp_main_connected = 0;
    d.rtsp_sub_connected = 0;
    d.rtsp_main_enable = 0;
    d.rtsp_sub_enable = 0;
    d.rtsp_h265 = 0;
    d.main_resolution = 0;
    d.sub_resolution = 0;
    d.main_framerate = 0;
    d.sub_framerate = 0;
    d.m_main_bitrate = 0;
    d.m_sub_bitrate = 0;
    d.prefer_wlan = 0;
    d.wifi_connected = 0;
    d.call_device_type = 0;
    for (auto& url : d.rtsp_feed_url)
        url.clear();
    d.rtsp_feed_device = 0;
    d.rtsp_feed_state = 0;
    d.is_tamzu_device = 0;
}
