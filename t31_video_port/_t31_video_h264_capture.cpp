// Stand-alone capture test: brings up the main stream's encoder with every
// enabled row bound to its encoder group, writes the streams of all rows to
// VIDEO_OUT_DIR and tears down what it made, leaving in place the encoder
// groups that hold no registered channel.
#include <cstdlib>

#include "t31_video_port/t31_video_internal.h"

#define VIDEO_TAG "Sample-Encoder-video"
#define VIDEO_SRC "t31_video_port/_t31_video_h264_capture"

int capture_by_fd = 0;

static int capture_bring_up(void)
{
    if (sample_system_init() < 0) {
        VIDEO_ERR_IN("main0", "IMP_System_Init() failed\n");
        return -1;
    }
    if (sample_framesource_init() < 0) {
        VIDEO_ERR_IN("main0", "FrameSource init failed\n");
        return -1;
    }
    // The extension row takes its pictures from channel 1, as in the
    // daemon; without a source it could not be switched on.
    const chn_conf_row* ext = &chn_conf[VIDEO_SNAP_ROW];
    if (ext->enable == 1 && ext->fs_attr.type == FS_EXT_CHANNEL &&
        IMP_FrameSource_SetSource((int)ext->index, (int)chn_conf[VIDEO_IVS_ROW].index) < 0) {
        VIDEO_ERR_IN("main0", "IMP_FrameSource_SetSource failed\n");
        return -1;
    }
    for (int i = 0; i < FS_CHN_NUM; i++) {
        if (chn_conf[i].enable != 1)
            continue;
        if (IMP_Encoder_CreateGroup((int)chn_conf[i].index) < 0) {
            VIDEO_ERR_IN("main0", "IMP_Encoder_CreateGroup(%d) error !\n", i);
            return -1;
        }
        video_made.enc_group[i] = true;
    }
    if (sample_encoder_init(VIDEO_MAIN_ROW) < 0) {
        VIDEO_ERR_IN("main0", "Encoder init failed\n");
        return -1;
    }
    for (int i = 0; i < FS_CHN_NUM; i++) {
        if (chn_conf[i].enable != 1)
            continue;
        if (IMP_System_Bind(&chn_conf[i].fs_cell, &chn_conf[i].enc_cell) < 0) {
            VIDEO_ERR_IN("main0", "Bind FrameSource channel%d and Encoder failed\n", i);
            return -1;
        }
        video_made.enc_bound[i] = true;
    }
    return 0;
}

// Not the daemon's tear-down: that one also destroys the groups without a
// registered channel (0, 1 and 3 here), which the capture test leaves.
static int capture_tear_down(void)
{
    if (sample_framesource_streamoff() < 0) {
        VIDEO_ERR_IN("main0", "FrameSource StreamOff failed\n");
        return -1;
    }
    if (video_encoders_unbind() < 0)
        return -1;
    if (sample_encoder_exit() < 0) {
        VIDEO_ERR_IN("main0", "Encoder exit failed\n");
        return -1;
    }
    if (sample_framesource_exit() < 0) {
        VIDEO_ERR_IN("main0", "FrameSource exit failed\n");
        return -1;
    }
    if (sample_system_exit() < 0) {
        VIDEO_ERR_IN("main0", "sample_system_exit() failed\n");
        return -1;
    }
    return 0;
}

int main0(int argc, char** argv)
{
    if (argc > 1)
        capture_by_fd = atoi(argv[1]);

    if (capture_bring_up() < 0)
        return -1;
    if (sample_framesource_streamon() < 0) {
        VIDEO_ERR("ImpStreamOn failed\n");
        return -1;
    }
    if (capture_by_fd) {
        if (sample_get_video_stream_byfd() < 0) {
            VIDEO_ERR("Get video stream byfd failed\n");
            return -1;
        }
    } else if (sample_get_video_stream() < 0) {
        VIDEO_ERR("Get video stream failed\n");
        return -1;
    }
    return capture_tear_down();
}
