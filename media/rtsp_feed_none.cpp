// RTSP client feed for a build without libavformat: a requested feed ends
// at once with a log line, and the daemon's own stream goes on.
#include "common/log.h"
#include "media/handoff_util.h"
#include "media/rtsp_feed.h"

void create_rtsp_feed(char*, size_t, video_swap_ctx*)
{
    if (rtsp_feed_begin())
        rtsp_feed_end();
}

void* get_rtsp_feed_video_stream_loop(void*)
{
    media_thread_begin("get_rtsp_feed_video_stream_loop");
    TALK_LOG(LOG_RED, "RTSP client feed not built in");
    create_rtsp_feed(nullptr, 0, nullptr);
    return nullptr;
}
