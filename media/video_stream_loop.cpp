// Encoder stream loops: each keeps its encoder channel receiving only while
// a consumer wants its stream and hands every stream to the SIP-client and
// RTSP hand-offs. Encoder channel 0 is owned by one loop at a time.
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "common/log.h"
#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/handoff_util.h"
#include "media/rtsp_feed.h"
#include "media/rtsp_handoff.h"
#include "media/video_channels.h"

#define LOOP_POLL_TIMEOUT_MS 1000
#define LOOP_POLL_RETRY_US 1000
// Pause between two looks for a consumer: a new client can wait about 0.15 s for an H.264 loop to
// notice it, and about 1 s for the 265 loop.
#define H264_IDLE_US 150000
#define H265_IDLE_US 1000000
// Pause before a loop tries again after its channel refused to start.
#define LOOP_START_RETRY_US 1000000

// In the name of the loop (func), not of the helper that logs.
#define LOOP_LOG(func, fmt, ...)                                                                              \
    imp_log_write(IMP_LOG_LEVEL_ERROR, imp_log_options, IMP_LOG_OUT_STDOUT, "Sample-Common", "_video_swap_linphone", \
                  __LINE__, func, fmt, __VA_ARGS__)
#define H265_LOOP "get_265_video_stream_loop"

// ---- RTSP client feed start ----

static std::mutex feed_lock;

// As used here, state 2 is a request, 1 a feed that has been started and 0 none. The device is
// copied once, so that both range tests see the same value.
static bool feed_requested(void)
{
    uint8_t device = Global_usr_data.rtsp_feed_device;
    return Global_usr_data.rtsp_feed_state == 2 && device >= 2 && device <= 5;
}

// Only one of the two H.264 loops turns a requested feed into a running one.
static void feed_trigger(const char* who)
{
    // Tested first without the lock, since this runs after each stream sent; tested again under
    // it, because the other loop may have taken the request in between.
    if (!feed_requested())
        return;
    std::lock_guard<std::mutex> guard(feed_lock);
    if (!feed_requested())
        return;
    // Set before the thread starts, so that the next caller finds no request left and does not
    // start a second feed.
    Global_usr_data.rtsp_feed_state = 1;
    if (media_thread_start(get_rtsp_feed_video_stream_loop, &g_video_swap_ctx) != 0) {
        log_talk(LOG_RED, who, __LINE__, "pthread_create get_rtsp_feed_video_stream_loop err!");
        // No feed runs: the own stream must not stay withheld.
        Global_usr_data.rtsp_feed_state = 0;
    }
}

// ---- Owner of encoder channel 0 (sub stream and the 265 route) ----

enum chn0_user { CHN0_NONE, CHN0_SUB, CHN0_H265 };
static std::mutex chn0_lock;
static chn0_user chn0_owner = CHN0_NONE;
// The sub loop wants channel 0 while the 265 loop holds it; the 265 loop
// gives it up before its next poll.
static std::atomic<bool> chn0_sub_waiting{false};

// Succeeds when the channel is free or already held by who. If the 265 loop holds it, the sub loop
// gets false and raises chn0_sub_waiting; the 265 loop then stops and releases, and the sub loop
// succeeds on a later pass, which lowers the flag again.
static bool chn0_claim(chn0_user who)
{
    std::lock_guard<std::mutex> guard(chn0_lock);
    if (chn0_owner != CHN0_NONE && chn0_owner != who) {
        if (who == CHN0_SUB)
            chn0_sub_waiting = true;
        return false;
    }
    chn0_owner = who;
    if (who == CHN0_SUB)
        chn0_sub_waiting = false;
    return true;
}

static void chn0_release(chn0_user who)
{
    std::lock_guard<std::mutex> guard(chn0_lock);
    // Both loops release on each pass, even when their claim was refused, so ownership of the
    // other loop must be left alone.
    if (chn0_owner == who)
        chn0_owner = CHN0_NONE;
}

// ---- The two H.264 loops ----

namespace {
struct h264_loop {
    const char* name;
    int kind;
    // Pointer to member: selects which flag of the context this loop runs on.
    int video_swap_ctx::*streaming;
    int (*rtsp_alive)(void);
    relaxed<uint8_t>* rtsp_connected;
    // Format strings: the stop notice takes the result of the last liveness test, the other two
    // the channel number.
    const char* stop_notice;
    const char* poll_text;
    const char* get_text;
    bool uses_chn0;
};
}  // namespace

// Fok: the SIP clients want this camera, not a feed.
static bool feed_ok(void)
{
    return Global_usr_data.rtsp_feed_device == 1 || Global_usr_data.rtsp_feed_state == 0;
}

// Freq: a feed has been asked for.
static bool feed_wanted(void)
{
    return Global_usr_data.rtsp_feed_state == 2 && Global_usr_data.rtsp_feed_device != 1;
}

static bool h264_start_wanted(video_swap_ctx* ctx, const h264_loop& l)
{
    // The RTSP client does not count while rtsp_h265 is set. The liveness test comes last because
    // it may close a dead peer and is not needed when the SIP side already decides.
    return (video_client_alive(ctx) && feed_ok()) || (!Global_usr_data.rtsp_h265 && l.rtsp_alive());
}

// Not the exact opposite of h264_start_wanted: with feed state 1 and device 2, the SIP clients
// cannot start a stream, but one already running for them goes on.
static bool h264_stop_wanted(video_swap_ctx* ctx, const h264_loop& l)
{
    return (!video_client_alive(ctx) || feed_wanted()) && (Global_usr_data.rtsp_h265 || !l.rtsp_alive());
}

// Streams while the stream is wanted; returns when it no longer is, or after
// a platform failure (logged), with reception stopped.
static void h264_stream(video_swap_ctx* ctx, const h264_loop& l, int chn)
{
    int& streaming = ctx->*l.streaming;
    encoder_stream stream;
    if (IMP_Encoder_StartRecvPic(chn) < 0) {
        LOOP_LOG(l.name, "h264 IMP_Encoder_StartRecvPic(%d) failed\n", chn);
        streaming = 0;
        usleep(LOOP_START_RETRY_US);
        return;
    }
    while (streaming) {
        // Checked before each poll, and a poll waits up to 1000 ms, so an idle encoder can delay
        // the stop by about that long.
        if (h264_stop_wanted(ctx, l)) {
            streaming = 0;
            // Asked again because the stop may come from rtsp_h265 with the RTSP client still
            // there; its connected flag must then stay set.
            int still = l.rtsp_alive();
            if (!still)
                *l.rtsp_connected = 0;
            printf(l.stop_notice, still);
            int ret = IMP_Encoder_StopRecvPic(chn);
            if (ret < 0)
                LOOP_LOG(l.name, "IMP_Encoder_StopRecvPic(%d) 264 error: %d\n", chn, ret);
        } else if (IMP_Encoder_PollingStream(chn, LOOP_POLL_TIMEOUT_MS) < 0) {
            // A timeout does not end the stream; the next turn repeats the stop test and polls
            // again.
            LOOP_LOG(l.name, l.poll_text, chn);
            usleep(LOOP_POLL_RETRY_US);
        } else if (IMP_Encoder_GetStream(chn, &stream, true) < 0) {
            // Stop, and start over with an IDR once the stream is wanted again.
            LOOP_LOG(l.name, l.get_text, chn);
            streaming = 0;
            IMP_Encoder_FlushStream(chn);
        } else {
            // The packs refer to encoder memory that is valid until ReleaseStream, so sending has
            // to come first, and each successful GetStream needs its release.
            send_stream(ctx, &stream, l.kind);
            IMP_Encoder_ReleaseStream(chn, &stream);
            feed_trigger(l.name);
        }
    }
    // Covers the exit after a failed GetStream, which leaves reception running; after a wanted
    // stop this is a second call.
    if (IMP_Encoder_StopRecvPic(chn) < 0)
        LOOP_LOG(l.name, "h264 IMP_Encoder_StopRecvPic(%d) failed\n", chn);
}

static void* h264_loop_run(video_swap_ctx* ctx, const h264_loop& l, int chn)
{
    media_thread_begin(l.name);
    int& streaming = ctx->*l.streaming;
    for (;;) {
        // Read once, so that the flag and the waiting mark below follow the same answer.
        bool wanted = h264_start_wanted(ctx, l);
        if (wanted)
            streaming = 1;
        if (l.uses_chn0) {
            // A refused claim ends this pass without streaming; the next try comes after the idle
            // pause.
            if (streaming && !chn0_claim(CHN0_SUB))
                streaming = 0;
            // Withdraws an earlier refused claim; otherwise the 265 loop would stay locked out for
            // a stream that nobody wants any more.
            if (!wanted)
                chn0_sub_waiting = false;
        }
        // Needed here as well, since the call inside h264_stream is reached only when a stream has
        // been sent.
        feed_trigger(l.name);
        if (streaming)
            h264_stream(ctx, l, chn);
        // h264_stream has stopped reception by now, so the 265 loop can start the channel afresh.
        if (l.uses_chn0)
            chn0_release(CHN0_SUB);
        usleep(H264_IDLE_US);
    }
    return nullptr;
}

void* get_264_video_stream_loop(void* arg)
{
    static const h264_loop main_loop = {"get_264_video_stream_loop",
                                        VIDEO_STREAM_MAIN,
                                        &video_swap_ctx::main_streaming,
                                        rtsp_main_alive,
                                        &Global_usr_data.rtsp_main_connected,
                                        "rtsp and indoor both close stop main 264 ret:%d\n",
                                        "h264 IMP_Encoder_PollingStream(%d) timeout\n",
                                        "h264 IMP_Encoder_GetStream(%d) failed\n",
                                        false};
    return h264_loop_run((video_swap_ctx*)arg, main_loop, video_main_channel());
}

void* get_264_video_substream_loop(void* arg)
{
    // Marked as a user of channel 0 because its channel, video_sub_channel(), is the one the 265
    // loop takes too.
    static const h264_loop sub_loop = {"get_264_video_substream_loop",
                                       VIDEO_STREAM_SUB,
                                       &video_swap_ctx::sub_streaming,
                                       rtsp_sub_alive,
                                       &Global_usr_data.rtsp_sub_connected,
                                       "rtsp and indoor both close stop sub 264 ret:%d\n",
                                       "sub h264 IMP_Encoder_PollingStream(%d) timeout\n",
                                       "sub h264 IMP_Encoder_GetStream(%d) failed\n",
                                       true};
    return h264_loop_run((video_swap_ctx*)arg, sub_loop, video_sub_channel());
}

// ---- The 265 route: encoder channel 0 into the main RTSP socket ----

int send_265_stream(encoder_stream* stream)
{
    if (!stream || !stream->packs)
        return -1;
    bool lost = false;
    for (uint32_t i = 0; i < stream->pack_count; i++) {
        const encoder_pack* pack = &stream->packs[i];
        // Nothing would remain after the 4-byte start code.
        if (pack->length <= 4)
            continue;
        uint8_t* buf = media_pack_buffer(pack->length);
        if (!buf) {
            TALK_ERROR("no memory malloc for:%d", (int)pack->length);
            lost = true;
            continue;
        }
        media_copy_pack(stream, pack, buf);
        // Has to follow the copy, which would overwrite it.
        put_start_code(buf);
        rtsp_send_main(buf, pack->length);
    }
    // The decoder lacks data that later pictures build on, so a fresh IDR is requested, once per
    // stream however many packs were lost.
    if (lost)
        IMP_Encoder_FlushStream(video_sub_channel());
    return 0;
}

// The sub stream has priority: its waiting mark ends the 265 stream even with a client connected.
static bool h265_stop_wanted(void)
{
    return !rtsp_main_alive() || chn0_sub_waiting;
}

static void h265_stream(video_swap_ctx* ctx, int chn)
{
    encoder_stream stream;
    if (IMP_Encoder_StartRecvPic(chn) < 0) {
        LOOP_LOG(H265_LOOP, "h265 IMP_Encoder_StartRecvPic(%d) failed\n", chn);
        ctx->h265_streaming = 0;
        usleep(LOOP_START_RETRY_US);
        return;
    }
    while (ctx->h265_streaming) {
        if (h265_stop_wanted()) {
            ctx->h265_streaming = 0;
            // When the sub loop caused the stop, the client is still alive and stays marked as
            // connected.
            if (!rtsp_main_alive()) {
                Global_usr_data.rtsp_main_connected = 0;
                printf("failed to get_265_rtsp_client_running\n");
            }
            int ret = IMP_Encoder_StopRecvPic(chn);
            if (ret < 0)
                LOOP_LOG(H265_LOOP, "IMP_Encoder_StopRecvPic(%d) 265 error: %d\n", chn, ret);
        } else if (IMP_Encoder_PollingStream(chn, LOOP_POLL_TIMEOUT_MS) < 0) {
            LOOP_LOG(H265_LOOP, "h265 IMP_Encoder_PollingStream(%d) timeout\n", chn);
            usleep(LOOP_POLL_RETRY_US);
        } else if (IMP_Encoder_GetStream(chn, &stream, true) < 0) {
            LOOP_LOG(H265_LOOP, "h265 IMP_Encoder_GetStream(%d) failed\n", chn);
            ctx->h265_streaming = 0;
            IMP_Encoder_FlushStream(chn);
        } else {
            send_265_stream(&stream);
            IMP_Encoder_ReleaseStream(chn, &stream);
        }
    }
    if (IMP_Encoder_StopRecvPic(chn) < 0)
        LOOP_LOG(H265_LOOP, "h265 IMP_Encoder_StopRecvPic(%d) failed\n", chn);
}

void* get_265_video_stream_loop(void* arg)
{
    video_swap_ctx* ctx = (video_swap_ctx*)arg;
    media_thread_begin(H265_LOOP);
    int chn = video_sub_channel();
    for (;;) {
        // The claim stands last because it takes effect at once. Testing chn0_sub_waiting before
        // it keeps this loop from grabbing the channel back before the sub loop's next try.
        if (Global_usr_data.rtsp_h265 && rtsp_main_alive() && !chn0_sub_waiting && chn0_claim(CHN0_H265))
            ctx->h265_streaming = 1;
        if (ctx->h265_streaming)
            h265_stream(ctx, chn);
        chn0_release(CHN0_H265);
        usleep(H265_IDLE_US);
    }
    return nullptr;
}
