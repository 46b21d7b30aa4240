// PCM playback: pcm_data_fifo, the one queue of 8 kHz 16-bit mono PCM for
// the speaker, and play_pcm_thread, which drains it into the speaker in
// 320-byte frames. Writers (WAV decoder, broadcast receiver) store whole
// 320-byte frames with byte_fifo_write, which is all or nothing: a frame
// that does not fit is dropped, nobody waits for room.
#pragma once

#include "common/byte_fifo.h"
#include "t31_audio_port/t31_audio.h"

#define PCM_DATA_FIFO_SIZE 524288          // 512 KiB: 1638 whole frames, 32.768 s
#define PCM_FRAME_BYTES AUDIO_FRAME_BYTES  // 320: 160 samples, 20 ms
#define PLAY_PCM_POLL_US 10000             // the thread looks at the FIFO every 10 ms

// Built before main, destroyed at process exit.
extern byte_fifo pcm_data_fifo;

// Starts the detached playback thread, which opens the speaker and sets the
// music gain first. A failure to create it is logged; nothing drains then.
void play_pcm_thread_create(void);

// One pass of the drain: sends every whole frame stored, then drops a
// remainder under one frame (only the bytes stored when the read failed).
// Returns the number of frames sent. The thread calls it every 10 ms.
int play_pcm_drain(void);
