// Speaker gain setters: talk and music gain from the settings' volume
// numbers, the sound test's own volume and gain, and mute. They run on their
// callers' threads and take no lock; the last gain set wins.
#pragma once

#include <cstdint>

#define SPEAKER_VOLUME_STEPS 6  // volume numbers 0..5; a larger number counts as 5

extern const int8_t talk2volume1[SPEAKER_VOLUME_STEPS];  // talk gains
extern const int8_t talk2volume2[SPEAKER_VOLUME_STEPS];  // music gains

// Gain of a volume number in one of the tables, the number clamped to 0..5.
int speaker_table_gain(const int8_t* table, unsigned volume);

void _set_talk_AO_volume(void);
// Music gain from Global_usr_data.volume_music (3 by default: gain 12).
void _set_music_AO_volume(void);
// Volume and gain as given (the caller keeps them in 30..90 and 0..31).
void _set_test_AO_volume(int chnVol, int aogain);
void _set_mute_AO_volume(void);
