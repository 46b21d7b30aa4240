/*
 * The stand-in's one process-wide state: frame-source channels, encoder
 * groups and channels, IVS groups and channels, bindings and the ISP.
 * One mutex guards all of it; workers render and encode outside it, and
 * every wait on a condition variable releases it, so no call blocks while
 * holding what another call needs.
 */
#ifndef TAMZU_PLATFORM_PLATFORM_STATE_H
#define TAMZU_PLATFORM_PLATFORM_STATE_H

#include "platform/imp.h"
#include "platform/stream_ring.h"
#include "platform/video_codec.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace imp_host {

using frame_ptr = std::shared_ptr<const frame>;
using steady = std::chrono::steady_clock;

constexpr int kMaxFrameDepth = 16;
constexpr int kMaxPictureSize = 4096;  // widest or highest picture of a channel
constexpr int kMaxFrameRate = 120;
constexpr int kGetWaitMs = 10000;      // longest wait of a blocking Get
constexpr int kIvsMaxWaitMs = 10000;   // IMP_IVS_PollingResult with a negative time-out
constexpr size_t kMaxIvsResults = 4;   // results kept per IVS channel
constexpr int64_t kIvsResultDelayUs = 150000; // from a picture's time stamp to its result

// A frame handed out by GetFrame: its own copy of the picture's bytes, so
// that the release can scribble over them.
struct handed_frame {
    std::unique_ptr<IMPFrameInfo> info;
    std::vector<uint8_t> bytes;
};

constexpr uint8_t kFrameScribble = 0xEE; // what a released frame's bytes become

struct fs_channel {
    bool created = false;
    bool enabled = false;
    IMPFSChnAttr attr{};
    int source = -1;          // extension channel: the channel set by SetSource, -1 none
    int64_t next_due_us = 0;  // extension channel: when its next picture is due
    int depth = 0;
    std::deque<frame_ptr> kept; // for GetFrame
    std::map<IMPFrameInfo *, handed_frame> handed;
    std::vector<std::vector<uint8_t>> spare; // released, scribbled, reused
    uint32_t seq = 0;
    uint64_t worker_gen = 0; // a worker runs while this matches its own
    std::thread worker;
    std::condition_variable wake;   // the worker's tick
    std::condition_variable frames; // GetFrame waiters
};

struct enc_channel {
    int chn = -1;
    IMPEncoderChnAttr attr{};
    int group = -1;
    bool receiving = false;
    bool destroyed = false;
    frame_ptr pending;      // next picture to encode
    bool force_idr = true;
    uint64_t flush_gen = 0;
    uint32_t last_bytes = 0; // size of the last picture made, to drop early when full
    int64_t dropped = 0;
    bool warned_size = false;
    bool warned_fit = false;
    int event_fd = -1;
    std::unique_ptr<video_codec> codec;
    std::unique_ptr<stream_ring> ring;
    std::condition_variable work;    // the encoder thread
    std::condition_variable streams; // pollers and getters
    std::thread worker;
};

struct ivs_channel {
    int chn = -1;
    IMPIVSInterface *inf = nullptr;
    int group = -1;
    bool receiving = false;
    bool destroyed = false;
    frame_ptr pending;
    std::deque<std::unique_ptr<uint8_t[]>> results;
    std::map<void *, std::unique_ptr<uint8_t[]>> handed;
    std::mutex algo; // one algorithm call at a time; taken without the state lock
    std::condition_variable work;
    std::condition_variable ready;
    std::thread worker;
};

struct binding {
    IMPCell src;
    IMPCell dst;
};

struct platform_state {
    std::mutex lock;
    bool system_up = false;
    bool isp_open = false;
    bool sensor_added = false;
    bool sensor_enabled = false;
    bool tuning = false;
    IMPSensorInfo sensor{};
    fs_channel fs[IMP_FS_MAX_CHN];
    bool enc_group[IMP_ENC_MAX_GROUP] = {};
    std::shared_ptr<enc_channel> enc[IMP_ENC_MAX_CHN];
    bool ivs_group[IMP_IVS_MAX_GROUP] = {};
    std::shared_ptr<ivs_channel> ivs[IMP_IVS_MAX_CHN];
    std::vector<binding> binds;
};

// Never destroyed: workers may still run while the process exits.
platform_state &state();

// Calls below expect the state lock to be held by the caller.
bool fs_wants_pictures(platform_state &s, int chn);
void fs_deliver(platform_state &s, int chn, const frame_ptr &pic);
void enc_offer(platform_state &s, enc_channel &ch, const frame_ptr &pic);
void ivs_offer(platform_state &s, ivs_channel &ch, const frame_ptr &pic);

// Stops every worker and forgets every channel, group and binding; takes
// the lock itself (the caller must not hold it).
void teardown_all();
// Closes the speaker and the microphone and forgets their settings.
void audio_reset();
// Joins workers that teardown or a destroy call took out of the state.
void join_all(std::vector<std::thread> &workers);

} // namespace imp_host

#endif
