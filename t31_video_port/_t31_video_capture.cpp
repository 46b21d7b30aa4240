// Frame and stream writers of the capture test: raw frames of a channel into
// the working directory, and encoded streams of every enabled row into
// VIDEO_OUT_DIR, one thread per row or all rows from one select loop.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <sys/select.h>

#include "t31_video_port/t31_video_internal.h"

// The writers log under the bring-up's source name.
#define VIDEO_TAG VIDEO_TAG_COMMON
#define VIDEO_SRC VIDEO_SRC_INIT

#define VIDEO_PATH_SIZE 256
#define CAPTURE_STREAMS 100    // streams per H.264 or H.265 file
#define CAPTURE_JPEGS 2        // pictures of a JPEG row, one file each
#define CAPTURE_POLL_MS 1000
#define CAPTURE_SELECT_SEC 2
#define CAPTURE_FRAMES 100     // frames taken by get_frame
#define CAPTURE_FRAME_KEPT 50  // the one written
#define CAPTURE_ARG_CODING_SHIFT 16
#define CAPTURE_ARG_CHN_MASK 0xffff

static int open_stream_file(const char* name)
{
    // Truncation makes each run start with an empty file, so no tail of a longer earlier stream is
    // left behind. On failure errno is still set for the caller's log line.
    return open(name, O_RDWR | O_CREAT | O_TRUNC, VIDEO_FILE_MODE);
}

int sample_framesource_streamon(void)
{
    for (int i = 0; i < FS_CHN_NUM; i++) {
        if (chn_conf[i].enable != 1)
            continue;
        int chn = (int)chn_conf[i].index;
        int ret = IMP_FrameSource_EnableChn(chn);
        if (ret < 0) {
            VIDEO_ERR("IMP_FrameSource_EnableChn(%d) error: %d\n", chn, ret);
            return -1;
        }
        video_made.fs_enabled[i] = true;
    }
    return 0;
}

int save_stream_by_name(const char* name, int n, encoder_stream* stream)
{
    char path[VIDEO_PATH_SIZE];
    // The number goes after the whole name, extension included: name "a.x" with n 1 gives "a.x_1".
    snprintf(path, sizeof(path), "%s_%d", name, n);
    VIDEO_INFO("Open Stream file %s ", path);
    video_fd fd(open_stream_file(path));
    if (!fd.ok()) {
        VIDEO_ERR("failed: %s\n", strerror(errno));
        return -1;
    }
    VIDEO_INFO("OK\n");
    return save_stream(fd.get(), stream);
}

// Writes one taken stream: to its own numbered file for JPEG, else to fd.
static int write_capture_stream(int coding, const char* name, int n, int fd, encoder_stream* stream)
{
    if (coding == IMP_ENC_TYPE_JPEG)
        return save_stream_by_name(name, n, stream);
    return save_stream(fd, stream);
}

// Writes one channel's streams from start to stop of reception. The result is 0 once all turns are
// used and the channel has stopped, even if some turns timed out.
static int video_stream_to_file(int chn, int coding)
{
    if (IMP_Encoder_StartRecvPic(chn) < 0) {
        VIDEO_ERR_IN("get_video_stream", "IMP_Encoder_StartRecvPic(%d) failed\n", chn);
        return -1;
    }
    char name[VIDEO_PATH_SIZE];
    snprintf(name, sizeof(name), "%s/stream_ch%d.%s", VIDEO_OUT_DIR, chn, video_coding_name(coding));

    // Stays unset for JPEG, where write_capture_stream opens a file for each picture and ignores
    // this descriptor.
    video_fd fd;
    int count = CAPTURE_JPEGS;
    if (coding != IMP_ENC_TYPE_JPEG) {
        VIDEO_INFO_IN("get_video_stream", "Video ChnNum=%d Open Stream file %s ", chn, name);
        fd.reset(open_stream_file(name));
        if (!fd.ok()) {
            VIDEO_ERR_IN("get_video_stream", "failed: %s\n", strerror(errno));
            return -1;
        }
        VIDEO_INFO_IN("get_video_stream", "OK\n");
        count = CAPTURE_STREAMS;
    }

    // Counts attempts, not streams written: a timed-out poll uses up its turn, so a silent channel
    // ends after 100 polls of one second instead of holding the thread forever. JPEG numbers can
    // thus have gaps: if turn 0 times out, the first file ends in _1.
    for (int turn = 0; turn < count; turn++) {
        if (IMP_Encoder_PollingStream(chn, CAPTURE_POLL_MS) < 0) {
            VIDEO_ERR_IN("get_video_stream", "IMP_Encoder_PollingStream(%d) timeout\n", chn);
            continue;
        }
        encoder_stream stream;
        memset(&stream, 0, sizeof(stream));
        if (IMP_Encoder_GetStream(chn, &stream, true) < 0) {
            VIDEO_ERR_IN("get_video_stream", "IMP_Encoder_GetStream(%d) failed\n", chn);
            return -1;
        }
        int ret = write_capture_stream(coding, name, turn, fd.get(), &stream);
        // The stream goes back to the encoder before the write result is looked at, so a failed
        // write does not keep it.
        IMP_Encoder_ReleaseStream(chn, &stream);
        if (ret < 0)
            return -1;
    }
    fd.reset();
    if (IMP_Encoder_StopRecvPic(chn) < 0) {
        VIDEO_ERR_IN("get_video_stream", "IMP_Encoder_StopRecvPic(%d) failed\n", chn);
        return -1;
    }
    return 0;
}

// Thread entry that unpacks the coding and channel packed by sample_get_video_stream. Coding 1 on
// channel 2 travels as 65536 + 2 = 65538; the mask gives back 2 and the shift gives 1. The channel
// must fit in 16 bits, or it would spill into the coding.
void* get_video_stream(void* arg)
{
    video_name_thread("get_video_stream");
    intptr_t value = (intptr_t)arg;
    int chn = (int)(value & CAPTURE_ARG_CHN_MASK);
    int coding = (int)(value >> CAPTURE_ARG_CODING_SHIFT);
    return (void*)(intptr_t)video_stream_to_file(chn, coding);
}

// Runs one thread per enabled row and waits for all of them. The return value is 0 whatever
// happened: thread results are dropped at the join, so failures show only in the log.
int sample_get_video_stream(void)
{
    pthread_t tids[FS_CHN_NUM];
    // tids[i] holds a valid thread only where this is true; the join loop relies on it to pass
    // over disabled rows and failed creations.
    bool started[FS_CHN_NUM] = {};
    for (int i = 0; i < FS_CHN_NUM; i++) {
        const chn_conf_row* row = &chn_conf[i];
        if (row->enable != 1)
            continue;
        int chn = video_row_enc_channel(row);
        intptr_t arg = ((intptr_t)video_row_coding(row) << CAPTURE_ARG_CODING_SHIFT) + chn;
        if (pthread_create(&tids[i], nullptr, get_video_stream, (void*)arg) != 0) {
            VIDEO_ERR("Create ChnNum%d get_video_stream failed\n", chn);
            continue;
        }
        started[i] = true;
    }
    for (int i = 0; i < FS_CHN_NUM; i++)
        if (started[i])
            pthread_join(tids[i], nullptr);
    return 0;
}

// One row of the select-driven writer.
struct byfd_row {
    bool active;   // enabled row
    int chn;
    int coding;
    int total;     // streams to write
    // Also numbers the next JPEG file; it rises only after a successful write, so these numbers
    // have no gaps.
    int count;     // streams written
    int enc_fd;    // readable while a stream is ready
    // Set once reception has started and cleared by byfd_stop, so only channels that were really
    // started are stopped.
    bool receiving;
    video_fd file;
    char name[VIDEO_PATH_SIZE];
};

// Stops every channel that receives; the files close with their rows.
static void byfd_stop(byfd_row* rows)
{
    for (int i = 0; i < FS_CHN_NUM; i++) {
        if (!rows[i].receiving)
            continue;
        if (IMP_Encoder_StopRecvPic(rows[i].chn) < 0)
            VIDEO_ERR_IN("sample_get_video_stream_byfd", "IMP_Encoder_StopRecvPic(%d) failed\n", rows[i].chn);
        // Cleared even when the stop failed: the failure is logged and the remaining rows still
        // get their turn.
        rows[i].receiving = false;
    }
}

// Prepares one row: names, output file, encoder descriptor, then reception. On failure the caller
// still runs byfd_stop, which deals with the rows opened before this one.
static int byfd_open(byfd_row* r, const chn_conf_row* row)
{
    r->active = true;
    r->chn = video_row_enc_channel(row);
    r->coding = video_row_coding(row);
    r->total = r->coding == IMP_ENC_TYPE_JPEG ? CAPTURE_JPEGS : CAPTURE_STREAMS;
    snprintf(r->name, sizeof(r->name), "%s/stream-%d.%s", VIDEO_OUT_DIR, r->chn,
             video_coding_name(r->coding));
    if (r->coding != IMP_ENC_TYPE_JPEG) {
        r->file.reset(open_stream_file(r->name));
        if (!r->file.ok()) {
            VIDEO_ERR_IN("sample_get_video_stream_byfd", "open %s failed:%s\n", r->name, strerror(errno));
            return -1;
        }
    }
    r->enc_fd = IMP_Encoder_GetFd(r->chn);
    // A descriptor beyond what select can watch is refused like a failed one.
    if (r->enc_fd < 0 || r->enc_fd >= FD_SETSIZE) {
        VIDEO_ERR_IN("sample_get_video_stream_byfd", "IMP_Encoder_GetFd(%d) failed\n", r->chn);
        return -1;
    }
    // Comes last, so that a row refused for its file or descriptor has no reception to undo.
    if (IMP_Encoder_StartRecvPic(r->chn) < 0) {
        VIDEO_ERR_IN("sample_get_video_stream_byfd", "IMP_Encoder_StartRecvPic(%d) failed\n", r->chn);
        return -1;
    }
    r->receiving = true;
    return 0;
}

// Moves one stream from encoder to file; byfd_loop calls it only after select has reported the
// row's descriptor readable.
static int byfd_take(byfd_row* r)
{
    encoder_stream stream;
    memset(&stream, 0, sizeof(stream));
    if (IMP_Encoder_GetStream(r->chn, &stream, true) < 0) {
        VIDEO_ERR_IN("sample_get_video_stream_byfd", "IMP_Encoder_GetStream(%d) failed\n", r->chn);
        return -1;
    }
    int ret = write_capture_stream(r->coding, r->name, r->count, r->file.get(), &stream);
    IMP_Encoder_ReleaseStream(r->chn, &stream);
    if (ret < 0)
        return -1;
    r->count++;
    return 0;
}

// Serves all rows from one thread until each has written its total, or until the first error. A
// JPEG row drops out after 2 pictures while an H.264 row goes on to 100.
static int byfd_loop(byfd_row* rows)
{
    for (;;) {
        fd_set readfds;
        // select overwrites the set with the ready descriptors, so it is built anew each round
        // from the rows that still want streams.
        FD_ZERO(&readfds);
        int maxfd = -1;
        for (int i = 0; i < FS_CHN_NUM; i++) {
            // The active test must come first: enc_fd and total of a disabled row were never
            // filled in.
            if (!rows[i].active || rows[i].count >= rows[i].total)
                continue;
            FD_SET(rows[i].enc_fd, &readfds);
            if (rows[i].enc_fd > maxfd)
                maxfd = rows[i].enc_fd;
        }
        // No descriptor was added, so every enabled row is complete; with no enabled row the loop
        // ends here in its first round.
        if (maxfd < 0)
            return 0;
        // Set again each round, since Linux select changes the timeout to the time left.
        struct timeval tv = {CAPTURE_SELECT_SEC, 0};
        // The first argument is the highest descriptor plus one: for descriptors 5 and 9 it is 10.
        int ret = select(maxfd + 1, &readfds, nullptr, nullptr, &tv);
        if (ret < 0) {
            VIDEO_ERR_IN("sample_get_video_stream_byfd", "select failed:%s\n", strerror(errno));
            return -1;
        }
        if (ret == 0)
            continue;
        for (int i = 0; i < FS_CHN_NUM; i++) {
            byfd_row* r = &rows[i];
            if (!r->active || r->count >= r->total || !FD_ISSET(r->enc_fd, &readfds))
                continue;
            // Takes a single stream per ready row and round, so a busy channel cannot keep the
            // others waiting.
            if (byfd_take(r) < 0)
                return -1;
        }
    }
}

int sample_get_video_stream_byfd(void)
{
    byfd_row rows[FS_CHN_NUM];
    // Only the fields that are read for disabled rows too get a start value; byfd_open fills the
    // rest.
    for (int i = 0; i < FS_CHN_NUM; i++) {
        rows[i].active = false;
        rows[i].count = 0;
        rows[i].receiving = false;
    }
    int ret = 0;
    for (int i = 0; i < FS_CHN_NUM && ret == 0; i++)
        if (chn_conf[i].enable == 1)
            ret = byfd_open(&rows[i], &chn_conf[i]);
    if (ret == 0)
        ret = byfd_loop(rows);
    // Runs on every path, also after a failed open or loop, so that no started channel keeps
    // receiving.
    byfd_stop(rows);
    return ret;
}

static int frame_to_file(int row_no)
{
    const chn_conf_row* row = &chn_conf[row_no];
    int chn = (int)row->index;
    char name[VIDEO_PATH_SIZE];
    // A 1920x1080 row in NV12 is written to frame1920x1080.nv12, any other pixel format to a .raw
    // file.
    snprintf(name, sizeof(name), row->fs_attr.pixFmt == PIX_FMT_NV12 ? "frame%dx%d.nv12" : "frame%dx%d.raw",
             row->fs_attr.picWidth, row->fs_attr.picHeight);
    video_fd fd(open(name, O_RDWR | O_CREAT, VIDEO_FILE_MODE));
    if (!fd.ok()) {
        VIDEO_ERR_IN("get_frame", "open %s failed:%s\n", name, strerror(errno));
        return -1;
    }
    // Twice the row's nrVBs: a row with 2 asks for a depth of 4.
    int depth = 2 * row->fs_attr.nrVBs;
    if (IMP_FrameSource_SetFrameDepth(chn, depth) < 0) {
        VIDEO_ERR_IN("get_frame", "IMP_FrameSource_SetFrameDepth(%d,%d) failed\n", chn, depth);
        return -1;
    }
    for (int i = 0; i < CAPTURE_FRAMES; i++) {
        IMPFrameInfo* frame = nullptr;
        if (IMP_FrameSource_GetFrame(chn, &frame) < 0) {
            VIDEO_ERR_IN("get_frame", "IMP_FrameSource_GetFrame(%d) i=%d failed\n", chn, i);
            return -1;
        }
        // Counting starts at 0, so this is the 51st frame. The other 99 are taken and given back
        // unwritten, yet a failure on any of them still makes the result -1.
        if (i == CAPTURE_FRAME_KEPT) {
            ssize_t n = write(fd.get(), (const void*)frame->virAddr, frame->size);
            // A short write counts as a failure too. The frame is released first, as the return
            // skips the release below.
            if (n != (ssize_t)frame->size) {
                IMP_FrameSource_ReleaseFrame(chn, frame);
                VIDEO_ERR_IN("get_frame", "chnNum=%d write frame i=%d failed\n", chn, i);
                return -1;
            }
        }
        if (IMP_FrameSource_ReleaseFrame(chn, frame) < 0) {
            VIDEO_ERR_IN("get_frame", "IMP_FrameSource_ReleaseFrame(%d) i=%d failed\n", chn, i);
            IMP_FrameSource_ReleaseFrame(chn, frame);
            return -1;
        }
    }
    IMP_FrameSource_SetFrameDepth(chn, 0);
    return 0;
}

void* get_frame(void* arg)
{
    video_name_thread("get_frame");
    return (void*)(intptr_t)frame_to_file((int)(intptr_t)arg);
}

// Runs one get_frame thread per enabled row. Unlike sample_get_video_stream it stops creating
// threads at the first failure and returns -1, but a failure inside a thread is only logged.
int sample_get_frame(void)
{
    pthread_t tids[FS_CHN_NUM];
    bool started[FS_CHN_NUM] = {};
    int ret = 0;
    for (int i = 0; i < FS_CHN_NUM; i++) {
        if (chn_conf[i].enable != 1)
            continue;
        // Passes the row number, not the channel: frame_to_file needs the row's picture attributes
        // and looks up the channel there.
        if (pthread_create(&tids[i], nullptr, get_frame, (void*)(intptr_t)i) != 0) {
            VIDEO_ERR("Create ChnNum%d get_frame failed\n", (int)chn_conf[i].index);
            ret = -1;
            break;
        }
        started[i] = true;
    }
    // Threads already running are joined before the failure is returned.
    for (int i = 0; i < FS_CHN_NUM; i++)
        if (started[i])
            pthread_join(tids[i], nullptr);
    return ret;
}
