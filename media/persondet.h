// Person detection on IVS group 0, channel 0 (frame-source channel 1, 1280 x
// 720): a thread polls the algorithm's results, tests each person box against
// the motion rectangle of Global_usr_data and reports the first hit with a
// snapshot ("/ui/move/result"), then pauses for the configured time-out.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/imp.h"

#define PERSONDET_GROUP 0
#define PERSONDET_CHN 0
#define PERSONDET_FRAME_WIDTH 1280
#define PERSONDET_FRAME_HEIGHT 720

// 1 while detection is wanted and its thread runs; 0 asks it to end.
extern std::atomic<int> persondet_running;
extern std::atomic<uint8_t> persondet_last_sensitivity;

// Fills the algorithm's parameter block as the detection thread starts it.
void persondet_fill_param(persondet_param* param, uint8_t sensitivity);
// Confidence in thousandths: a value that is not a finite number from 0 to 1
// is clamped first.
int32_t persondet_confidence(float confidence);

int sample_ivs_persondet_init(int grp_num);
int sample_ivs_persondet_exit(int grp_num);
int sample_ivs_persondet_start(int grp_num, int chn_num, IMPIVSInterface** interface);
int sample_ivs_persondet_stop(int chn_num, IMPIVSInterface* interface);

// Starts detection unless it runs. A start that comes while an earlier
// thread is still ending is carried out once that thread has released the
// channel, so the last of several starts and stops holds.
void persondet_thread_create(void);
// Asks detection to end (also a start still waiting for the channel) and
// returns at once.
void persondet_thread_stop(void);
