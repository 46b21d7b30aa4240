// Camera bring-up of tamzu_main: the channel table, the sensor, the four
// frame-source channels, the H.264 encoders of the main and sub streams, the
// JPEG encoder and IVS group 0; also the JPEG snapshot grab and save_stream,
// which writes one encoded stream to a descriptor.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <pthread.h>

#include "t31_video_port/t31_video_internal.h"

#define VIDEO_TAG VIDEO_TAG_COMMON
#define VIDEO_SRC VIDEO_SRC_INIT

#define OSD_POOL_SIZE 0x80000      // 512 KiB of overlay memory
#define SENSOR_NAME "gc2053"
#define SENSOR_I2C_ADDR 0x37
#define TUNING_DEFAULT 128          // contrast, sharpness, saturation, brightness
#define MAIN_DEFAULT_W 1280
#define MAIN_DEFAULT_H 720
#define SUB_DEFAULT_W 640
#define SUB_DEFAULT_H 480
#define BITRATE_REF_PIXELS 921600.0 // 1280 x 720: 1000 kbps
#define BITRATE_MIN_RATIO 0.1f
#define H264_SAME_SCENE_CNT 2
#define JPEG_QP 25
#define SNAP_POLL_MS 1000
// After a timed-out first poll the grab waits this much longer, no more.
#define SNAP_LATE_POLL_MS 3000

// The initialisers are positional and must follow the field order of chn_conf_row. The same idx
// fills the row index and both cells, so a frame-source channel and its encoder group share one
// number. The 1280 x 720, 25/1 fps values are final only for rows that set_stream_row does not
// rewrite.
#define CHN_ROW(idx, bps, payload, vbs, chn_type)                                              \
    {                                                                                           \
        (idx), 1, (bps), (payload),                                                             \
            {1280, 720, PIX_FMT_NV12, {0, 0, 0, 1280, 720}, {1, 1280, 720}, 25, 1, (vbs),       \
             (chn_type), {0, 0, 0, 0, 0}},                                                      \
            {DEV_ID_FS, (idx), 0}, {DEV_ID_ENC, (idx), 0}                                       \
    }

// Each row's index must equal its position: the flags in video_made go by row while the platform
// calls take the index, and the IVS binding uses VIDEO_IVS_ROW directly as a channel number. Row 3
// carries an HEVC profile, which sample_jpeg_init does not use: it passes the JPEG profile itself.
chn_conf_row chn_conf[FS_CHN_NUM] = {
    CHN_ROW(0, 512, IMP_ENC_PROFILE_AVC_BASELINE, 2, FS_PHY_CHANNEL),
    CHN_ROW(1, 0, IMP_ENC_PROFILE_AVC_BASELINE, 3, FS_PHY_CHANNEL),
    CHN_ROW(2, 2048, IMP_ENC_PROFILE_AVC_BASELINE, 2, FS_PHY_CHANNEL),
    CHN_ROW(3, 0, IMP_ENC_PROFILE_HEVC_MAIN, 2, FS_EXT_CHANNEL),
};

IMPSensorInfo sensor_info;
// Static storage starts it all false. A flag is set only after its platform call has succeeded, so
// after a bring-up that stopped halfway it still tells what exists.
video_port_made video_made;

void video_name_thread(const char* name)
{
    // 16 bytes hold 15 characters and the terminator. pthread_setname_np refuses a longer name
    // outright instead of shortening it, so the cut is made here.
    char cut[16];
    snprintf(cut, sizeof(cut), "%s", name);
    pthread_setname_np(pthread_self(), cut);
}

int video_row_coding(const chn_conf_row* row)
{
    return (int)IMP_ENC_TYPE_OF(row->payload_type);
}

int video_row_enc_channel(const chn_conf_row* row)
{
    if (row->payload_type == IMP_ENC_PROFILE_JPEG)
        return (int)row->index + VIDEO_JPEG_CHN_OFFSET;
    return (int)row->index;
}

const char* video_coding_name(int coding)
{
    if (coding == IMP_ENC_TYPE_AVC)
        return "h264";
    if (coding == IMP_ENC_TYPE_HEVC)
        return "h265";
    return "jpeg";
}

void res_code_to_size(uint8_t code, int* width, int* height)
{
    // There is no default case, so callers must preset both sizes. With code 0 or 5,
    // _t31_video_init keeps 1280 x 720 for the main stream and 640 x 480 for the sub stream.
    switch (code) {
    case 1: *width = 640;  *height = 480;  break;
    case 2: *width = 1280; *height = 720;  break;
    case 3: *width = 1920; *height = 1080; break;
    case 4: *width = 352;  *height = 288;  break;
    }
}

// The picture size and the scaler output are set together so that they agree. The frame-rate
// denominator stays 1 from the table, which makes fps whole frames per second. kbps becomes
// unsigned, so it must not be negative; 0 hands the choice to target_bitrate_of.
static void set_stream_row(chn_conf_row* row, int width, int height, uint8_t fps, int kbps)
{
    row->bitrate = (uint32_t)kbps;
    row->fs_attr.picWidth = width;
    row->fs_attr.scaler.outwidth = width;
    row->fs_attr.picHeight = height;
    row->fs_attr.scaler.outheight = height;
    row->fs_attr.outFrmRateNum = fps;
}

// Each step builds on the one before: the sensor needs an open ISP, and the tuning calls need
// tuning enabled. A failed step returns at once and leaves the earlier ones in place.
int sample_system_init(void)
{
    IMP_OSD_SetPoolSize(OSD_POOL_SIZE);

    // The record is global because sample_system_exit passes it to IMP_ISP_DelSensor, so it has to
    // keep its contents until then.
    memset(&sensor_info, 0, sizeof(sensor_info));
    snprintf(sensor_info.name, sizeof(sensor_info.name), "%s", SENSOR_NAME);
    sensor_info.cbus_type = IMP_SENSOR_CBUS_I2C;
    snprintf(sensor_info.i2c.type, sizeof(sensor_info.i2c.type), "%s", SENSOR_NAME);
    sensor_info.i2c.addr = SENSOR_I2C_ADDR;
    sensor_info.i2c.i2c_adapter_id = 0;

    VIDEO_INFO("sample_system_init start\n");
    if (IMP_ISP_Open() < 0) {
        VIDEO_ERR("failed to open ISP\n");
        return -1;
    }
    if (IMP_ISP_AddSensor(&sensor_info) < 0) {
        VIDEO_ERR("failed to AddSensor\n");
        return -1;
    }
    if (IMP_ISP_EnableSensor() < 0) {
        VIDEO_ERR("failed to EnableSensor\n");
        return -1;
    }
    if (IMP_System_Init() < 0) {
        VIDEO_ERR("IMP_System_Init failed\n");
        return -1;
    }
    if (IMP_ISP_EnableTuning() < 0) {
        VIDEO_ERR("IMP_ISP_EnableTuning failed\n");
        return -1;
    }
    // The results of these four picture settings are not checked; only a refused running mode
    // stops the bring-up.
    IMP_ISP_Tuning_SetContrast(TUNING_DEFAULT);
    IMP_ISP_Tuning_SetSharpness(TUNING_DEFAULT);
    IMP_ISP_Tuning_SetSaturation(TUNING_DEFAULT);
    IMP_ISP_Tuning_SetBrightness(TUNING_DEFAULT);
    if (IMP_ISP_Tuning_SetISPRunningMode(IMPISP_RUNNING_MODE_DAY) < 0) {
        VIDEO_ERR("failed to set running mode\n");
        return -1;
    }
    printf("ImpSystemInit success\n");
    return 0;
}

// Rows are created in table order, so channel 1 exists before the extension channel 3 that later
// takes its pictures from it. Nothing flows yet: the channels are enabled separately, once the
// bindings are in place.
int sample_framesource_init(void)
{
    for (int i = 0; i < FS_CHN_NUM; i++) {
        chn_conf_row* row = &chn_conf[i];
        if (row->enable != 1)
            continue;
        if (IMP_FrameSource_CreateChn((int)row->index, &row->fs_attr) < 0) {
            VIDEO_ERR("IMP_FrameSource_CreateChn(chn%d) error !\n", (int)row->index);
            return -1;
        }
        if (IMP_FrameSource_SetChnAttr((int)row->index, &row->fs_attr) < 0) {
            VIDEO_ERR("IMP_FrameSource_SetChnAttr(chn%d) error !\n", (int)row->index);
            return -1;
        }
    }
    return 0;
}

// Target bit rate in kbps from the picture size: 1000 at 1280 x 720, scaled
// by the decimal logarithm of the pixel ratio, never under a tenth.
static uint32_t target_bitrate_of(const chn_conf_row* row)
{
    // Widening before the multiplication keeps the product in 64 bits. 1920 x 1080 gives 2073600.
    uint64_t pixels = (uint64_t)(int64_t)row->fs_attr.picWidth * (uint64_t)(int64_t)row->fs_attr.picHeight;
    float ratio = BITRATE_MIN_RATIO;
    // At 1920 x 1080 the pixel ratio is 2.25, its logarithm 0.352, and the result 1.352, or 1352
    // kbps. Below the reference the inverse is used: 352 x 288 is 9.09 times smaller, so 1 / 1.959
    // gives 0.51, about 510 kbps. Exactly 921600 pixels takes the second branch and gives 1.0.
    if (pixels > (uint64_t)BITRATE_REF_PIXELS)
        ratio = log10f((float)((double)pixels / BITRATE_REF_PIXELS)) + 1.0f;
    else if (pixels > 0)
        ratio = 1.0f / (log10f((float)(BITRATE_REF_PIXELS / (double)pixels)) + 1.0f);
    // Even a single pixel yields 1 / 6.96, about 0.14, so the floor matters only for an empty
    // picture. The negated test would also catch a NaN.
    if (!(ratio > BITRATE_MIN_RATIO))
        ratio = BITRATE_MIN_RATIO;
    uint32_t target = (uint32_t)(ratio * 1000.0f);

    // A rate set in the row wins, then the fixed rates for widths 1920 and 640. The logarithmic
    // value therefore survives only for other widths, such as 1000 at 1280 x 720; 640 x 480 would
    // compute to about 677 but gets 800.
    if (row->bitrate != 0)
        target = row->bitrate;
    else if (row->fs_attr.picWidth == 1920)
        target = 2000;
    else if (row->fs_attr.picWidth == 640)
        target = 800;
    return target;
}

// The encoder group with the row's index must already exist, since the new channel is registered
// in the group of the same number. A disabled row counts as success and leaves enc_chn unset.
int sample_encoder_init(int row_no)
{
    chn_conf_row* row = &chn_conf[row_no];
    if (row->enable == 0)
        return 0;

    uint32_t target = target_bitrate_of(row);
    printf("uTargetBitRate is %d\n", (int)target);

    const IMPFSChnAttr* fs = &row->fs_attr;
    int chn = (int)row->index;
    IMPEncoderChnAttr attr;
    memset(&attr, 0, sizeof(attr));
    // The integer quotient of the frame rate is the GOP length: 25/1 gives 25, one key frame a
    // second. outFrmRateDen must not be zero. The last argument is the target bit rate in kbps.
    int ret = IMP_Encoder_SetDefaultParam(&attr, row->payload_type, IMP_ENC_RC_MODE_CBR,
                                          (uint16_t)fs->picWidth, (uint16_t)fs->picHeight,
                                          (uint32_t)fs->outFrmRateNum, (uint32_t)fs->outFrmRateDen,
                                          (uint32_t)(fs->outFrmRateNum / fs->outFrmRateDen),
                                          H264_SAME_SCENE_CNT, -1, target);
    if (ret < 0) {
        VIDEO_ERR("IMP_Encoder_SetDefaultParam(%d) error !\n", chn);
        return -1;
    }
    // This has to follow IMP_Encoder_SetDefaultParam, which fills attr. Multiplying before
    // dividing keeps the precision of the integer arithmetic: 1000 gives 1333 and 2000 gives 2666.
    attr.rcAttr.attrRcMode.attrCbr.uMaxPictureSize = target * 4 / 3;

    if (IMP_Encoder_CreateChn(chn, &attr) < 0) {
        VIDEO_ERR("IMP_Encoder_CreateChn(%d) error !\n", chn);
        return -1;
    }
    printf("Encode chn %d------\n", chn);

    ret = IMP_Encoder_RegisterChn(chn, chn);
    if (ret < 0) {
        VIDEO_ERR("IMP_Encoder_RegisterChn(%d, %d) error: %d\n", chn, chn, ret);
        return -1;
    }
    // Set only when the channel is both created and registered; sample_encoder_exit queries no
    // channel without this flag.
    video_made.enc_chn[row_no] = true;
    return 0;
}

int sample_jpeg_init(void)
{
    const chn_conf_row* row = &chn_conf[VIDEO_SNAP_ROW];
    if (row->enable == 0)
        return 0;

    const IMPFSChnAttr* fs = &row->fs_attr;
    // Row 3 gives channel 7, clear of the numbers 0 to 3 that H.264 channels take from their rows.
    int chn = (int)row->index + VIDEO_JPEG_CHN_OFFSET;
    IMPEncoderChnAttr attr;
    memset(&attr, 0, sizeof(attr));
    // With a fixed QP the quality stays constant and the size varies, so the GOP length and the
    // bit rate are passed as 0.
    IMP_Encoder_SetDefaultParam(&attr, IMP_ENC_PROFILE_JPEG, IMP_ENC_RC_MODE_FIXQP,
                                (uint16_t)fs->picWidth, (uint16_t)fs->picHeight,
                                (uint32_t)fs->outFrmRateNum, (uint32_t)fs->outFrmRateDen, 0, 0,
                                JPEG_QP, 0);
    int ret = IMP_Encoder_CreateChn(chn, &attr);
    if (ret < 0) {
        VIDEO_ERR("jpeg IMP_Encoder_CreateChn(%d) error: %d\n", chn, ret);
        return -1;
    }
    // Group 3 is the one bound to frame-source channel 3, which is how the JPEG channel gets its
    // pictures. It encodes nothing until a grab calls IMP_Encoder_StartRecvPic.
    ret = IMP_Encoder_RegisterChn(VIDEO_JPEG_GROUP, chn);
    if (ret < 0) {
        VIDEO_ERR("jpeg IMP_Encoder_RegisterChn(%d) error: %d\n", chn, ret);
        return -1;
    }
    video_made.jpeg_chn = true;
    return 0;
}

// The table rows are written first because the frame-source and encoder steps read sizes and rates
// from them. Creation and binding follow, and the channels are enabled last. A failure returns
// without undoing anything; what was made stays recorded in video_made for _t31_video_uninit.
int _t31_video_init(uint8_t res_main, uint8_t res_sub, uint8_t fps_main, uint8_t fps_sub,
                    int kbps_main, int kbps_sub)
{
    int main_w = MAIN_DEFAULT_W, main_h = MAIN_DEFAULT_H;
    int sub_w = SUB_DEFAULT_W, sub_h = SUB_DEFAULT_H;
    res_code_to_size(res_main, &main_w, &main_h);
    res_code_to_size(res_sub, &sub_w, &sub_h);
    set_stream_row(&chn_conf[VIDEO_SUB_ROW], sub_w, sub_h, fps_sub, kbps_sub);
    set_stream_row(&chn_conf[VIDEO_MAIN_ROW], main_w, main_h, fps_main, kbps_main);

    if (sample_system_init() < 0) {
        VIDEO_ERR("IMP_System_Init() failed\n");
        return -1;
    }
    if (sample_framesource_init() < 0) {
        VIDEO_ERR("FrameSource init failed\n");
        return -1;
    }
    // Groups come before the encoder calls, which register channels in them. Group 1 gets no
    // encoder channel here and group 3 only the JPEG one, so video_leftover_groups_exit destroys
    // both.
    for (int i = 0; i < FS_CHN_NUM; i++) {
        if (chn_conf[i].enable != 1)
            continue;
        if (IMP_Encoder_CreateGroup((int)chn_conf[i].index) < 0) {
            VIDEO_ERR("IMP_Encoder_CreateGroup(%d) error !\n", i);
            return -1;
        }
        video_made.enc_group[i] = true;
    }
    if (IMP_IVS_CreateGroup(VIDEO_IVS_GROUP) < 0) {
        VIDEO_ERR("sample_ivs_persondet_init(%d) failed\n", VIDEO_IVS_GROUP);
        return -1;
    }
    video_made.ivs_group = true;
    if (sample_encoder_init(VIDEO_MAIN_ROW) < 0 || sample_encoder_init(VIDEO_SUB_ROW) < 0 ||
        sample_jpeg_init() < 0) {
        VIDEO_ERR("Encoder init failed\n");
        return -1;
    }
    // Both channels must exist by now. Channel 3 has no pictures of its own and takes those of
    // channel 1.
    if (IMP_FrameSource_SetSource((int)chn_conf[VIDEO_SNAP_ROW].index,
                                  (int)chn_conf[VIDEO_IVS_ROW].index) < 0) {
        VIDEO_ERR("IMP_FrameSource_SetSource failed\n");
        return -1;
    }
    // Channel 1 is skipped because its pictures go to IVS group 0, bound below.
    for (int i = 0; i < FS_CHN_NUM; i++) {
        if (i == VIDEO_IVS_ROW || chn_conf[i].enable != 1)
            continue;
        if (IMP_System_Bind(&chn_conf[i].fs_cell, &chn_conf[i].enc_cell) < 0) {
            VIDEO_ERR("Bind FrameSource channel%d and Encoder failed\n", i);
            return -1;
        }
        video_made.enc_bound[i] = true;
    }
    const IMPCell ivs_src = {DEV_ID_FS, VIDEO_IVS_ROW, 0};
    const IMPCell ivs_dst = {DEV_ID_IVS, VIDEO_IVS_GROUP, 0};
    if (IMP_System_Bind(&ivs_src, &ivs_dst) < 0) {
        VIDEO_ERR("Bind FrameSource channel%d and ivs0 failed\n", VIDEO_IVS_ROW);
        return -1;
    }
    video_made.ivs_bound = true;
    VIDEO_ERR("Bind ISVP person succ\n");
    // Depth 0 queues no frames for user-space reads; the IVS group gets its pictures through the
    // binding.
    IMP_FrameSource_SetFrameDepth(VIDEO_IVS_ROW, 0);

    int ret;
    // Enabling starts the picture flow, so it comes after all bindings. Channel 3 stays off here
    // and gets no fs_enabled flag, so sample_framesource_streamoff leaves it alone.
    if (chn_conf[VIDEO_MAIN_ROW].enable == 1) {
        int chn = (int)chn_conf[VIDEO_MAIN_ROW].index;
        if ((ret = IMP_FrameSource_EnableChn(chn)) < 0) {
            VIDEO_ERR("IMP_FrameSource_EnableChn(%d) 264 error: %d\n", chn, ret);
            return -1;
        }
        video_made.fs_enabled[VIDEO_MAIN_ROW] = true;
    }
    if (chn_conf[VIDEO_SUB_ROW].enable == 1) {
        int chn = (int)chn_conf[VIDEO_SUB_ROW].index;
        if ((ret = IMP_FrameSource_EnableChn(chn)) < 0) {
            VIDEO_ERR("IMP_FrameSource_EnableChn(%d) 265 error: %d\n", chn, ret);
            return -1;
        }
        video_made.fs_enabled[VIDEO_SUB_ROW] = true;
    }
    if (IMP_FrameSource_EnableChn(VIDEO_IVS_ROW) < 0) {
        VIDEO_ERR("facedet ImpStreamOn failed\n");
        return -1;
    }
    video_made.fs_enabled[VIDEO_IVS_ROW] = true;
    return 0;
}

// ---- Stream writing ----

int save_stream(int fd, encoder_stream* stream)
{
    const char* ring = (const char*)stream->ring_base;
    for (uint32_t i = 0; i < stream->pack_count; i++) {
        const encoder_pack* pack = &stream->packs[i];
        if (pack->length == 0)
            continue;
        // Bytes from the pack's start to the end of the ring; the offset must not exceed
        // ring_size, or the unsigned difference wraps. With a ring of 1000, offset 900 and length
        // 250, rem is 100: 100 bytes are written from offset 900, then 150 from the ring's start.
        // A length of exactly 100 fits and takes the single write.
        uint32_t rem = stream->ring_size - pack->offset;
        ssize_t ret;
        if (rem < pack->length) {
            ret = write(fd, ring + pack->offset, rem);
            // A short write counts as a failure and is not continued, so the output may end in the
            // middle of a pack.
            if (ret != (ssize_t)rem) {
                VIDEO_ERR("stream write ret(%d) != pack[%d].remSize(%d) error:%s\n", (int)ret, (int)i,
                          (int)rem, strerror(errno));
                return -1;
            }
            uint32_t rest = pack->length - rem;
            ret = write(fd, ring, rest);
            if (ret != (ssize_t)rest) {
                VIDEO_ERR("stream write ret(%d) != pack[%d].(length-remSize)(%d) error:%s\n", (int)ret,
                          (int)i, (int)rest, strerror(errno));
                return -1;
            }
        } else {
            ret = write(fd, ring + pack->offset, pack->length);
            if (ret != (ssize_t)pack->length) {
                VIDEO_ERR("stream write ret(%d) != pack[%d].length(%d) error:%s\n", (int)ret, (int)i,
                          (int)pack->length, strerror(errno));
                return -1;
            }
        }
    }
    return 0;
}

// Open, wait for, write and give back one picture of a receiving channel.
static int snap_write_picture(int chn, const char* path)
{
    // The message has no newline because the "failed" or "OK" message below completes the line.
    VIDEO_ERR_IN("sample_get_jpeg_snap", "Open Snap file %s ", path);
    // O_NOFOLLOW: a symbolic link planted at the path is refused before
    // anything is truncated.
    video_fd fd(open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, VIDEO_FILE_MODE));
    // The file is opened before the wait, so a grab that fails later leaves it empty or partial.
    // The guard closes it on every return.
    if (!fd.ok()) {
        VIDEO_ERR_IN("sample_get_jpeg_snap", "failed: %s\n", strerror(errno));
        return -1;
    }
    VIDEO_INFO_IN("sample_get_jpeg_snap", "OK\n");

    bool ready = IMP_Encoder_PollingStream(chn, SNAP_POLL_MS) >= 0;
    if (ready) {
        VIDEO_INFO_IN("sample_get_jpeg_snap", "Polling successful\n");
    } else {
        VIDEO_ERR_IN("sample_get_jpeg_snap", "Polling stream timeout\n");
        // A late picture is still taken, but the wait for it is bounded:
        // after this poll the get does not block.
        ready = IMP_Encoder_PollingStream(chn, SNAP_LATE_POLL_MS) >= 0;
    }

    encoder_stream stream;
    memset(&stream, 0, sizeof(stream));
    // ready doubles as the blocking flag. After two timeouts, at most 1000 + 3000 ms of waiting,
    // it is false and the get returns at once.
    if (IMP_Encoder_GetStream(chn, &stream, ready) < 0) {
        VIDEO_ERR_IN("sample_get_jpeg_snap", "IMP_Encoder_GetStream() failed\n");
        return -1;
    }
    int ret = save_stream(fd.get(), &stream);
    // The packs lie in the encoder's ring, so they are released only after writing, and also when
    // writing failed; ret keeps the write's result.
    IMP_Encoder_ReleaseStream(chn, &stream);
    return ret;
}

int sample_get_jpeg_snap(const char* path)
{
    const chn_conf_row* row = &chn_conf[VIDEO_SNAP_ROW];
    // A disabled row reports success without touching the file at path.
    if (row->enable == 0)
        return 0;

    int chn = (int)row->index + VIDEO_JPEG_CHN_OFFSET;
    // A picture made after an earlier grab took its own stays in the ring
    // across StopRecvPic and would be handed out as this grab's: drop it.
    IMP_Encoder_FlushStream(chn);
    if (IMP_Encoder_StartRecvPic(chn) < 0) {
        VIDEO_ERR("IMP_Encoder_StartRecvPic(%d) failed\n", chn);
        return -1;
    }
    // The result is held back so that the channel is stopped first. A failed stop then returns -1
    // even if the picture was written completely.
    int ret = snap_write_picture(chn, path);
    // Every exit stops the channel, so that no picture piles up in its ring
    // between grabs.
    if (IMP_Encoder_StopRecvPic(chn) < 0) {
        VIDEO_ERR("IMP_Encoder_StopRecvPic() failed\n");
        return -1;
    }
    return ret;
}
