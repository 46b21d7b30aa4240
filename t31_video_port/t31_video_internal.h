// Helpers shared by the video port's source files: the platform log call
// with the file's tag and source name, a descriptor guard, thread naming,
// the stream writers' channel and coding rules, and the record of what the
// bring-ups created, which the tear-down undoes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "t31_video_port/t31_video.h"

// Each source file defines VIDEO_TAG and VIDEO_SRC before using these.
// VIDEO_ERR_IN and VIDEO_INFO_IN log in the name of func: a private helper
// uses them in the name of the operation it serves.
#define VIDEO_ERR_IN(func, ...)                                                                 \
    imp_log_write(IMP_LOG_LEVEL_ERROR, imp_log_options, IMP_LOG_OUT_STDOUT, VIDEO_TAG, VIDEO_SRC, \
                  __LINE__, func, __VA_ARGS__)
#define VIDEO_INFO_IN(func, ...)                                                               \
    imp_log_write(IMP_LOG_LEVEL_INFO, imp_log_options, IMP_LOG_OUT_STDOUT, VIDEO_TAG, VIDEO_SRC, \
                  __LINE__, func, __VA_ARGS__)
#define VIDEO_ERR(...) VIDEO_ERR_IN(__func__, __VA_ARGS__)
#define VIDEO_INFO(...) VIDEO_INFO_IN(__func__, __VA_ARGS__)

#define VIDEO_TAG_COMMON "Sample-Common"
#define VIDEO_SRC_INIT "t31_video_port/_t31_video_init"

// Permission bits of every file the video port writes (less the umask).
#define VIDEO_FILE_MODE 0777

// Closes the descriptor it holds when it goes out of scope.
class video_fd {
public:
    explicit video_fd(int fd = -1) : fd_(fd) {}
    ~video_fd() { reset(); }
    video_fd(const video_fd&) = delete;
    video_fd& operator=(const video_fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Names the calling thread, cut to the 15 characters the kernel keeps.
void video_name_thread(const char* name);

// Encoder channel of a table row in the stream writers: index + 4 for a JPEG
// row, index otherwise.
int video_row_enc_channel(const chn_conf_row* row);
// Coding of a row: the high byte of payload_type.
int video_row_coding(const chn_conf_row* row);
// "h264" for coding 0, "h265" for 1, "jpeg" for any other.
const char* video_coding_name(int coding);

// What the bring-ups made, so that the tear-down unbinds exactly the
// bindings that exist, queries only channels that were made and frees the
// groups that no channel owns.
struct video_port_made {
    bool fs_enabled[FS_CHN_NUM];       // frame-source channel index enabled by a bring-up
    bool enc_bound[FS_CHN_NUM];        // row's fs_cell bound to its enc_cell
    bool enc_group[FS_CHN_NUM];        // encoder group index created
    bool enc_chn[FS_CHN_NUM];          // H.264 channel index created and registered
    bool jpeg_chn;                     // JPEG channel created and registered
    bool ivs_bound;                    // channel 1 bound to IVS group 0
    bool ivs_group;                    // IVS group 0 created
};
extern video_port_made video_made;

// Undoes every binding of a row to its encoder group that a bring-up made;
// 0 or -1 after "UnBind FrameSource channel%d and Encoder failed".
int video_encoders_unbind(void);

// Destroys the encoder groups that the bring-up created and that
// sample_encoder_exit left standing (no H.264 channel registered); 0 or -1.
int video_leftover_groups_exit(void);
