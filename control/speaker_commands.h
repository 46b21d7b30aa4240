// Speaker commands of the "/dialogs" endpoint: the prompt with its 2-second
// cut-off, the player (once or repeated: alarm files every 2 s, others every
// 4 s) and its stop, and the sound test. They run on the bus receive thread;
// the repetitions run as soft timers on the main loop.
#pragma once

#include "common/soft_timer.h"

#define PLAYER_URL_SIZE 96           // at most 95 characters of a path
#define PLAYER_FIRST_DELAY_MS 100
#define ALARM_PLAYER_PERIOD_MS 2000
#define PLAYER_PERIOD_MS 4000
#define PROMPT_CUTOFF_S 2

void talk_prompt(const char* body);
void talk_player_start(const char* body);
void talk_player_stop(const char* body);
void talk_sound_test(const char* body);

// Repetition callbacks; user_data is player_cycle_url.
void alarm_player_cycle(soft_timer* timer, void* user_data);
void player_cycle(soft_timer* timer, void* user_data);
void player_once(soft_timer* timer, void* user_data);

// The prompt cut-off: empties pcm_data_fifo and the speaker's buffer. Runs
// in thread context only (it takes the FIFO's lock).
void talk_prompt_alarm(int sig);
// What the signal thread runs on SIGALRM: the cut-off, when the alarm is
// the one of the latest prompt and its 2 s have passed; an alarm left over
// from an earlier prompt is ignored.
void prompt_cutoff_on_signal(int sig);
