// Audio port of tamzu_main on the chip's audio platform: the speaker (audio
// output device 0, channel 0) opened at 8 kHz, 16-bit mono in 160-sample
// frames, blocking sends of PCM, and its close; the microphone (audio input
// device 1, channel 0), which nothing in the daemon opens.
#pragma once

#include <cstdint>

#include "platform/imp.h"

#define AODevID 0
#define AO_Chn 0
#define AIDevID 1
#define AI_Chn 0
#define MAX_AO_Volume 60
#define MAX_AO_Gain 22
#define MAX_AI_Volume 60
#define MAX_AI_Gain 22
#define AUDIO_SAMPLE_RATE 8000
#define AUDIO_FRAME_COUNT 2         // frames each device buffers
#define AO_SAMPLES_PER_FRAME 160  // 20 ms
#define AI_SAMPLES_PER_FRAME 80   // 10 ms
#define AUDIO_FRAME_BYTES 320     // one speaker frame of 16-bit samples

// Opens the speaker: attributes, enable, volume 60, gain 22. Runs on the
// playback thread when it starts; each step is logged and the next one runs
// whatever the result.
void audio_play_init(void);
// Sends one block of at most AUDIO_FRAME_BYTES bytes; waits until the speaker
// has room. A failure is logged and the block is lost.
void _t31_AOSendFrame(const uint8_t* data, int len);
// Plays out what the speaker holds, then disables channel and device.
void audio_play_deinit(void);

// Volume and gain the daemon last set on the speaker: the open values (60
// and 22) until a setter changes them. For callers whose platform query fails.
void _t31_ao_note_volume(int vol);
void _t31_ao_note_gain(int gain);
int _t31_ao_last_volume(void);
int _t31_ao_last_gain(void);

// Attributes of both devices: 8 kHz, 16-bit mono, two frames of
// samples_per_frame samples, one channel.
void _t31_audio_attr(IMPAudioIOAttr* attr, int samples_per_frame);

// Microphone: the mutex is set up once at start-up, before the signal
// handling; the close finds nothing to do unless audio_record_init ran.
void audio_record_mutex_init(void);
void audio_record_init(void);
// Reads one frame: up to len bytes into dst (may be null), its length into
// *frame_len. 0 on success, -1 when no frame could be taken or given back.
int audio_record_read(uint8_t* dst, int len, int* frame_len);
void _t31_audio_record_set_aec(int enable);
void audio_record_deinit(void);
