// Speaker commands: "/dialogs/prompt", "/dialogs/player/start",
// "/dialogs/player/stop", "/dialogs/sound/test", the repetition callbacks
// (main thread) and the prompt cut-off that SIGALRM asks for (signal thread).
#include "control/speaker_commands.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "bus/tmsg.h"
#include "common/log.h"
#include "common/xml_doc.h"
#include "control/usr_data.h"
#include "media/handoff_util.h"
#include "media/pcm_play.h"
#include "media/speaker_gain.h"
#include "media/wav_dec.h"
#include "platform/imp.h"
#include "t31_audio_port/t31_audio.h"

#define SOUND_TEST_REPLY_SIZE 50  // the reply is cut to 49 characters
#define SOUND_TEST_VOL_MIN 30
#define SOUND_TEST_VOL_MAX 90
#define SOUND_TEST_GAIN_MIN 0
#define SOUND_TEST_GAIN_MAX 31
#define SOUND_TEST_VOL_DEFAULT 60
#define ALARM_MARK "alarm"

// The repetition's file. Written by the bus thread, read by the timer
// callbacks on the main thread: both sides hold player_url_lock, and the
// callbacks decode a copy.
static char player_cycle_url[PLAYER_URL_SIZE];
static std::mutex player_url_lock;
// The last one-time play; only the bus thread touches it.
static char player_once_url[PLAYER_URL_SIZE];

// The pending prompt cut-off: its due time on the monotonic clock, 0 when
// none is pending. cutoff_lock is taken before the FIFO's lock, never after.
static std::mutex cutoff_lock;
static long long cutoff_due_ms = 0;

#define SPEAKER_ENTRY(body)         \
    do {                            \
        TALK_LOG(LOG_RED, "This");  \
        log_body(__func__, (body)); \
    } while (0)

static void copy_url(char* dst, const char* url)
{
    memset(dst, 0, PLAYER_URL_SIZE);
    strncpy(dst, url ? url : "", PLAYER_URL_SIZE - 1);
}

// Drops what is queued for the speaker; the line names the caller.
static void speaker_clear(const char* func, int line)
{
    pcm_data_fifo.byte_fifo_clear();
    log_talk(LOG_YELLOW, func, line, "clear pcm");
    IMP_AO_ClearChnBuf(AODevID, AO_Chn);
}

void talk_prompt_alarm(int)
{
    speaker_clear(__func__, __LINE__);
}

void prompt_cutoff_on_signal(int sig)
{
    std::lock_guard<std::mutex> held(cutoff_lock);
    if (cutoff_due_ms == 0 || media_mono_ms() < cutoff_due_ms)
        return;
    cutoff_due_ms = 0;
    talk_prompt_alarm(sig);
}

// A new prompt first takes back a pending cut-off, so that an earlier
// prompt's alarm cannot clear it while it is being queued.
static void prompt_cutoff_cancel(void)
{
    std::lock_guard<std::mutex> held(cutoff_lock);
    alarm(0);
    cutoff_due_ms = 0;
}

static void prompt_cutoff_arm(void)
{
    std::lock_guard<std::mutex> held(cutoff_lock);
    cutoff_due_ms = media_mono_ms() + PROMPT_CUTOFF_S * 1000;
    alarm(PROMPT_CUTOFF_S);
}

void talk_prompt(const char* body)
{
    SPEAKER_ENTRY(body);
    tmsg_reply(200, nullptr);
    prompt_cutoff_cancel();
    speaker_clear(__func__, __LINE__);
    xml_doc d(body);
    const char* url = xml_doc_get_string(d, "/params/url", "");
    int8_t mode = (int8_t)xml_doc_get_int(d, "/params/mode", -1);
    printf("url=%s,mode=%d\n", url, mode);
    _set_music_AO_volume();
    tamzu_dec_wav(url);
    prompt_cutoff_arm();
}

static bool cycle_is_alarm(void)
{
    std::lock_guard<std::mutex> held(player_url_lock);
    return strstr(player_cycle_url, ALARM_MARK) != nullptr;
}

void talk_player_start(const char* body)
{
    SPEAKER_ENTRY(body);
    tmsg_reply(200, nullptr);
    xml_doc d(body);
    int8_t interrupt_current = (int8_t)xml_doc_get_int(d, "/params/interrupt_current", 1);
    // While an alarm repetition is, or was last, set up, nothing is interrupted.
    if (!cycle_is_alarm() && interrupt_current != 0) {
        pcm_data_fifo.byte_fifo_clear();
        TALK_LOG(LOG_YELLOW, "interrupt_current, clear pcm");
    }
    const char* url = xml_doc_get_string(d, "/params/url", "");
    int8_t cycle = (int8_t)xml_doc_get_int(d, "/params/cycle", 0);
    printf("url=%s,cycle=%d\n", url, cycle);
    if (cycle == 0) {
        copy_url(player_once_url, url);
        tamzu_dec_wav(player_once_url);
        return;
    }
    bool is_alarm;
    {
        std::lock_guard<std::mutex> held(player_url_lock);
        copy_url(player_cycle_url, url);
        is_alarm = strstr(player_cycle_url, ALARM_MARK) != nullptr;
    }
    if (is_alarm)
        soft_timer_add(&Global_usr_data.alarm_player_timer, PLAYER_FIRST_DELAY_MS, alarm_player_cycle,
                       player_cycle_url);
    else
        soft_timer_add(&Global_usr_data.player_timer, PLAYER_FIRST_DELAY_MS, player_cycle, player_cycle_url);
}

// One play of the repetition's file, decoded from a copy taken under the lock.
static void play_cycle_url(void* user_data)
{
    if (!user_data)
        return;
    char url[PLAYER_URL_SIZE];
    {
        std::lock_guard<std::mutex> held(player_url_lock);
        memcpy(url, user_data, PLAYER_URL_SIZE);
    }
    url[PLAYER_URL_SIZE - 1] = '\0';
    tamzu_dec_wav(url);
}

void alarm_player_cycle(soft_timer* timer, void* user_data)
{
    play_cycle_url(user_data);
    soft_timer_add(timer, ALARM_PLAYER_PERIOD_MS, alarm_player_cycle, user_data);
}

void player_cycle(soft_timer* timer, void* user_data)
{
    play_cycle_url(user_data);
    soft_timer_add(timer, PLAYER_PERIOD_MS, player_cycle, user_data);
}

void player_once(soft_timer*, void* user_data)
{
    play_cycle_url(user_data);
}

void talk_player_stop(const char* body)
{
    SPEAKER_ENTRY(body);
    tmsg_reply(200, nullptr);
    soft_timer_remove(&Global_usr_data.player_timer);
    soft_timer_remove(&Global_usr_data.alarm_player_timer);
}

static int clamp(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

void talk_sound_test(const char* body)
{
    SPEAKER_ENTRY(body);
    // When the platform cannot tell, the values this daemon last set stand in.
    int old_vol = 0, old_gain = 0;
    if (IMP_AO_GetVol(AODevID, AO_Chn, &old_vol) != 0)
        old_vol = _t31_ao_last_volume();
    if (IMP_AO_GetGain(AODevID, AO_Chn, &old_gain) != 0)
        old_gain = _t31_ao_last_gain();
    xml_doc d(body);
    int vol = clamp(xml_doc_get_int(d, "/params/a", SOUND_TEST_VOL_DEFAULT), SOUND_TEST_VOL_MIN, SOUND_TEST_VOL_MAX);
    int gain = clamp(xml_doc_get_int(d, "/params/b", old_gain), SOUND_TEST_GAIN_MIN, SOUND_TEST_GAIN_MAX);
    char reply[SOUND_TEST_REPLY_SIZE];
    snprintf(reply, sizeof(reply), "chnVol:old=%d,new=%d,aogain:old=%d,new=%d\n", old_vol, vol, old_gain, gain);
    tmsg_reply(200, reply);
    _set_test_AO_volume(vol, gain);
}
