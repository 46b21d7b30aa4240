/*
 * Speaker output and microphone input. The speaker is a buffer of frmNum
 * frames that drains at the sample rate on the monotonic clock: a blocking
 * send waits for room, so a sender keeps pace with the playing. What the
 * speaker accepts can be kept in a file (TAMZU_PLATFORM_SPEAKER). The
 * microphone yields a frame of silence every frame period once its channel
 * is enabled, keeping at most usrFrmDepth frames for the caller.
 */
#include "platform/host_env.h"
#include "platform/imp.h"
#include "platform/platform_state.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace imp_host {
namespace {

using micros = std::chrono::microseconds;

// Both ends of the range are accepted. One volume range and one gain range serve the speaker and
// the microphone alike.
constexpr int kMinVolume = -30, kMaxVolume = 120;
constexpr int kMinGain = 0, kMaxGain = 31;
// Upper limit both for the frame count of a device (attr_valid) and for the microphone depth
// (IMP_AI_SetChnParam).
constexpr int kMaxFrames = 50;
constexpr int kDefaultFrameDepth = 2;

// A speaker holds no samples: its queue is just the time at which the sound accepted so far will
// have been played. Sending moves that time forward, the clock drains it, and clearing sets it
// back to now. The calls keep the rule that chn_enabled implies enabled, and enabled implies valid
// attributes. All fields are guarded by audio_state::lock.
struct ao_device {
    bool attr_set = false;
    bool enabled = false;
    bool chn_enabled = false;
    IMPAudioIOAttr attr{};
    int vol = 0;
    int gain = 0;
    // A time in the past means that the queue is empty.
    steady::time_point play_until; // when what is queued has been played
    // Open only while the device is enabled, and null when no path is configured or the open
    // failed.
    FILE *keep = nullptr;
    // Notified when the queue is cut short or the channel stops. Mere draining notifies nobody, so
    // waits on it carry a time limit.
    std::condition_variable room;
};

// No thread produces microphone frames. How many exist follows from the time since start, and next
// says how many of them are handed out or skipped. The fields are guarded by audio_state::lock, as
// for the speaker.
struct ai_device {
    bool attr_set = false;
    bool enabled = false;
    bool chn_enabled = false;
    bool aec = false;
    IMPAudioIOAttr attr{};
    IMPAudioIChnParam param{kDefaultFrameDepth, 0};
    int vol = 0;
    int gain = 0;
    steady::time_point start; // frame k is complete at start + (k + 1) periods
    int64_t next = 0;         // number of the next frame to hand out
    // Buffers the caller still holds, keyed by the address given out in virAddr. They outlive a
    // disabled channel and go away on release or in audio_reset.
    std::map<uintptr_t, std::unique_ptr<std::vector<uint8_t>>> handed;
    std::condition_variable frames;
};

// One lock covers all speakers and microphones. Calls that wait do so on a condition variable,
// which gives the lock up meanwhile, so a blocked send does not hold up calls on other devices.
struct audio_state {
    std::mutex lock;
    ao_device ao[IMP_AUDIO_MAX_DEV];
    ai_device ai[IMP_AUDIO_MAX_DEV];
};

// Created on first use and never deleted, so the lock and the condition variables still exist for
// a thread that is inside an audio call while the process exits.
audio_state &audio()
{
    static audio_state *a = new audio_state;
    return *a;
}

// Size of one full frame in bytes. For 640 samples of 16 bits on one channel it is 640 * 2 = 1280
// in mono and 2560 in stereo.
int frame_bytes(const IMPAudioIOAttr &a)
{
    return a.numPerFrm * (a.bitwidth / 8) * a.chnCnt * (a.soundmode == AUDIO_SOUND_MODE_STEREO ? 2 : 1);
}

// Playing time of a number of bytes, rounded down to a microsecond. At 16000 Hz mono with 640
// samples a frame, per_second is 16000 * 1280 / 640 = 32000, so 1280 bytes last 40000 us. The
// attributes must have passed attr_valid, since zeroed ones would divide by zero.
micros bytes_duration(const IMPAudioIOAttr &a, int64_t bytes)
{
    // The product needs 64 bits: 96000 Hz with a stereo frame of 96000 samples gives 96000 *
    // 384000, far beyond an int.
    int64_t per_second = static_cast<int64_t>(a.samplerate) * frame_bytes(a) / a.numPerFrm;
    return micros(bytes * 1000000 / per_second);
}

// Rounded down: 1024 samples at 44100 Hz give 23219 us. With valid attributes the result is at
// least 10 us (one sample at 96000 Hz), so callers may divide by it.
micros frame_period(const IMPAudioIOAttr &a)
{
    return micros(static_cast<int64_t>(a.numPerFrm) * 1000000 / a.samplerate);
}

// Checks in order and puts the first complaint in why, which stays untouched on success. The
// limits carry the arithmetic elsewhere: a listed rate and a positive numPerFrm keep the divisors
// above zero, a frame lasts at most one second, and frmNum of 2 or more means that a full frame
// fits into an empty speaker.
bool attr_valid(const IMPAudioIOAttr *a, std::string &why)
{
    static const int rates[] = {8000, 16000, 24000, 32000, 44100, 48000, 96000};
    if (!a)
        why = "no attributes";
    else if (std::find(std::begin(rates), std::end(rates), a->samplerate) == std::end(rates))
        why = strf("sample rate %d", a->samplerate);
    else if (a->bitwidth != AUDIO_BIT_WIDTH_16)
        why = strf("bit width %d (16 only)", a->bitwidth);
    else if (a->soundmode != AUDIO_SOUND_MODE_MONO && a->soundmode != AUDIO_SOUND_MODE_STEREO)
        why = strf("sound mode %d", a->soundmode);
    else if (a->frmNum < 2 || a->frmNum > kMaxFrames)
        why = strf("frame count %d (2 to %d)", a->frmNum, kMaxFrames);
    else if (a->numPerFrm <= 0 || a->numPerFrm > a->samplerate)
        why = strf("samples a frame %d", a->numPerFrm);
    else if (a->chnCnt != 1)
        why = strf("channel count %d (1 only)", a->chnCnt);
    else
        return true;
    return false;
}

// Runs an audio call on a valid device and channel (chn -1: a device call).
template <class Device, class Body>
int audio_call(const char *name, Device audio_state::*devices, int dev, int chn, const std::string &args,
               Body &&body)
{
    return run_call(name, dev, args, [&] {
        audio_state &a = audio();
        // A unique_lock rather than a lock_guard, because a body that waits has to hand it to a
        // condition variable.
        std::unique_lock<std::mutex> held(a.lock);
        // Tested before the array is indexed. Channel -1 passes here even when the caller of a
        // channel call supplied it, so bodies of channel calls have to reject a negative channel
        // themselves.
        if (dev < 0 || dev >= IMP_AUDIO_MAX_DEV || chn < -1 || chn >= IMP_AUDIO_MAX_CHN) {
            host_log("%s(%s): no such device or channel", name, args.c_str());
            return -1;
        }
        // The template type is deduced as the whole array member, ao or ai, and dev picks the
        // element.
        return body((a.*devices)[dev], held);
    });
}

// audio_call fixed to the speakers. The body gets the device and the held lock and returns the
// call's result.
template <class Body>
int ao_call(const char *name, int dev, int chn, const std::string &args, Body &&body)
{
    return audio_call(name, &audio_state::ao, dev, chn, args, body);
}

template <class Body>
int ai_call(const char *name, int dev, int chn, const std::string &args, Body &&body)
{
    return audio_call(name, &audio_state::ai, dev, chn, args, body);
}

// Looks only at the device's state. The sign of the channel number remains for the caller to test.
template <class Device>
bool chn_ready(const Device &d, const char *name, int dev)
{
    if (d.enabled && d.chn_enabled)
        return true;
    host_log("%s(%d): device or channel not enabled", name, dev);
    return false;
}

// Volume and gain of a speaker or a microphone channel: the same calls for
// both devices.
struct level_kind {
    const char *key;  // in the call's arguments
    const char *noun; // in its complaint
    int min, max;
};
constexpr level_kind kVolume = {"vol", "volume", kMinVolume, kMaxVolume};
constexpr level_kind kGain = {"gain", "gain", kMinGain, kMaxGain};

// The two member pointers choose the device array and the field, so one body serves volume and
// gain of both directions. The device must be enabled, but its channel need not be. A rejected
// value leaves the old level in place. The level is merely stored: IMP_AO_SendFrame keeps its
// samples unscaled.
template <class Devices, class Device>
int set_level(const char *name, Devices audio_state::*devices, int Device::*field, const level_kind &k, int dev,
              int chn, int value)
{
    return audio_call(name, devices, dev, chn, strf("dev=%d chn=%d %s=%d", dev, chn, k.key, value),
                      [&](Device &d, std::unique_lock<std::mutex> &) {
                          if (!d.enabled || chn < 0 || value < k.min || value > k.max) {
                              host_log("%s(%d, %d, %d): device not enabled or %s not from %d to %d", name, dev, chn,
                                       value, k.noun, k.min, k.max);
                              return -1;
                          }
                          d.*field = value;
                          return 0;
                      });
}

// Fails without a log line when the device is off or value is null, and then writes nothing.
template <class Devices, class Device>
int get_level(const char *name, Devices audio_state::*devices, int Device::*field, int dev, int chn, int *value)
{
    return audio_call(name, devices, dev, chn, strf("dev=%d chn=%d", dev, chn),
                      [&](Device &d, std::unique_lock<std::mutex> &) {
                          if (!d.enabled || !value || chn < 0)
                              return -1;
                          *value = d.*field;
                          return 0;
                      });
}

// Frames of the microphone that are complete by now.
int64_t frames_done(const ai_device &d)
{
    // Dividing two durations yields a whole count, rounded down. With a period of 40 ms, 130 ms
    // after start gives 3: frames 0, 1 and 2 are complete. The attributes must be valid, or the
    // period is zero.
    return (steady::now() - d.start) / frame_period(d.attr);
}

// Skips frames the caller was too slow for.
void drop_stale(ai_device &d)
{
    // A depth of 0 counts as 1, since otherwise each frame would be stale the moment it was
    // complete.
    int64_t depth = std::max(1, d.param.usrFrmDepth);
    // With depth 2, next 3 and 10 frames done, next becomes 8, which leaves frames 8 and 9.
    // Shortly after the start the difference is negative, and the max keeps next from moving
    // backwards.
    d.next = std::max(d.next, frames_done(d) - depth);
}

// Waits until a microphone frame is there or deadline passes.
bool wait_frame(ai_device &d, std::unique_lock<std::mutex> &held, steady::time_point deadline)
{
    // Everything is worked out afresh on each turn, because the lock was free during the wait:
    // another caller may have taken the frame, or the channel may have been stopped and started
    // with a new start time.
    for (;;) {
        // Must come before the frame arithmetic: audio_reset zeroes the attributes, and a waiter
        // it wakes would otherwise divide by a zero period.
        if (!d.enabled || !d.chn_enabled)
            return false;
        drop_stale(d);
        // Tested before the deadline, so a deadline that is already reached still yields a frame
        // that is there. A call that does not wait relies on this.
        if (frames_done(d) > d.next)
            return true;
        if (steady::now() >= deadline)
            return false;
        // Nobody signals a finished frame, so the wait itself has to end when frame next is due.
        // Notifications come only from a disable or a reset.
        auto ready_at = d.start + frame_period(d.attr) * (d.next + 1);
        d.frames.wait_until(held, std::min(ready_at, deadline));
    }
}

} // namespace
} // namespace imp_host

namespace imp_host {

// Puts each device back to its initial settings field by field. The structs are not replaced,
// since threads may be waiting on their condition variables. The flags are cleared under the lock
// before the notify, so a woken waiter finds its device disabled and fails.
void audio_reset()
{
    audio_state &a = audio();
    std::lock_guard<std::mutex> held(a.lock);
    for (ao_device &d : a.ao) {
        d.attr_set = d.enabled = d.chn_enabled = false;
        d.attr = IMPAudioIOAttr{};
        d.vol = d.gain = 0;
        d.play_until = steady::now();
        if (d.keep)
            std::fclose(d.keep);
        d.keep = nullptr;
        d.room.notify_all();
    }
    for (ai_device &d : a.ai) {
        d.attr_set = d.enabled = d.chn_enabled = d.aec = false;
        d.attr = IMPAudioIOAttr{};
        d.param = IMPAudioIChnParam{kDefaultFrameDepth, 0};
        d.vol = d.gain = 0;
        d.next = 0;
        // Frees the frames the caller has not released; their virAddr is invalid from here on, and
        // releasing them fails.
        d.handed.clear();
        d.frames.notify_all();
    }
}

} // namespace imp_host

using namespace imp_host;

extern "C" {

// First step of the speaker's order of calls: attributes, IMP_AO_Enable, IMP_AO_EnableChn, then
// frames. Attributes are refused while the device is enabled, because the queue's capacity and the
// frame size derive from them. On failure the earlier attributes stay in force.
int IMP_AO_SetPubAttr(int audioDevId, IMPAudioIOAttr *attr)
{
    std::string args = attr ? strf("dev=%d samplerate=%d bitwidth=%d soundmode=%d frmNum=%d numPerFrm=%d chnCnt=%d",
                                    audioDevId, attr->samplerate, attr->bitwidth, attr->soundmode, attr->frmNum,
                                    attr->numPerFrm, attr->chnCnt)
                             : strf("dev=%d attr=null", audioDevId);
    return ao_call("IMP_AO_SetPubAttr", audioDevId, -1, args, [&](ao_device &d, std::unique_lock<std::mutex> &) {
        std::string why;
        if (d.enabled || !attr_valid(attr, why)) {
            host_log("IMP_AO_SetPubAttr(%d): device enabled or bad %s", audioDevId, why.c_str());
            return -1;
        }
        d.attr = *attr;
        d.attr_set = true;
        return 0;
    });
}

int IMP_AO_GetPubAttr(int audioDevId, IMPAudioIOAttr *attr)
{
    return ao_call("IMP_AO_GetPubAttr", audioDevId, -1, strf("dev=%d", audioDevId),
                   [&](ao_device &d, std::unique_lock<std::mutex> &) {
                       if (!attr || !d.attr_set)
                           return -1;
                       *attr = d.attr;
                       return 0;
                   });
}

// The attributes survive a disable, so a device can be enabled again without setting them anew.
int IMP_AO_Enable(int audioDevId)
{
    return ao_call("IMP_AO_Enable", audioDevId, -1, strf("dev=%d", audioDevId),
                   [&](ao_device &d, std::unique_lock<std::mutex> &) {
                       if (!d.attr_set) {
                           host_log("IMP_AO_Enable(%d): attributes not set", audioDevId);
                           return -1;
                       }
                       // Repeating the call succeeds and touches neither the queue nor the file
                       // that is already open.
                       if (d.enabled)
                           return 0;
                       d.enabled = true;
                       d.play_until = steady::now();
                       std::string keep = config().speaker_path;
                       // Opened for appending, so a later enable continues behind what was kept
                       // before. A file that cannot be opened is only logged: the speaker works on
                       // without keeping anything.
                       if (!keep.empty() && !(d.keep = std::fopen(keep.c_str(), "ab")))
                           host_log("TAMZU_PLATFORM_SPEAKER: cannot open %s", keep.c_str());
                       return 0;
                   });
}

// The channel has to be disabled first.
int IMP_AO_Disable(int audioDevId)
{
    return ao_call("IMP_AO_Disable", audioDevId, -1, strf("dev=%d", audioDevId),
                   [&](ao_device &d, std::unique_lock<std::mutex> &) {
                       if (!d.enabled || d.chn_enabled) {
                           host_log("IMP_AO_Disable(%d): not enabled, or its channel still is", audioDevId);
                           return -1;
                       }
                       d.enabled = false;
                       if (d.keep)
                           std::fclose(d.keep);
                       // Cleared so that audio_reset does not close the same file a second time.
                       d.keep = nullptr;
                       return 0;
                   });
}

// Enabling an enabled channel succeeds and leaves its queue alone.
int IMP_AO_EnableChn(int audioDevId, int aoChn)
{
    return ao_call("IMP_AO_EnableChn", audioDevId, aoChn, strf("dev=%d chn=%d", audioDevId, aoChn),
                   [&](ao_device &d, std::unique_lock<std::mutex> &) {
                       if (!d.enabled || aoChn < 0) {
                           host_log("IMP_AO_EnableChn(%d, %d): device not enabled", audioDevId, aoChn);
                           return -1;
                       }
                       d.chn_enabled = true;
                       return 0;
                   });
}

// Drops what is queued. A send blocked for room wakes up and fails, while a blocked flush wakes up
// and succeeds.
int IMP_AO_DisableChn(int audioDevId, int aoChn)
{
    return ao_call("IMP_AO_DisableChn", audioDevId, aoChn, strf("dev=%d chn=%d", audioDevId, aoChn),
                   [&](ao_device &d, std::unique_lock<std::mutex> &) {
                       if (!d.chn_enabled || aoChn < 0) {
                           host_log("IMP_AO_DisableChn(%d, %d): channel not enabled", audioDevId, aoChn);
                           return -1;
                       }
                       d.chn_enabled = false;
                       d.play_until = steady::now();
                       d.room.notify_all();
                       return 0;
                   });
}

int IMP_AO_SetVol(int audioDevId, int aoChn, int aoVol)
{
    return set_level("IMP_AO_SetVol", &audio_state::ao, &ao_device::vol, kVolume, audioDevId, aoChn, aoVol);
}

int IMP_AO_GetVol(int audioDevId, int aoChn, int *aoVol)
{
    return get_level("IMP_AO_GetVol", &audio_state::ao, &ao_device::vol, audioDevId, aoChn, aoVol);
}

int IMP_AO_SetGain(int audioDevId, int aoChn, int aoGain)
{
    return set_level("IMP_AO_SetGain", &audio_state::ao, &ao_device::gain, kGain, audioDevId, aoChn, aoGain);
}

int IMP_AO_GetGain(int audioDevId, int aoChn, int *aoGain)
{
    return get_level("IMP_AO_GetGain", &audio_state::ao, &ao_device::gain, audioDevId, aoChn, aoGain);
}

// Accepts a frame by moving play_until forward by its duration, after waiting for room if need be.
// The caller's samples are read only once there is room, so they must stay in place until the call
// returns.
int IMP_AO_SendFrame(int audioDevId, int aoChn, IMPAudioFrame *data, int block)
{
    std::string args = strf("dev=%d chn=%d len=%d block=%d", audioDevId, aoChn, data ? data->len : -1, block);
    return ao_call("IMP_AO_SendFrame", audioDevId, aoChn, args, [&](ao_device &d, std::unique_lock<std::mutex> &held) {
        if (!chn_ready(d, "IMP_AO_SendFrame", audioDevId) || aoChn < 0 || !data)
            return -1;
        // A frame may be shorter than a full one, such as the tail of a sound, and then takes up
        // only its own duration.
        if (data->len < 0 || data->len > frame_bytes(d.attr) || (data->len > 0 && data->virAddr == 0)) {
            host_log("IMP_AO_SendFrame(%d, %d): %d bytes (at most %d a frame) or no data", audioDevId, aoChn,
                     data->len, frame_bytes(d.attr));
            return -1;
        }
        // An empty frame succeeds at once, even when the speaker is full.
        if (data->len == 0)
            return 0;
        // Capacity is measured in time, not in frames: 20 frames of 40 ms hold 800 ms, however
        // many short frames that takes.
        const micros capacity = frame_period(d.attr) * d.attr.frmNum;
        const micros length = bytes_duration(d.attr, data->len);
        for (;;) {
            auto now = steady::now();
            // When the speaker has run dry, play_until lies in the past and the new sound starts
            // now.
            auto queued_end = std::max(now, d.play_until);
            // With a capacity of 800 ms and 780 ms queued, a frame of 40 ms would reach 820 ms. It
            // has to wait until queued_end + 40 - 800, which is 20 ms from now.
            if (queued_end + length <= now + capacity)
                break;
            if (block != IMP_AUDIO_BLOCK)
                return -1;
            d.room.wait_until(held, queued_end + length - capacity);
            // The lock was free during the wait, so the channel may be gone. If it is not, the
            // loop measures again, since another sender may have used the room or a clear may have
            // made more.
            if (!d.enabled || !d.chn_enabled)
                return -1;
        }
        d.play_until = std::max(steady::now(), d.play_until) + length;
        // The samples go to the file when they are accepted, not when they would be heard. The
        // file is thus plain PCM without the pauses between sends, and a later clear takes nothing
        // out of it. The flush after each frame lets another reader see it at once.
        if (d.keep) {
            std::fwrite(reinterpret_cast<const void *>(data->virAddr), 1, static_cast<size_t>(data->len), d.keep);
            std::fflush(d.keep);
        }
        return 0;
    });
}

// Turns the remaining playing time back into a number of frames, so several short frames may count
// as one.
int IMP_AO_QueryChnStat(int audioDevId, int aoChn, IMPAudioOChnState *status)
{
    return ao_call("IMP_AO_QueryChnStat", audioDevId, aoChn, strf("dev=%d chn=%d", audioDevId, aoChn),
                   [&](ao_device &d, std::unique_lock<std::mutex> &) {
                       if (!chn_ready(d, "IMP_AO_QueryChnStat", audioDevId) || !status || aoChn < 0)
                           return -1;
                       auto queued = std::max(micros(0), std::chrono::duration_cast<micros>(d.play_until - steady::now()));
                       micros period = frame_period(d.attr);
                       // Rounds up, so a partly played frame is still busy. With a period of 40000
                       // us, 50000 us queued give (50000 + 39999) / 40000 = 2, and an empty queue
                       // gives 0.
                       int busy = static_cast<int>((queued + period - micros(1)) / period);
                       status->chnTotalNum = d.attr.frmNum;
                       // The limit keeps the free count from going negative.
                       status->chnBusyNum = std::min(busy, d.attr.frmNum);
                       status->chnFreeNum = d.attr.frmNum - status->chnBusyNum;
                       return 0;
                   });
}

int IMP_AO_FlushChnBuf(int audioDevId, int aoChn)
{
    return ao_call("IMP_AO_FlushChnBuf", audioDevId, aoChn, strf("dev=%d chn=%d", audioDevId, aoChn),
                   [&](ao_device &d, std::unique_lock<std::mutex> &held) {
                       if (!chn_ready(d, "IMP_AO_FlushChnBuf", audioDevId) || aoChn < 0)
                           return -1;
                       // What is queued now; frames sent meanwhile are not waited
                       // for, and a clear or a disable ends the wait.
                       const auto until = d.play_until;
                       // The smaller of the two times covers both cases: later sends raise
                       // play_until but not until, and a clear pulls play_until back to now. The
                       // loop also absorbs wake-ups that come too early.
                       while (d.enabled && d.chn_enabled && std::min(until, d.play_until) > steady::now())
                           d.room.wait_until(held, std::min(until, d.play_until));
                       return 0;
                   });
}

int IMP_AO_ClearChnBuf(int audioDevId, int aoChn)
{
    return ao_call("IMP_AO_ClearChnBuf", audioDevId, aoChn, strf("dev=%d chn=%d", audioDevId, aoChn),
                   [&](ao_device &d, std::unique_lock<std::mutex> &) {
                       if (!chn_ready(d, "IMP_AO_ClearChnBuf", audioDevId) || aoChn < 0)
                           return -1;
                       // The queue is only a time, so this empties it. The notify then lets
                       // blocked senders use the room and ends a running flush.
                       d.play_until = steady::now();
                       d.room.notify_all();
                       return 0;
                   });
}

// Same rules as for the speaker: only on a disabled device, and a refused block changes nothing.
// Frame size and period of the microphone derive from these values.
int IMP_AI_SetPubAttr(int audioDevId, IMPAudioIOAttr *attr)
{
    std::string args = attr ? strf("dev=%d samplerate=%d bitwidth=%d soundmode=%d frmNum=%d numPerFrm=%d chnCnt=%d",
                                    audioDevId, attr->samplerate, attr->bitwidth, attr->soundmode, attr->frmNum,
                                    attr->numPerFrm, attr->chnCnt)
                             : strf("dev=%d attr=null", audioDevId);
    return ai_call("IMP_AI_SetPubAttr", audioDevId, -1, args, [&](ai_device &d, std::unique_lock<std::mutex> &) {
        std::string why;
        if (d.enabled || !attr_valid(attr, why)) {
            host_log("IMP_AI_SetPubAttr(%d): device enabled or bad %s", audioDevId, why.c_str());
            return -1;
        }
        d.attr = *attr;
        d.attr_set = true;
        return 0;
    });
}

int IMP_AI_GetPubAttr(int audioDevId, IMPAudioIOAttr *attr)
{
    return ai_call("IMP_AI_GetPubAttr", audioDevId, -1, strf("dev=%d", audioDevId),
                   [&](ai_device &d, std::unique_lock<std::mutex> &) {
                       if (!attr || !d.attr_set)
                           return -1;
                       *attr = d.attr;
                       return 0;
                   });
}

// Starts no frames yet; their clock begins in IMP_AI_EnableChn. Repeating the call is harmless.
int IMP_AI_Enable(int audioDevId)
{
    return ai_call("IMP_AI_Enable", audioDevId, -1, strf("dev=%d", audioDevId),
                   [&](ai_device &d, std::unique_lock<std::mutex> &) {
                       if (!d.attr_set) {
                           host_log("IMP_AI_Enable(%d): attributes not set", audioDevId);
                           return -1;
                       }
                       d.enabled = true;
                       return 0;
                   });
}

// As with the speaker, the channel has to be disabled first.
int IMP_AI_Disable(int audioDevId)
{
    return ai_call("IMP_AI_Disable", audioDevId, -1, strf("dev=%d", audioDevId),
                   [&](ai_device &d, std::unique_lock<std::mutex> &) {
                       if (!d.enabled || d.chn_enabled) {
                           host_log("IMP_AI_Disable(%d): not enabled, or its channel still is", audioDevId);
                           return -1;
                       }
                       d.enabled = false;
                       d.frames.notify_all();
                       return 0;
                   });
}

int IMP_AI_EnableChn(int audioDevId, int aiChn)
{
    return ai_call("IMP_AI_EnableChn", audioDevId, aiChn, strf("dev=%d chn=%d", audioDevId, aiChn),
                   [&](ai_device &d, std::unique_lock<std::mutex> &) {
                       if (!d.enabled || aiChn < 0) {
                           host_log("IMP_AI_EnableChn(%d, %d): device not enabled", audioDevId, aiChn);
                           return -1;
                       }
                       // Only a real start sets the clock and the numbering back. Restarting on a
                       // repeated call would make seq begin again at 0 in the middle of a running
                       // stream.
                       if (!d.chn_enabled) {
                           d.chn_enabled = true;
                           d.start = steady::now();
                           d.next = 0;
                       }
                       return 0;
                   });
}

// Ends echo cancelling along with the channel and makes a waiting poll or get fail. Frames already
// handed out stay valid and can still be released.
int IMP_AI_DisableChn(int audioDevId, int aiChn)
{
    return ai_call("IMP_AI_DisableChn", audioDevId, aiChn, strf("dev=%d chn=%d", audioDevId, aiChn),
                   [&](ai_device &d, std::unique_lock<std::mutex> &) {
                       if (!d.chn_enabled || aiChn < 0) {
                           host_log("IMP_AI_DisableChn(%d, %d): channel not enabled", audioDevId, aiChn);
                           return -1;
                       }
                       d.chn_enabled = false;
                       d.aec = false;
                       d.frames.notify_all();
                       return 0;
                   });
}

// Needs no enabled device or channel. The new depth counts from the next time stale frames are
// dropped, and it lasts across a disable until audio_reset restores the default.
int IMP_AI_SetChnParam(int audioDevId, int aiChn, IMPAudioIChnParam *chnParam)
{
    std::string args = strf("dev=%d chn=%d usrFrmDepth=%d", audioDevId, aiChn, chnParam ? chnParam->usrFrmDepth : -1);
    return ai_call("IMP_AI_SetChnParam", audioDevId, aiChn, args, [&](ai_device &d, std::unique_lock<std::mutex> &) {
        if (!chnParam || aiChn < 0 || chnParam->usrFrmDepth < 0 || chnParam->usrFrmDepth > kMaxFrames) {
            host_log("IMP_AI_SetChnParam(%d, %d): frame depth not from 0 to %d", audioDevId, aiChn, kMaxFrames);
            return -1;
        }
        d.param = *chnParam;
        return 0;
    });
}

int IMP_AI_GetChnParam(int audioDevId, int aiChn, IMPAudioIChnParam *chnParam)
{
    return ai_call("IMP_AI_GetChnParam", audioDevId, aiChn, strf("dev=%d chn=%d", audioDevId, aiChn),
                   [&](ai_device &d, std::unique_lock<std::mutex> &) {
                       if (!chnParam || aiChn < 0)
                           return -1;
                       *chnParam = d.param;
                       return 0;
                   });
}

int IMP_AI_SetVol(int audioDevId, int aiChn, int aiVol)
{
    return set_level("IMP_AI_SetVol", &audio_state::ai, &ai_device::vol, kVolume, audioDevId, aiChn, aiVol);
}

int IMP_AI_GetVol(int audioDevId, int aiChn, int *aiVol)
{
    return get_level("IMP_AI_GetVol", &audio_state::ai, &ai_device::vol, audioDevId, aiChn, aiVol);
}

int IMP_AI_SetGain(int audioDevId, int aiChn, int aiGain)
{
    return set_level("IMP_AI_SetGain", &audio_state::ai, &ai_device::gain, kGain, audioDevId, aiChn, aiGain);
}

int IMP_AI_GetGain(int audioDevId, int aiChn, int *aiGain)
{
    return get_level("IMP_AI_GetGain", &audio_state::ai, &ai_device::gain, audioDevId, aiChn, aiGain);
}

// Takes no frame: next moves only when stale frames are skipped. A timeout of 0 just checks
// whether a frame is there. A caller that waits too long afterwards may get a later frame than the
// one that ended the poll.
int IMP_AI_PollingFrame(int audioDevId, int aiChn, unsigned int timeoutMs)
{
    return ai_call("IMP_AI_PollingFrame", audioDevId, aiChn,
                   strf("dev=%d chn=%d timeout=%u", audioDevId, aiChn, timeoutMs),
                   [&](ai_device &d, std::unique_lock<std::mutex> &held) {
                       if (!chn_ready(d, "IMP_AI_PollingFrame", audioDevId) || aiChn < 0)
                           return -1;
                       return wait_frame(d, held, steady::now() + std::chrono::milliseconds(timeoutMs)) ? 0 : -1;
                   });
}

// Hands out the oldest frame still kept, in a buffer of its own that the device owns until the
// release.
int IMP_AI_GetFrame(int audioDevId, int aiChn, IMPAudioFrame *frm, int block)
{
    return ai_call("IMP_AI_GetFrame", audioDevId, aiChn, strf("dev=%d chn=%d block=%d", audioDevId, aiChn, block),
                   [&](ai_device &d, std::unique_lock<std::mutex> &held) {
                       if (!chn_ready(d, "IMP_AI_GetFrame", audioDevId) || aiChn < 0 || !frm)
                           return -1;
                       // The next frame is due within one period, so two periods leave a margin:
                       // 80 ms for frames of 40 ms. Without blocking the deadline is now, which
                       // passes only a frame already complete.
                       auto deadline = steady::now() + (block == IMP_AUDIO_BLOCK ? 2 * frame_period(d.attr) : micros(0));
                       if (!wait_frame(d, held, deadline))
                           return -1;
                       // Zero bytes are silence in signed 16-bit PCM, the one width attr_valid
                       // allows.
                       auto samples = std::make_unique<std::vector<uint8_t>>(static_cast<size_t>(frame_bytes(d.attr)), 0);
                       *frm = IMPAudioFrame{};
                       frm->bitwidth = d.attr.bitwidth;
                       frm->soundmode = d.attr.soundmode;
                       frm->virAddr = reinterpret_cast<uintptr_t>(samples->data());
                       frm->phyAddr = frm->virAddr;
                       // Must be computed before next is raised below. The time stamp marks the
                       // end of the frame: frame 0 of 40 ms carries start + 40 ms.
                       auto done_at = d.start + frame_period(d.attr) * (d.next + 1);
                       frm->timeStamp = std::chrono::duration_cast<micros>(done_at.time_since_epoch()).count();
                       // The number counts skipped frames too, so a gap in seq shows the caller
                       // that frames were lost.
                       frm->seq = static_cast<int>(d.next++);
                       frm->len = frame_bytes(d.attr);
                       // Moving the pointer leaves the vector where it is, so virAddr stays
                       // correct.
                       d.handed[frm->virAddr] = std::move(samples);
                       return 0;
                   });
}

// Finds the buffer by virAddr alone, so a copy of the record serves as well. Releasing a frame
// twice fails, as does a frame of another device.
int IMP_AI_ReleaseFrame(int audioDevId, int aiChn, IMPAudioFrame *frm)
{
    return ai_call("IMP_AI_ReleaseFrame", audioDevId, aiChn, strf("dev=%d chn=%d", audioDevId, aiChn),
                   [&](ai_device &d, std::unique_lock<std::mutex> &) {
                       if (!frm || aiChn < 0 || d.handed.erase(frm->virAddr) == 0) {
                           host_log("IMP_AI_ReleaseFrame(%d, %d): not a frame of this channel", audioDevId, aiChn);
                           return -1;
                       }
                       return 0;
                   });
}

// The microphone channel must be running, but the speaker only has to be in range and need not be
// enabled. The call sets a flag; the frames handed out are silence either way.
int IMP_AI_EnableAec(int aiDevId, int aiChn, int aoDevId, int aoChn)
{
    return ai_call("IMP_AI_EnableAec", aiDevId, aiChn,
                   strf("dev=%d chn=%d aoDev=%d aoChn=%d", aiDevId, aiChn, aoDevId, aoChn),
                   [&](ai_device &d, std::unique_lock<std::mutex> &) {
                       if (!chn_ready(d, "IMP_AI_EnableAec", aiDevId) || aiChn < 0 || aoDevId < 0 ||
                           aoDevId >= IMP_AUDIO_MAX_DEV || aoChn < 0 || aoChn >= IMP_AUDIO_MAX_CHN) {
                           host_log("IMP_AI_EnableAec: bad speaker %d/%d", aoDevId, aoChn);
                           return -1;
                       }
                       d.aec = true;
                       return 0;
                   });
}

// Succeeds also when echo cancelling is off or the channel is disabled.
int IMP_AI_DisableAec(int aiDevId, int aiChn)
{
    return ai_call("IMP_AI_DisableAec", aiDevId, aiChn, strf("dev=%d chn=%d", aiDevId, aiChn),
                   [&](ai_device &d, std::unique_lock<std::mutex> &) {
                       if (aiChn < 0)
                           return -1;
                       d.aec = false;
                       return 0;
                   });
}

} // extern "C"
