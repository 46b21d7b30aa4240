// Video port of tamzu_main on the chip's media platform: the channel table,
// the camera bring-up, the JPEG snapshot grab, the stream writer, the
// tear-down and the stand-alone capture test with its frame and stream
// writers. Everything returns 0 on success and -1 on failure.
#pragma once

#include <cstdint>

#include "platform/imp.h"

// The fixed pipeline: frame-source channel n is row n of chn_conf.
enum {
    FS_CHN_NUM = 4,        // rows of chn_conf
    VIDEO_SUB_ROW = 0,     // sub stream, H.264 on encoder channel 0
    VIDEO_IVS_ROW = 1,     // 1280 x 720 pictures for IVS group 0
    VIDEO_MAIN_ROW = 2,    // main stream, H.264 on encoder channel 2
    VIDEO_SNAP_ROW = 3,    // extension of channel 1 for the JPEG encoder
    VIDEO_JPEG_CHN_OFFSET = 4,  // the JPEG encoder channel is index + 4
    VIDEO_JPEG_GROUP = 3,
    VIDEO_IVS_GROUP = 0,
};

// One row of the channel table: a frame-source channel, its encoder and the
// two ends of its binding.
struct chn_conf_row {
    uint32_t index;         // frame-source channel, encoder group and H.264 channel
    uint32_t enable;        // 1: the row takes part in bring-up and tear-down
    uint32_t bitrate;       // H.264 target in kbps; 0: from the picture size
    uint32_t payload_type;  // encoder profile code, coding in the high byte
    IMPFSChnAttr fs_attr;
    IMPCell fs_cell;        // {DEV_ID_FS, index, 0}
    IMPCell enc_cell;       // {DEV_ID_ENC, index, 0}
};

// Written by _t31_video_init before any reader starts, read-only afterwards.
extern chn_conf_row chn_conf[FS_CHN_NUM];

// The sensor record handed to the ISP; the tear-down hands it back.
extern IMPSensorInfo sensor_info;

// Non-zero makes main0 write its streams with the select-driven writer.
extern int capture_by_fd;

// ---- Bring-up ----
// Resolution codes 1..4 (640x480, 1280x720, 1920x1080, 352x288); any other
// code leaves width and height untouched.
void res_code_to_size(uint8_t code, int* width, int* height);
int _t31_video_init(uint8_t res_main, uint8_t res_sub, uint8_t fps_main, uint8_t fps_sub,
                    int kbps_main, int kbps_sub);
int sample_system_init(void);
int sample_framesource_init(void);
int sample_encoder_init(int row);
int sample_jpeg_init(void);

// ---- Snapshot and stream writing ----
// One JPEG picture of encoder channel 7 into path (replaced, never through a
// symbolic link). Frame-source channel 3 must be enabled by the caller.
int sample_get_jpeg_snap(const char* path);
// Writes every pack of stream to fd, unwrapping packs that run past the end
// of the ring. Neither closes fd nor releases the stream.
int save_stream(int fd, encoder_stream* stream);

// ---- Tear-down ----
int _t31_video_uninit(void);
int sample_framesource_streamoff(void);
int sample_jpeg_exit(void);
int sample_encoder_exit(void);
int sample_framesource_exit(void);
int sample_system_exit(void);

// ---- Capture test ----
#define VIDEO_OUT_DIR "/tamzu/data/nfs/video_out"
int main0(int argc, char** argv);
int sample_framesource_streamon(void);
int sample_get_video_stream(void);
void* get_video_stream(void* arg);  // arg: coding * 65536 + encoder channel
int sample_get_video_stream_byfd(void);
int sample_get_frame(void);
void* get_frame(void* arg);         // arg: table row
int save_stream_by_name(const char* name, int n, encoder_stream* stream);
