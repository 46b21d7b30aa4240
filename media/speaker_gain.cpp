// Speaker gain setters. Each platform call prints its result line with the
// call's text; each setter then logs the values the platform reports back.
#include "media/speaker_gain.h"

#include "common/log.h"
#include "control/usr_data.h"
#include "platform/imp.h"
#include "t31_audio_port/t31_audio.h"

const int8_t talk2volume1[SPEAKER_VOLUME_STEPS] = {22, 19, 16, 13, 10, 7};
const int8_t talk2volume2[SPEAKER_VOLUME_STEPS] = {19, 17, 15, 12, 10, 8};

// The settings file may hold any byte, the tables have six rows: a volume
// number above 5 counts as 5.
int speaker_table_gain(const int8_t* table, unsigned volume)
{
    if (volume >= SPEAKER_VOLUME_STEPS)
        volume = SPEAKER_VOLUME_STEPS - 1;
    return table[volume];
}

// SetGain with its result line under the given text; remembers what was set.
static void set_gain(int gain, const char* text, int line)
{
    if (log_audio_result(IMP_AO_SetGain(AODevID, AO_Chn, gain), text, line) == 0)
        _t31_ao_note_gain(gain);
}

static int read_gain(void)
{
    int aogain = 0;
    AUDIO_CALL(IMP_AO_GetGain(AODevID, AO_Chn, &aogain));
    return aogain;
}

void _set_talk_AO_volume(void)
{
    set_gain(speaker_table_gain(talk2volume1, Global_usr_data.volume_talk) + Global_usr_data.call_device_type,
             "IMP_AO_SetGain(AODevID, AO_Chn, talk2volume1[Global_usr_data.volume_talk]+Global_usr_data.call_device_type)",
             __LINE__);
    TALK_VALUE(LOG_YELLOW, "aogain", read_gain());
}

void _set_music_AO_volume(void)
{
    set_gain(speaker_table_gain(talk2volume2, Global_usr_data.volume_music),
             "IMP_AO_SetGain(AODevID, AO_Chn, talk2volume2[Global_usr_data.volume_music])", __LINE__);
    TALK_VALUE(LOG_YELLOW, "aogain", read_gain());
}

void _set_test_AO_volume(int chnVol, int aogain)
{
    if (AUDIO_CALL(IMP_AO_SetVol(AODevID, AO_Chn, chnVol)) == 0)
        _t31_ao_note_volume(chnVol);
    AUDIO_CALL(IMP_AO_GetVol(AODevID, AO_Chn, &chnVol));
    set_gain(aogain, "IMP_AO_SetGain(AODevID, AO_Chn, aogain)", __LINE__);
    AUDIO_CALL(IMP_AO_GetGain(AODevID, AO_Chn, &aogain));
    TALK_VALUE(LOG_RED, "chnVol", chnVol);
    TALK_VALUE(LOG_RED, "aogain", aogain);
}

void _set_mute_AO_volume(void)
{
    set_gain(0, "IMP_AO_SetGain(AODevID, AO_Chn, 0)", __LINE__);
    TALK_VALUE(LOG_YELLOW, "aogain", read_gain());
}
