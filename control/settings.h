// The settings loader of tamzu_main: fills Global_usr_data from
// /tamzu/data/sys.xml (or sys2.xml) and /tamzu/etc/version, arms the video
// bring-up after the first load, and ends the daemon (status 2) when a later
// load changes the stream settings.
#pragma once

#include "common/soft_timer.h"

#define SYS_XML_PATH "/tamzu/data/sys.xml"
#define SYS2_XML_PATH "/tamzu/data/sys2.xml"
#define FIRMWARE_VERSION_PATH "/tamzu/etc/version"
#define VIDEO_INIT_DELAY_MS 100

// Load and apply the settings. Runs on the main thread only: at start-up and
// from the main loop after "/dialogs/setid".
void dialogs_talk_setid(void);

// Soft-timer callback of Global_usr_data.video_init_timer: the video bring-up.
void t31_video_init_timer(soft_timer* timer, void* user_data);
