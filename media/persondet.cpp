// Person detection thread on IVS channel 0. Start and stop requests come from
// the bus receive thread, the main thread and the termination sequence; at
// most one thread owns channel 0 at a time: a start that comes while the
// previous thread is still ending (in its poll, its hit pause or its
// teardown) is handed to that thread, which runs detection again once it has
// released the channel.
#include "media/persondet.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "control/usr_data.h"
#include "media/handoff_util.h"
#include "media/ivs_chn.h"
#include "media/snapshot.h"

#define PD_TAG "tamzu_persondet"
#define PD_SRC "media/persondet.cpp"
#define PD_ERR(...)                                                                                       \
    imp_log_write(IMP_LOG_LEVEL_ERROR, imp_log_options, IMP_LOG_OUT_STDOUT, PD_TAG, PD_SRC, __LINE__, __func__, \
                  __VA_ARGS__)
#define PD_TALK(color, text) log_talk((color), "persondet_thread", __LINE__, (text))

#define PD_CALL_PAUSE_S 1
#define PD_POLL_TIMEOUT_MS (-1)  // the platform waits at most 10 s
#define PD_SCORE 0.45f

std::atomic<int> persondet_running{0};
std::atomic<uint8_t> persondet_last_sensitivity{0};

// pd_lock guards the thread's existence and a start waiting for it.
static std::mutex pd_lock;
static bool pd_thread_alive = false;
static bool pd_start_pending = false;

static int32_t sense_of(uint8_t sensitivity)
{
    return sensitivity == 0 ? 2 : 0;
}

void persondet_fill_param(persondet_param* p, uint8_t sensitivity)
{
    memset(p, 0, sizeof(*p));
    p->ptime = 1;
    p->frame_skip = 23;
    p->frameWidth = PERSONDET_FRAME_WIDTH;
    p->frameHeight = PERSONDET_FRAME_HEIGHT;
    p->sense = sense_of(sensitivity);
    p->score = PD_SCORE;
    p->detdist = 3;
    p->enable_move = 0;
    p->move_mode = 1;
    p->move_sense = 2;
    p->move_min_h = 20;
    p->move_min_w = 20;
    p->enable_perm = 0;
    p->perms[0].x = 100;
    p->perms[0].y = 100;
    p->perms[0].w = 292;
    p->perms[0].h = 292;
    p->perms[0].kind = 2;
    p->perms[1].x = 320;
    p->perms[1].y = 80;
    p->perms[1].w = 600;
    p->perms[1].h = 300;
    p->perms[1].kind = 0;
    p->permcnt = 2;
    p->mod = 1;
    p->is_update = 0;
    p->prediction = 0.0f;
    p->track_mode = 0;
}

int32_t persondet_confidence(float confidence)
{
    // NaN fails both tests and becomes 0; infinities end at the bounds.
    if (!(confidence >= 0.0f))
        confidence = 0.0f;
    if (confidence > 1.0f)
        confidence = 1.0f;
    return (int32_t)(confidence * 1000.0f);
}

int sample_ivs_persondet_init(int grp_num)
{
    if (IMP_IVS_CreateGroup(grp_num) < 0) {
        PD_ERR("IMP_IVS_CreateGroup(%d) failed\n", grp_num);
        return -1;
    }
    return 0;
}

int sample_ivs_persondet_exit(int grp_num)
{
    if (IMP_IVS_DestroyGroup(grp_num) < 0) {
        PD_ERR("IMP_IVS_DestroyGroup(%d) failed\n", grp_num);
        return -1;
    }
    return 0;
}

int sample_ivs_persondet_start(int grp_num, int chn_num, IMPIVSInterface** interface)
{
    int version = PersonDetGetVersion();
    if (version != PERSONDET_VERSION) {
        printf("The version numbers of head file and lib do not match, head file version: %08x, lib version: "
               "%08x\n",
               PERSONDET_VERSION, version);
        return -1;
    }
    persondet_param param;
    persondet_fill_param(&param, Global_usr_data.sensitivity);
    *interface = PersonDetInterfaceInit(&param);
    if (!*interface) {
        PD_ERR("IMP_IVS_CreateGroup(%d) failed\n", grp_num);
        return -1;
    }
    return ivs_chn_start(grp_num, chn_num, *interface, {PD_TAG, PD_SRC, __func__});
}

int sample_ivs_persondet_stop(int chn_num, IMPIVSInterface* interface)
{
    if (ivs_chn_stop(chn_num, {PD_TAG, PD_SRC, __func__}) < 0)
        return -1;
    PersonDetInterfaceExit(interface);
    return 0;
}

// Applies a changed sensitivity to the running channel; -1 on a failed call.
static int persondet_apply_sensitivity(void)
{
    uint8_t sensitivity = Global_usr_data.sensitivity;
    if (sensitivity == persondet_last_sensitivity)
        return 0;
    persondet_last_sensitivity = sensitivity;
    persondet_param param;
    if (IMP_IVS_GetParam(PERSONDET_CHN, &param) < 0) {
        PD_ERR("IMP_IVS_GetParam(%d) failed\n", PERSONDET_CHN);
        return -1;
    }
    param.is_update = 1;
    param.sense = sense_of(sensitivity);
    if (IMP_IVS_SetParam(PERSONDET_CHN, &param) < 0) {
        PD_ERR("IMP_IVS_SetParam(%d) failed\n", PERSONDET_CHN);
        return -1;
    }
    printf("改变检测灵敏度:sense=%d\n", param.sense);
    return 0;
}

enum pd_pass { PD_PASS_ON, PD_PASS_PAUSED, PD_PASS_END };

// The call pause: input stops while Global_usr_data.in_call is set.
static pd_pass persondet_call_pause(bool* paused)
{
    bool in_call = Global_usr_data.in_call != 0;
    if (in_call && !*paused) {
        *paused = true;
        if (IMP_IVS_StopRecvPic(PERSONDET_CHN) < 0) {
            PD_ERR("IMP_IVS_StopRecvPic(0) failed\n");
            return PD_PASS_END;
        }
        PD_TALK(LOG_GREEN, "enter call, pause person det");
    }
    if (in_call) {
        std::this_thread::sleep_for(std::chrono::seconds(PD_CALL_PAUSE_S));
        return PD_PASS_PAUSED;
    }
    if (*paused) {
        *paused = false;
        PD_TALK(LOG_GREEN, "exit call, recover person det");
        if (IMP_IVS_StartRecvPic(PERSONDET_CHN) < 0) {
            PD_ERR("bodydet IMP_IVS_StartRecvPic failed\n");
            return PD_PASS_END;
        }
    }
    return PD_PASS_ON;
}

// Examines the persons of one result in order; true on the first whose box
// overlaps the motion rectangle, with person_box holding it.
static bool persondet_examine(const persondet_param_output_t* out)
{
    int count = out->count;
    if (count < 0)
        count = 0;
    if (count > PERSONDET_MAX_PERSONS)
        count = PERSONDET_MAX_PERSONS;  // the record holds no more
    for (int i = 0; i < count; i++) {
        const persondet_person* p = &out->person[i];
        int32_t confidence = persondet_confidence(p->confidence);
        printf("person count:%d trackID classID: %d confidence: %d \n", count, p->track_id, confidence);
        printf("person range:(%d-%d), (%d-%d)\n", p->x0, p->x1, p->y0, p->y1);
        int left = Global_usr_data.sx * PERSONDET_FRAME_WIDTH / 100;
        int right = Global_usr_data.ex * PERSONDET_FRAME_WIDTH / 100;
        int top = Global_usr_data.sy * PERSONDET_FRAME_HEIGHT / 100;
        int bottom = Global_usr_data.ey * PERSONDET_FRAME_HEIGHT / 100;
        printf("web range:(%d-%d), (%d-%d)\n", left, right, top, bottom);
        person_box = {p->x0, p->y0, p->x1 - p->x0, p->y1 - p->y0, confidence};
        if (p->y0 < bottom && top < p->y1 && p->x0 < right && left < p->x1)
            return true;
    }
    return false;
}

// One hit: input off, the snapshot of this hit, the time-out, input on.
static int persondet_hit(void)
{
    person_box_t hit = person_box;
    motion_detected = 1;
    if (IMP_IVS_StopRecvPic(PERSONDET_CHN) < 0) {
        PD_ERR("IMP_IVS_StopRecvPic(0) failed\n");
        return -1;
    }
    snapshot_thread_create(&hit);
    std::this_thread::sleep_for(std::chrono::seconds(Global_usr_data.timeout));
    if (IMP_IVS_StartRecvPic(PERSONDET_CHN) < 0) {
        PD_ERR("IMP_IVS_StartRecvPic(0, 0) failed\n");
        return -1;
    }
    return 0;
}

// One poll, examine and release; -1 ends the thread.
static int persondet_poll_once(void)
{
    if (IMP_IVS_PollingResult(PERSONDET_CHN, PD_POLL_TIMEOUT_MS) < 0) {
        PD_ERR("IMP_IVS_PollingResult(%d, %d) failed\n", PERSONDET_CHN, PD_POLL_TIMEOUT_MS);
        return -1;
    }
    void* result = nullptr;
    if (IMP_IVS_GetResult(PERSONDET_CHN, &result) < 0) {
        PD_ERR("IMP_IVS_GetResult(%d) failed\n", PERSONDET_CHN);
        return -1;
    }
    bool hit = result && persondet_examine((const persondet_param_output_t*)result);
    if (IMP_IVS_ReleaseResult(PERSONDET_CHN, result) < 0) {
        PD_ERR("IMP_IVS_ReleaseResult(%d) failed\n", PERSONDET_CHN);
        return -1;
    }
    return hit ? persondet_hit() : 0;
}

// One run of detection, from the channel's start to its teardown.
static void persondet_session(void)
{
    persondet_last_sensitivity = Global_usr_data.sensitivity;
    media_thread_begin("persondet_thread");
    bool paused = false;
    IMPIVSInterface* interface = nullptr;
    if (sample_ivs_persondet_start(PERSONDET_GROUP, PERSONDET_CHN, &interface) < 0) {
        persondet_running = 0;
        PD_ERR("bodydet sample_ivs_persondet_start failed\n");
    }
    while (persondet_running) {
        if (persondet_apply_sensitivity() < 0)
            break;
        pd_pass pass = persondet_call_pause(&paused);
        if (pass == PD_PASS_END)
            break;
        if (pass == PD_PASS_PAUSED)
            continue;
        if (persondet_poll_once() < 0)
            break;
    }
    printf("person_det_thread exit\n");
    persondet_running = 0;
    if (sample_ivs_persondet_stop(PERSONDET_CHN, interface) < 0) {
        PD_ERR("sample_ivs_persondet_stop(0) failed\n");
        return;
    }
    printf("person_det_thread exit2\n");
    PD_TALK(LOG_GREEN, "Exit person_det_thread successfully!");
}

// After a session: true when a start waits, which then takes over.
static bool persondet_take_start(void)
{
    std::lock_guard<std::mutex> held(pd_lock);
    if (pd_start_pending) {
        pd_start_pending = false;
        persondet_running = 1;
        return true;
    }
    pd_thread_alive = false;
    return false;
}

static void* persondet_thread(void*)
{
    do {
        persondet_session();
    } while (persondet_take_start());
    return nullptr;
}

void persondet_thread_create(void)
{
    std::lock_guard<std::mutex> held(pd_lock);
    if (pd_thread_alive) {
        if (persondet_running) {
            log_talk(LOG_RED, "persondet_thread_create", __LINE__, "Already create");
        } else {
            pd_start_pending = true;
            log_talk(LOG_YELLOW, "persondet_thread_create", __LINE__, "previous thread still ending, start deferred");
        }
        return;
    }
    // Set here, not by the thread: a stop that comes before the thread runs
    // must not be undone by it.
    persondet_running = 1;
    pthread_t tid;
    if (pthread_create(&tid, nullptr, persondet_thread, nullptr) != 0) {
        persondet_running = 0;
        log_talk(LOG_RED, "persondet_thread_create", __LINE__, "pthread_create persondet_thread_pid err!\n");
        return;
    }
    pthread_detach(tid);
    pd_thread_alive = true;
}

void persondet_thread_stop(void)
{
    std::lock_guard<std::mutex> held(pd_lock);
    pd_start_pending = false;
    persondet_running = 0;
}
