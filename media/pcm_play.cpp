// PCM playback thread: every 10 ms it drains pcm_data_fifo into the speaker
// in 320-byte frames. The blocking send paces it at the speaker's speed.
#include "media/pcm_play.h"

#include <unistd.h>

#include "common/log.h"
#include "media/handoff_util.h"
#include "media/speaker_gain.h"
#include "t31_audio_port/t31_audio.h"

byte_fifo pcm_data_fifo(PCM_DATA_FIFO_SIZE);

static uint8_t play_frame[PCM_FRAME_BYTES];  // used only by the playback thread

int play_pcm_drain(void)
{
    int sent = 0;
    for (;;) {
        int dropped = 0;
        // A remainder under one frame is dropped in the same locked step as
        // the failed read, so a frame stored right after it is played.
        if (pcm_data_fifo.byte_fifo_read_or_drop(play_frame, PCM_FRAME_BYTES, &dropped) != PCM_FRAME_BYTES)
            return sent;
        _t31_AOSendFrame(play_frame, PCM_FRAME_BYTES);
        sent++;
    }
}

static void* play_pcm_thread(void*)
{
    media_thread_begin("play_pcm_thread");
    audio_play_init();
    _set_music_AO_volume();
    for (;;) {
        usleep(PLAY_PCM_POLL_US);
        if (pcm_data_fifo.byte_fifo_used() == 0)
            continue;
        play_pcm_drain();
    }
    return nullptr;
}

void play_pcm_thread_create(void)
{
    if (media_thread_start(play_pcm_thread, nullptr) != 0)
        TALK_LOG(LOG_RED, "pthread_create play_pcm_thread_create err!\n");
}
