// Speaker side of the audio port. Opened once by the playback thread, fed by
// it, closed by the termination sequence; it holds no lock of its own, the
// platform serialises its calls.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "platform/imp.h"
#include "t31_audio_port/t31_audio.h"

#define AO_LOG_TAG "Sample-Ao"
#define AO_LOG_FILE "t31_audio_port/_t31_audio_play_pcm"

// Relaxed atomics are enough here: each value stands alone and publishes no other memory. A caller
// that reads volume and then gain may therefore see them from two different updates.
static std::atomic<int> last_volume{MAX_AO_Volume};
static std::atomic<int> last_gain{MAX_AO_Gain};

void _t31_ao_note_volume(int vol)
{
    last_volume.store(vol, std::memory_order_relaxed);
}

void _t31_ao_note_gain(int gain)
{
    last_gain.store(gain, std::memory_order_relaxed);
}

int _t31_ao_last_volume(void)
{
    return last_volume.load(std::memory_order_relaxed);
}

int _t31_ao_last_gain(void)
{
    return last_gain.load(std::memory_order_relaxed);
}

void _t31_audio_attr(IMPAudioIOAttr* attr, int samples_per_frame)
{
    attr->samplerate = AUDIO_SAMPLE_RATE;
    attr->bitwidth = AUDIO_BIT_WIDTH_16;
    attr->soundmode = AUDIO_SOUND_MODE_MONO;
    attr->frmNum = AUDIO_FRAME_COUNT;
    // With frmNum at 2, the speaker's 160 samples per frame give 2 x 160 = 320 samples of buffer,
    // 40 ms at 8 kHz.
    attr->numPerFrm = samples_per_frame;
    attr->chnCnt = 1;
}

void audio_play_init(void)
{
    IMPAudioIOAttr attr;
    _t31_audio_attr(&attr, AO_SAMPLES_PER_FRAME);
    AUDIO_CALL(IMP_AO_SetPubAttr(AODevID, &attr));
    // Cleared so that the read-back cannot pass off the values just set as the platform's answer.
    memset(&attr, 0, sizeof(attr));
    AUDIO_CALL(IMP_AO_GetPubAttr(AODevID, &attr));
    AUDIO_CALL(IMP_AO_Enable(AODevID));
    AUDIO_CALL(IMP_AO_EnableChn(AODevID, AO_Chn));
    // Noted only when the platform accepted the call, so a refused setting never replaces the
    // remembered one. The gain below follows the same rule.
    if (AUDIO_CALL(IMP_AO_SetVol(AODevID, AO_Chn, MAX_AO_Volume)) == 0)
        _t31_ao_note_volume(MAX_AO_Volume);
    int chnVol = 0;
    AUDIO_CALL(IMP_AO_GetVol(AODevID, AO_Chn, &chnVol));
    if (AUDIO_CALL(IMP_AO_SetGain(AODevID, AO_Chn, MAX_AO_Gain)) == 0)
        _t31_ao_note_gain(MAX_AO_Gain);
    int aogain = 0;
    AUDIO_CALL(IMP_AO_GetGain(AODevID, AO_Chn, &aogain));
}

void _t31_AOSendFrame(const uint8_t* data, int len)
{
    IMPAudioFrame frm;
    memset(&frm, 0, sizeof(frm));
    // No copy is made here: the frame points into the caller's buffer, so data must stay valid and
    // unchanged until the call returns.
    frm.virAddr = (uintptr_t)data;
    frm.len = len;
    if (IMP_AO_SendFrame(AODevID, AO_Chn, &frm, IMP_AUDIO_BLOCK) != 0) {
        imp_log_write(6, imp_log_options, 0, AO_LOG_TAG, AO_LOG_FILE, __LINE__, "_t31_AOSendFrame",
                      "send Frame Data error\n");
        return;
    }
    IMPAudioOChnState state;
    // Only the result of the query matters; the state itself is not read. The frame has already
    // been handed over, so a failure here loses no sound.
    if (IMP_AO_QueryChnStat(AODevID, AO_Chn, &state) != 0)
        imp_log_write(6, imp_log_options, 0, AO_LOG_TAG, AO_LOG_FILE, __LINE__, "_t31_AOSendFrame",
                      "IMP_AO_QueryChnStat error\n");
}

void audio_play_deinit(void)
{
    // The flush has to come first, while the channel is still enabled; then the channel goes
    // before its device, the reverse of the opening order.
    AUDIO_CALL(IMP_AO_FlushChnBuf(AODevID, AO_Chn));
    AUDIO_CALL(IMP_AO_DisableChn(AODevID, AO_Chn));
    AUDIO_CALL(IMP_AO_Disable(AODevID));
}
