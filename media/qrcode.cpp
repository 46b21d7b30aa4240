// QR-scanning thread on IVS channel 1 and its restart timer. The thread is
// created and stopped on the main thread (bring-up, restart timer) and
// stopped by the termination sequence; one control lock serialises those, so
// a stop never joins a thread that a concurrent create is replacing.
// last_qr_text and last_qr_time belong to the QR thread alone.
#include "media/qrcode.h"

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "bus/tmsg.h"
#include "common/log.h"
#include "common/soft_timer.h"
#include "common/xml_doc.h"
#include "control/usr_data.h"
#include "media/handoff_util.h"
#include "media/ivs_chn.h"

#define QR_TAG "tamzu_snapshot"
#define QR_SRC "media/qrcode.cpp"
#define QR_ERR(...)                                                                                       \
    imp_log_write(IMP_LOG_LEVEL_ERROR, imp_log_options, IMP_LOG_OUT_STDOUT, QR_TAG, QR_SRC, __LINE__, __func__, \
                  __VA_ARGS__)
#define QR_TALK(color, text) log_talk((color), "qrcode_thread", __LINE__, (text))

#define QR_POLL_TIMEOUT_MS 1000
#define QR_CALL_PAUSE_S 1
#define QR_MIN_TEXT 3
#define QR_FRAME_SKIP 23
// A time such as 2024-01-31 08:05:09 takes 19 characters and the terminator, 20 of the 32 bytes.
#define QR_TIME_TEXT_SIZE 32

std::atomic<int> qr_running{0};

static std::mutex qr_ctl_lock;  // held by qr_thread_create and qr_thread_stop
static pthread_t qr_thread_id;
// Set only after pthread_create succeeded and cleared by the join, so the same thread id is never
// joined twice.
static bool qr_thread_held = false;  // qr_thread_id names a thread not yet joined

// One byte more than is compared, for the terminator. It starts out empty, so the first accepted
// text, at least 3 bytes long, cannot pass for a repeat.
static char last_qr_text[QR_TEXT_KEEP + 1];
static struct timespec last_qr_time;

// Fields not named here stay zero from the memset.
void scancode_fill_param(scancode_param* p)
{
    memset(p, 0, sizeof(*p));
    p->width = 1280;
    p->height = 720;
    p->frame_skip = QR_FRAME_SKIP;
    p->types[0] = SCANCODE_TYPE_QRCODE;
    p->types[1] = 0;
}

// Returns the interface through the pointer before the channel starts, so the caller holds it for
// the teardown even when ivs_chn_start fails.
int sample_ivs_scancode_start(int grp_num, int chn_num, IMPIVSInterface** interface)
{
    scancode_param param;
    scancode_fill_param(&param);
    *interface = ScanCodeInterfaceInit(&param);
    if (!*interface) {
        QR_ERR("ScanCodeInterfaceInit(%d) failed\n", grp_num);
        return -1;
    }
    return ivs_chn_start(grp_num, chn_num, *interface, {QR_TAG, QR_SRC, __func__});
}

int sample_ivs_scancode_stop(int chn_num, IMPIVSInterface* interface)
{
    if (ivs_chn_stop(chn_num, {QR_TAG, QR_SRC, __func__}) < 0)
        return -1;
    // Reached only once the channel has stopped; after a failed stop the interface is left alone,
    // as the channel may still be using it.
    ScanCodeInterfaceExit(interface);
    return 0;
}

// One journal line: local time, a blank, then the text.
static void qr_journal(const char* text)
{
    char now[QR_TIME_TEXT_SIZE];
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(now, sizeof(now), "%Y-%m-%d %H:%M:%S", &tm);
    // Opened and closed for each line, so nothing stays buffered between lines. If the file cannot
    // be opened, the line is lost and the thread goes on.
    FILE* f = fopen(QR_JOURNAL_PATH, "a+");
    if (!f)
        return;
    fprintf(f, "%s %s\n", now, text);
    fclose(f);
}

void tamzu_send_qr_result(const char* text)
{
    xml_doc d;
    xml_doc_set_text(d, "/params/data", text);
    log_talk(LOG_RED, "tamzu_send_qr_result", __LINE__, "请求" QR_RESULT_URL);
    const char* body = xml_doc_to_string(d);
    tmsg m;
    m.request(QR_RESULT_URL, body);
    log_body("tamzu_send_qr_result", body);
}

int qr_check_and_send(const char* type_name, const char* text)
{
    if (!type_name || !text || strlen(text) < QR_MIN_TEXT || strcmp(type_name, "QRCODE") != 0)
        return -1;
    struct timespec now;
    // The monotonic clock keeps the repeat window unaffected when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A text of 600 bytes gives 512 here, so two long texts that differ only after byte 512 count
    // as the same.
    size_t n = strnlen(text, QR_TEXT_KEEP);
    // Whole texts cut to their first 512 bytes: a prefix of the stored text
    // is no repeat.
    bool same = strlen(last_qr_text) == n && memcmp(text, last_qr_text, n) == 0;
    // Only the seconds fields are compared: a text stored at 10.9 s is reported again at 12.0 s
    // (12 - 10 = 2), while one stored at 10.0 s is still dropped at 11.9 s. A repeat does not
    // renew last_qr_time, so a code held before the camera is reported again about every 2
    // seconds.
    if (now.tv_sec - last_qr_time.tv_sec < QR_REPEAT_S && same)
        return 0;
    fprintf(stderr, "QrScanner content: %s [len:%d]\n", text, (int)n);
    tamzu_send_qr_result(text);
    memcpy(last_qr_text, text, n);
    last_qr_text[n] = '\0';
    last_qr_time = now;
    return 0;
}

enum qr_pass { QR_PASS_ON, QR_PASS_PAUSED, QR_PASS_END };

// Acts on the channel only when the call state changes; the caller's paused flag remembers that
// input is off. During a call it returns QR_PASS_PAUSED once a second, which lets the loop look at
// qr_running again.
static qr_pass qr_call_pause(bool* paused, const char** reason)
{
    bool in_call = Global_usr_data.in_call != 0;
    if (in_call && !*paused) {
        *paused = true;
        if (IMP_IVS_StopRecvPic(QR_CHN) < 0) {
            QR_ERR("IMP_IVS_StopRecvPic(%d) failed\n", QR_CHN);
            *reason = "IMP_IVS_StopRecvPic failed";
            return QR_PASS_END;
        }
        QR_TALK(LOG_GREEN, "enter call, pause scancode");
    }
    if (in_call) {
        std::this_thread::sleep_for(std::chrono::seconds(QR_CALL_PAUSE_S));
        return QR_PASS_PAUSED;
    }
    if (*paused) {
        *paused = false;
        QR_TALK(LOG_GREEN, "exit call, recover scancode");
        if (IMP_IVS_StartRecvPic(QR_CHN) < 0) {
            QR_ERR("IMP_IVS_StartRecvPic(%d) failed\n", QR_CHN);
            *reason = "IMP_IVS_StartRecvPic failed";
            return QR_PASS_END;
        }
    }
    return QR_PASS_ON;
}

// One poll, check and release; -1 with the reason set ends the thread.
static int qr_poll_once(const char** reason)
{
    // The bounded wait lets the thread notice a cleared qr_running. Any negative return ends the
    // thread, and the restart timer then brings up a fresh one.
    if (IMP_IVS_PollingResult(QR_CHN, QR_POLL_TIMEOUT_MS) < 0) {
        QR_ERR("IMP_IVS_PollingResult(%d, %d) failed\n", QR_CHN, QR_POLL_TIMEOUT_MS);
        *reason = "IMP_IVS_PollingResult failed";
        return -1;
    }
    void* result = nullptr;
    if (IMP_IVS_GetResult(QR_CHN, &result) < 0) {
        QR_ERR("IMP_IVS_GetResult(%d) failed\n", QR_CHN);
        *reason = "IMP_IVS_GetResult failed";
        return -1;
    }
    const scancode_result* r = (const scancode_result*)result;
    if (r && r->count != 0) {
        for (int i = 0; i < r->count && i < SCANCODE_MAX_CODES; i++)
            qr_check_and_send(r->codes[i].type_name, r->codes[i].text);
    }
    // Released only after the loop, because r and its texts point into the result.
    if (IMP_IVS_ReleaseResult(QR_CHN, result) < 0) {
        QR_ERR("IMP_IVS_ReleaseResult(%d) failed\n", QR_CHN);
        *reason = "IMP_IVS_ReleaseResult failed";
        return -1;
    }
    return 0;
}

static void qr_thread_restart(soft_timer*, void*)
{
    // The thread does not clear qr_running when it ends by itself, so the stop must come first: it
    // clears the flag and joins the old thread. A create alone would find both flags set and
    // return with "Already create".
    qr_thread_stop();
    qr_thread_create();
}

static void* qrcode_thread(void*)
{
    // Stays "null" when the loop ends because qr_running was cleared, so an ordinary stop is
    // journaled as "[ERROR]:null".
    const char* reason = "null";
    qr_journal("Create qrcode_thread!!!");
    media_thread_begin("qrcode_thread");
    bool paused = false;
    IMPIVSInterface* interface = nullptr;
    if (sample_ivs_scancode_start(QR_GROUP, QR_CHN, &interface) < 0) {
        QR_ERR("sample_ivs_scancode_start(%d, %d) failed\n", QR_GROUP, QR_CHN);
        reason = "sample_ivs_scancode_start failed";
    } else {
        while (qr_running) {
            qr_pass pass = qr_call_pause(&paused, &reason);
            if (pass == QR_PASS_END)
                break;
            if (pass == QR_PASS_PAUSED)
                continue;
            if (qr_poll_once(&reason) < 0)
                break;
        }
    }
    if (sample_ivs_scancode_stop(QR_CHN, interface) < 0) {
        QR_ERR("sample_ivs_scancode_stop(1) failed\n");
        // Replaces an earlier reason, so the journal then names the failed stop and not what ended
        // the loop.
        reason = "sample_ivs_scancode_stop failed";
    }
    char end_line[QR_TIME_TEXT_SIZE * 2];
    snprintf(end_line, sizeof(end_line), "[ERROR]:%s", reason);
    qr_journal(end_line);
    QR_TALK(LOG_GREEN, "Exit thread successfully!");
    // The thread cannot join itself, so it leaves its replacement to the timer callback.
    soft_timer_add(&Global_usr_data.qr_restart_timer, QR_RESTART_DELAY_MS, qr_thread_restart, nullptr);
    return nullptr;
}

// Caller holds qr_ctl_lock.
static void qr_join_locked(void)
{
    if (!qr_thread_held)
        return;
    pthread_join(qr_thread_id, nullptr);
    qr_thread_held = false;
}

void qr_thread_create(void)
{
    std::lock_guard<std::mutex> held(qr_ctl_lock);
    if (qr_thread_held && qr_running) {
        // Still scanning; a thread that ended by itself is joined below.
        log_talk(LOG_RED, "qr_thread_create", __LINE__, "Already create");
        return;
    }
    qr_join_locked();
    // Set before the thread exists; otherwise it could read 0 and leave its loop at once.
    qr_running = 1;
    if (pthread_create(&qr_thread_id, nullptr, qrcode_thread, nullptr) != 0) {
        log_talk(LOG_RED, "qr_thread_create", __LINE__, "pthread_create qr_thread_pid err!\n");
        qr_running = 0;
        return;
    }
    qr_thread_held = true;
}

// Blocks until the thread has ended, including a running poll or call pause and the channel
// teardown. The lock is held meanwhile, so the QR thread must never call this or qr_thread_create:
// the join would wait forever.
void qr_thread_stop(void)
{
    std::lock_guard<std::mutex> held(qr_ctl_lock);
    // A cleared flag alone is not enough to return, since a thread may still be waiting to be
    // joined.
    if (!qr_running && !qr_thread_held)
        return;
    qr_running = 0;
    qr_join_locked();
}
