// Encoder channels of the two H.264 streams, as the video port's channel
// table numbers them (read-only once the video is up).
#pragma once

#include "t31_video_port/t31_video.h"

static inline int video_main_channel(void)
{
    return (int)chn_conf[VIDEO_MAIN_ROW].index;
}

static inline int video_sub_channel(void)
{
    return (int)chn_conf[VIDEO_SUB_ROW].index;
}
