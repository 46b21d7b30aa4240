// Tear-down of the video pipeline, the reverse of the bring-ups: frame-source
// channels off, bindings undone, encoder channels and groups destroyed,
// frame-source channels destroyed, then the media system, sensor and ISP.
#include <cstring>

#include "t31_video_port/t31_video_internal.h"

#define VIDEO_TAG VIDEO_TAG_COMMON
#define VIDEO_SRC "t31_video_port/_t31_video_uninit"

// Only channels that a bring-up switched on: the platform refuses to
// disable a disabled channel, and the daemon's bring-up leaves channel 3 off
// (the snapshot code switches it on and off around each grab).
int sample_framesource_streamoff(void)
{
    for (int i = 0; i < FS_CHN_NUM; i++) {
        if (chn_conf[i].enable != 1 || !video_made.fs_enabled[i])
            continue;
        int chn = (int)chn_conf[i].index;
        int ret = IMP_FrameSource_DisableChn(chn);
        if (ret < 0) {
            VIDEO_ERR("IMP_FrameSource_DisableChn(%d) error: %d\n", chn, ret);
            return -1;
        }
        video_made.fs_enabled[i] = false;
    }
    return 0;
}

// Unregisters and destroys encoder channel chn when it is registered; sets
// *registered to what the query said. Logs in the name of caller.
static int encoder_chn_exit(const char* caller, int chn, bool* registered)
{
    IMPEncoderChnStat stat;
    memset(&stat, 0, sizeof(stat));
    int ret = IMP_Encoder_Query(chn, &stat);
    if (ret < 0) {
        VIDEO_ERR_IN(caller, "IMP_Encoder_Query(%d) error: %d\n", chn, ret);
        return -1;
    }
    *registered = stat.registered;
    if (!stat.registered)
        return 0;
    if ((ret = IMP_Encoder_UnRegisterChn(chn)) < 0) {
        VIDEO_ERR_IN(caller, "IMP_Encoder_UnRegisterChn(%d) error: %d\n", chn, ret);
        return -1;
    }
    if ((ret = IMP_Encoder_DestroyChn(chn)) < 0) {
        VIDEO_ERR_IN(caller, "IMP_Encoder_DestroyChn(%d) error: %d\n", chn, ret);
        return -1;
    }
    return 0;
}

int sample_jpeg_exit(void)
{
    const chn_conf_row* row = &chn_conf[VIDEO_SNAP_ROW];
    if (row->enable != 1 || !video_made.jpeg_chn)
        return 0;
    bool registered = false;
    if (encoder_chn_exit(__func__, (int)row->index + VIDEO_JPEG_CHN_OFFSET, &registered) < 0)
        return -1;
    video_made.jpeg_chn = false;
    return 0;
}

int sample_encoder_exit(void)
{
    for (int i = 0; i < FS_CHN_NUM; i++) {
        // Only a channel that was made is asked about: rows 1 and 3 have
        // no H.264 channel, and querying a channel that does not exist fails.
        if (chn_conf[i].enable != 1 || !video_made.enc_chn[i])
            continue;
        int chn = (int)chn_conf[i].index;
        bool registered = false;
        if (encoder_chn_exit(__func__, chn, &registered) < 0)
            return -1;
        video_made.enc_chn[i] = false;
        if (!registered)
            continue;
        int ret = IMP_Encoder_DestroyGroup(chn);
        if (ret < 0) {
            VIDEO_ERR("IMP_Encoder_DestroyGroup(%d) error: %d\n", chn, ret);
            return -1;
        }
        video_made.enc_group[i] = false;
    }
    return 0;
}

int sample_framesource_exit(void)
{
    for (int i = 0; i < FS_CHN_NUM; i++) {
        if (chn_conf[i].enable != 1)
            continue;
        int chn = (int)chn_conf[i].index;
        int ret = IMP_FrameSource_DestroyChn(chn);
        if (ret < 0) {
            VIDEO_ERR("IMP_FrameSource_DestroyChn(%d) error: %d\n", chn, ret);
            return -1;
        }
    }
    return 0;
}

int sample_system_exit(void)
{
    VIDEO_INFO("sample_system_exit start\n");
    IMP_System_Exit();
    if (IMP_ISP_DisableSensor() < 0) {
        VIDEO_ERR("failed to DisableSensor\n");
        return -1;
    }
    if (IMP_ISP_DelSensor(&sensor_info) < 0) {
        VIDEO_ERR("failed to DelSensor\n");
        return -1;
    }
    if (IMP_ISP_DisableTuning() < 0) {
        VIDEO_ERR("IMP_ISP_DisableTuning failed\n");
        return -1;
    }
    if (IMP_ISP_Close() != 0) {
        VIDEO_ERR("failed to close ISP\n");
        return -1;
    }
    VIDEO_INFO(" sample_system_exit success\n");
    return 0;
}

// The daemon's bring-up binds channel 1 to IVS group 0 and creates encoder
// groups 1 and 3 without an H.264 channel in them; the capture test binds
// every row to its encoder group. Only what was made is undone.
static int ivs_exit(void)
{
    if (video_made.ivs_bound) {
        const IMPCell src = {DEV_ID_FS, VIDEO_IVS_ROW, 0};
        const IMPCell dst = {DEV_ID_IVS, VIDEO_IVS_GROUP, 0};
        if (IMP_System_UnBind(&src, &dst) < 0) {
            VIDEO_ERR_IN("_t31_video_uninit", "UnBind FrameSource channel%d and ivs0 failed\n", VIDEO_IVS_ROW);
            return -1;
        }
        video_made.ivs_bound = false;
    }
    if (video_made.ivs_group) {
        int ret = IMP_IVS_DestroyGroup(VIDEO_IVS_GROUP);
        if (ret < 0) {
            VIDEO_ERR_IN("_t31_video_uninit", "IMP_IVS_DestroyGroup(%d) error: %d\n", VIDEO_IVS_GROUP, ret);
            return -1;
        }
        video_made.ivs_group = false;
    }
    return 0;
}

int video_leftover_groups_exit(void)
{
    for (int i = 0; i < FS_CHN_NUM; i++) {
        if (!video_made.enc_group[i])
            continue;
        int ret = IMP_Encoder_DestroyGroup((int)chn_conf[i].index);
        if (ret < 0) {
            VIDEO_ERR_IN("_t31_video_uninit", "IMP_Encoder_DestroyGroup(%d) error: %d\n", (int)chn_conf[i].index, ret);
            return -1;
        }
        video_made.enc_group[i] = false;
    }
    return 0;
}

int video_encoders_unbind(void)
{
    for (int i = 0; i < FS_CHN_NUM; i++) {
        if (chn_conf[i].enable != 1 || !video_made.enc_bound[i])
            continue;
        if (IMP_System_UnBind(&chn_conf[i].fs_cell, &chn_conf[i].enc_cell) < 0) {
            VIDEO_ERR_IN("_t31_video_uninit", "UnBind FrameSource channel%d and Encoder failed\n", i);
            return -1;
        }
        video_made.enc_bound[i] = false;
    }
    return 0;
}

int _t31_video_uninit(void)
{
    if (sample_framesource_streamoff() < 0) {
        VIDEO_ERR("FrameSource StreamOff failed\n");
        return -1;
    }
    if (video_encoders_unbind() < 0 || ivs_exit() < 0)
        return -1;
    if (sample_jpeg_exit() < 0) {
        VIDEO_ERR("Encoder jpeg exit failed\n");
        return -1;
    }
    if (sample_encoder_exit() < 0 || video_leftover_groups_exit() < 0) {
        VIDEO_ERR("Encoder exit failed\n");
        return -1;
    }
    if (sample_framesource_exit() < 0) {
        VIDEO_ERR("FrameSource exit failed\n");
        return -1;
    }
    if (sample_system_exit() < 0) {
        VIDEO_ERR("sample_system_exit() failed\n");
        return -1;
    }
    return 0;
}
