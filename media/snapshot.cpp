// Snapshot thread: turns frame-source channel 3 on, grabs one JPEG into
// "/tmp/vi_tmp.jpg", turns the channel off and reports the file. Its creator
// (the bus receive thread for a command, the person-detection thread for a
// hit) waits for it. The snapshot lock makes grabs run one at a time, from
// before channel 3 goes on until the report is sent.
#include "media/snapshot.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "bus/tmsg.h"
#include "common/log.h"
#include "common/xml_doc.h"
#include "media/handoff_util.h"
#include "platform/imp.h"
#include "t31_video_port/t31_video.h"

#define SNAP_TAG "tamzu_snapshot"
#define SNAP_SRC "media/snapshot.cpp"
#define SNAP_ERR(...)                                                                                     \
    imp_log_write(IMP_LOG_LEVEL_ERROR, imp_log_options, IMP_LOG_OUT_STDOUT, SNAP_TAG, SNAP_SRC, __LINE__, \
                  "snapshot_thread", __VA_ARGS__)

person_box_t person_box;
std::atomic<int> motion_detected{0};

static std::mutex snapshot_lock;

// The hit this snapshot reports, or none for a command snapshot.
struct snapshot_job {
    bool hit;
    person_box_t box;
};

const char* snapshot_report_text(const person_box_t* hit, char* out, unsigned size)
{
    xml_doc d;
    xml_doc_set_text(d, "/params/url", SNAPSHOT_PATH);
    if (hit) {
        xml_doc_set_int(d, "/params/cnt", 1);
        xml_doc_set_int(d, "/params/rect0/sx", hit->x);
        xml_doc_set_int(d, "/params/rect0/sy", hit->y);
        xml_doc_set_int(d, "/params/rect0/ex", hit->x + hit->w);
        xml_doc_set_int(d, "/params/rect0/ey", hit->y + hit->h);
        xml_doc_set_int(d, "/params/rect0/confidence", hit->confidence);
    }
    snprintf(out, size, "%s", xml_doc_to_string(d));
    return out;
}

static void snapshot_report(const snapshot_job* job)
{
    char text[TMSG_BUF_SIZE / 8];
    const char* url = job->hit ? SNAPSHOT_MOVE_URL : SNAPSHOT_COMMAND_URL;
    snapshot_report_text(job->hit ? &job->box : nullptr, text, sizeof(text));
    log_talk(LOG_RED, "snapshot_thread", __LINE__, job->hit ? "请求" SNAPSHOT_MOVE_URL : "请求" SNAPSHOT_COMMAND_URL);
    tmsg m;
    m.request(url, text);
    log_body("snapshot_thread", text);
}

// A symbolic link planted at the snapshot path is removed, so that the grab
// creates a plain file instead of writing wherever the link points (the grab
// itself refuses to follow one).
static void snapshot_drop_link(void)
{
    struct stat st;
    if (lstat(SNAPSHOT_PATH, &st) == 0 && S_ISLNK(st.st_mode)) {
        SNAP_ERR("%s is a symbolic link; removed\n", SNAPSHOT_PATH);
        unlink(SNAPSHOT_PATH);
    }
}

// Grabs one picture with channel 3 on; 0 when the file is written and the
// channel is off again.
static int snapshot_grab(void)
{
    int chn = (int)chn_conf[VIDEO_SNAP_ROW].index;
    if (IMP_FrameSource_EnableChn(chn) < 0) {
        SNAP_ERR("snapshot ImpStreamOn failed\n");
        return -1;
    }
    snapshot_drop_link();
    int grabbed = sample_get_jpeg_snap(SNAPSHOT_PATH);
    if (grabbed < 0)
        SNAP_ERR("snapshot Get H264 stream failed\n");
    int ret = IMP_FrameSource_DisableChn(chn);
    if (ret < 0) {
        SNAP_ERR("IMP_FrameSource_DisableChn(%d) error: %d\n", chn, ret);
        return -1;
    }
    return grabbed < 0 ? -1 : 0;
}

static void* snapshot_thread(void* arg)
{
    const snapshot_job* job = (const snapshot_job*)arg;
    media_thread_begin("snapshot_thread");
    std::lock_guard<std::mutex> held(snapshot_lock);
    if (snapshot_grab() == 0) {
        snapshot_report(job);
        log_talk(LOG_GREEN, "snapshot_thread", __LINE__, "Exit thread successfully!");
    }
    // Reported or not, a hit never outlives its snapshot.
    if (job->hit)
        motion_detected = 0;
    return nullptr;
}

int snapshot_thread_create(const person_box_t* hit)
{
    snapshot_job job = {hit != nullptr, {}};
    if (hit)
        job.box = *hit;
    pthread_t tid;
    if (pthread_create(&tid, nullptr, snapshot_thread, &job) != 0) {
        log_talk(LOG_RED, "snapshot_thread_create", __LINE__, "pthread_create snapshot_thread_create err!\n");
        return -1;
    }
    return pthread_join(tid, nullptr);
}
