// Microphone side of the audio port. audio_record_opened, guarded by
// audio_record_mutex, makes the open happen once per process; the close
// disables the device under the mutex. Nothing in the daemon opens the
// microphone, so the close at termination finds nothing to do.
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "platform/imp.h"
#include "t31_audio_port/t31_audio.h"

#define AI_USER_FRAME_DEPTH 2
#define AI_POLL_TIMEOUT_MS 1000

static pthread_mutex_t audio_record_mutex = PTHREAD_MUTEX_INITIALIZER;
// Goes from 0 to 1 in audio_record_init and back to 0 in audio_record_deinit, so an init after a
// close sets the device up again.
static uint8_t audio_record_opened = 0;

void audio_record_mutex_init(void)
{
    pthread_mutex_init(&audio_record_mutex, nullptr);
}

void audio_record_init(void)
{
    pthread_mutex_lock(&audio_record_mutex);
    if (audio_record_opened == 1) {
        pthread_mutex_unlock(&audio_record_mutex);
        return;
    }
    // Claimed under the mutex before any device call, so of two threads that arrive together just
    // one does the setup. The other returns at once and does not wait for the calls below.
    audio_record_opened = 1;
    pthread_mutex_unlock(&audio_record_mutex);

    IMPAudioIOAttr attr;
    _t31_audio_attr(&attr, AI_SAMPLES_PER_FRAME);
    AUDIO_CALL(IMP_AI_SetPubAttr(AIDevID, &attr));
    memset(&attr, 0, sizeof(attr));
    AUDIO_CALL(IMP_AI_GetPubAttr(AIDevID, &attr));
    // Attributes go in before the device is enabled and channel parameters before the channel is;
    // volume and gain follow on the enabled channel.
    AUDIO_CALL(IMP_AI_Enable(AIDevID));
    IMPAudioIChnParam chnParam;
    chnParam.usrFrmDepth = AI_USER_FRAME_DEPTH;
    chnParam.reserved = 0;
    AUDIO_CALL(IMP_AI_SetChnParam(AIDevID, AI_Chn, &chnParam));
    memset(&chnParam, 0, sizeof(chnParam));
    AUDIO_CALL(IMP_AI_GetChnParam(AIDevID, AI_Chn, &chnParam));
    printf("Audio In GetChnParam usrFrmDepth : %d\n", chnParam.usrFrmDepth);
    AUDIO_CALL(IMP_AI_EnableChn(AIDevID, AI_Chn));
    AUDIO_CALL(IMP_AI_SetVol(AIDevID, AI_Chn, MAX_AI_Volume));
    int chnVol = 0;
    AUDIO_CALL(IMP_AI_GetVol(AIDevID, AI_Chn, &chnVol));
    AUDIO_CALL(IMP_AI_SetGain(AIDevID, AI_Chn, MAX_AI_Gain));
    int aigain = 0;
    AUDIO_CALL(IMP_AI_GetGain(AIDevID, AI_Chn, &aigain));
}

int audio_record_read(uint8_t* dst, int len, int* frame_len)
{
    // Waits up to one second for a frame. A failed poll is only printed: the non-blocking get
    // below decides whether the read fails.
    if (IMP_AI_PollingFrame(AIDevID, AI_Chn, AI_POLL_TIMEOUT_MS) != 0)
        printf("Audio Polling Frame Data error\n");
    IMPAudioFrame frm;
    memset(&frm, 0, sizeof(frm));
    if (IMP_AI_GetFrame(AIDevID, AI_Chn, &frm, IMP_AUDIO_NOBLOCK) != 0) {
        printf("Audio Get Frame Data error\n");
        return -1;
    }
    // Reports the whole length of the frame, even when less is copied. With len 100 and a 160-byte
    // frame, dst gets 100 bytes and *frame_len is 160; with len 320, both are 160.
    if (frame_len)
        *frame_len = frm.len;
    if (dst && len > 0 && frm.virAddr)
        memcpy(dst, (const void*)frm.virAddr, (size_t)(len < frm.len ? len : frm.len));
    // The copy must be finished before this, as the samples lie in the platform's frame. If the
    // release fails the result is -1, although dst and *frame_len are already filled.
    if (IMP_AI_ReleaseFrame(AIDevID, AI_Chn, &frm) != 0) {
        printf("Audio release frame data error\n");
        return -1;
    }
    return 0;
}

void _t31_audio_record_set_aec(int enable)
{
    printf("[%s %d] enable: %d\n", __func__, __LINE__, enable);
    if (enable)
        AUDIO_CALL(IMP_AI_EnableAec(AIDevID, AI_Chn, 0, 0));
    else
        AUDIO_CALL(IMP_AI_DisableAec(AIDevID, AI_Chn));
}

void audio_record_deinit(void)
{
    pthread_mutex_lock(&audio_record_mutex);
    // A second close, or one without an open, finds 0 and touches no device. The mutex is held
    // through all three calls, so an init that arrives meanwhile starts only after the device is
    // off. Echo cancellation is switched off whether or not it was ever on.
    if (audio_record_opened == 1) {
        audio_record_opened = 0;
        AUDIO_CALL(IMP_AI_DisableAec(AIDevID, AI_Chn));
        AUDIO_CALL(IMP_AI_DisableChn(AIDevID, AI_Chn));
        AUDIO_CALL(IMP_AI_Disable(AIDevID));
    }
    pthread_mutex_unlock(&audio_record_mutex);
}
