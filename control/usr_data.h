// Global_usr_data: the daemon's one settings and run-state record. Zeroed by
// main at start-up, filled by the settings loader, read by every thread.
// Scalars are relaxed atomics; the three texts are copied under their guard.
#pragma once

#include <cstdint>

#include "common/relaxed.h"
#include "common/soft_timer.h"

#define USR_ROOM_ID_SIZE 20
#define USR_MAC_SIZE 20
#define USR_FIRMWARE_VERSION_SIZE 64
#define USR_RTSP_FEED_URLS 4
#define USR_RTSP_FEED_URL_SIZE 128

struct usr_data_t {
    relaxed<uint8_t> motion_enable;
    relaxed<uint8_t> sx;
    relaxed<uint8_t> sy;
    relaxed<uint8_t> ex;
    relaxed<uint8_t> ey;
    relaxed<uint16_t> timeout;
    relaxed<uint8_t> sensitivity;
    soft_timer discover_timer;
    soft_timer player_timer;
    soft_timer alarm_player_timer;
    soft_timer video_init_timer;
    soft_timer rtsp_main_idr_timer;
    soft_timer rtsp_sub_idr_timer;
    soft_timer qr_restart_timer;
    soft_timer discovery_restart_timer;
    guarded_text<USR_ROOM_ID_SIZE> room_id;
    relaxed<int32_t> panel_index;
    relaxed<int32_t> building;
    relaxed<int32_t> unit;
    relaxed<int32_t> floor;
    relaxed<int32_t> family;
    guarded_text<USR_MAC_SIZE> mac;
    guarded_text<USR_FIRMWARE_VERSION_SIZE> firmware_version;
    relaxed<uint8_t> video_up;
    relaxed<uint8_t> volume_talk;
    relaxed<uint8_t> volume_music;
    relaxed<uint8_t> in_call;
    relaxed<uint8_t> rtsp_main_connected;
    relaxed<uint8_t> rtsp_sub_connected;
    relaxed<uint8_t> rtsp_main_enable;
    relaxed<uint8_t> rtsp_sub_enable;
    relaxed<uint8_t> rtsp_h265;
    relaxed<uint8_t> main_resolution;
    relaxed<uint8_t> sub_resolution;
    relaxed<uint8_t> main_framerate;
    relaxed<uint8_t> sub_framerate;
    relaxed<int32_t> m_main_bitrate;
    relaxed<int32_t> m_sub_bitrate;
    relaxed<uint8_t> prefer_wlan;
    relaxed<uint8_t> wifi_connected;
    relaxed<int32_t> call_device_type;
    guarded_text<USR_RTSP_FEED_URL_SIZE> rtsp_feed_url[USR_RTSP_FEED_URLS];
    relaxed<uint8_t> rtsp_feed_device;
    relaxed<uint8_t> rtsp_feed_state;
    relaxed<int32_t> is_tamzu_device;
};

inline usr_data_t Global_usr_data;

// Zeroes every field, as start-up does before anything else touches the record.
void usr_data_reset(void);
