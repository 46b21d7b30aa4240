/*
 * System calls of the stand-in: init and exit, bindings, the ISP and sensor,
 * the overlay pool, and the test controls of imp_host.h.
 */
#include "platform/host_env.h"
#include "platform/imp_host.h"
#include "platform/picture.h"
#include "platform/platform_state.h"

#include <unistd.h>

#include <cstring>

namespace imp_host {

// The one instance is made on the first call and never deleted, so threads or static destructors
// that still run while the process exits can keep using it. Its fields are read and changed under
// its lock, which each caller takes for itself.
platform_state &state()
{
    static platform_state *s = new platform_state;
    return *s;
}

// Blocks until each worker has returned, so the caller must not hold a lock that a worker needs in
// order to finish. The joinable test matters because joining an empty std::thread throws.
void join_all(std::vector<std::thread> &workers)
{
    for (std::thread &t : workers)
        if (t.joinable())
            t.join();
    workers.clear();
}

// Takes down channels, groups and bindings in two phases: under the lock it marks everything as
// gone, wakes the waiters and collects threads and descriptors; after releasing the lock it joins
// and closes them. The ISP, sensor and tuning flags stay as they are, so IMP_System_Init can
// follow directly. With nothing set up it simply finds nothing to do.
void teardown_all()
{
    platform_state &s = state();
    std::vector<std::thread> workers;
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> held(s.lock);
        for (fs_channel &ch : s.fs) {
            // The frame source channels live inside the state and are cleared field by field. This
            // counter goes up instead of back to zero, so a value taken before the teardown no
            // longer matches.
            ch.worker_gen++;
            ch.wake.notify_all();
            ch.frames.notify_all();
            // The thread is moved out because it can only be joined once the lock is free; the
            // moved-from member is empty and can take a new worker later.
            if (ch.worker.joinable())
                workers.push_back(std::move(ch.worker));
            ch.created = ch.enabled = false;
            ch.attr = IMPFSChnAttr{};
            ch.source = -1;
            ch.next_due_us = 0;
            ch.depth = 0;
            ch.kept.clear();
            ch.handed.clear();
            ch.spare.clear();
            ch.seq = 0;
        }
        for (auto &ch : s.enc) {
            if (!ch)
                continue;
            // Set before the wake-ups, so that a thread they wake finds the flag already true.
            ch->destroyed = true;
            ch->work.notify_all();
            ch->streams.notify_all();
            if (ch->worker.joinable())
                workers.push_back(std::move(ch->worker));
            // The descriptor is saved before the slot lets go of the channel below, since
            // afterwards it could not be reached from here.
            if (ch->event_fd >= 0)
                fds.push_back(ch->event_fd);
            ch->event_fd = -1;
            ch.reset();
        }
        for (auto &ch : s.ivs) {
            if (!ch)
                continue;
            ch->destroyed = true;
            ch->work.notify_all();
            ch->ready.notify_all();
            if (ch->worker.joinable())
                workers.push_back(std::move(ch->worker));
            ch.reset();
        }
        for (bool &g : s.enc_group)
            g = false;
        for (bool &g : s.ivs_group)
            g = false;
        s.binds.clear();
        s.system_up = false;
    }
    // The lock is free by now. Joining while holding it would deadlock with a worker that needs it
    // to finish.
    join_all(workers);
    // Closing comes after the joins: a worker still running could otherwise use a descriptor
    // number that the process has already given to something else.
    for (int fd : fds)
        ::close(fd);
}

namespace {

// Accepts null because the callers build their argument text before they check the pointers. A
// cell with device 0, group 1 and output 0 becomes "0,1,0".
std::string cell_text(const IMPCell *c)
{
    return c ? strf("%d,%d,%d", c->deviceID, c->groupID, c->outputID) : std::string("null");
}

bool same_cell(const IMPCell &a, const IMPCell &b)
{
    return a.deviceID == b.deviceID && a.groupID == b.groupID && a.outputID == b.outputID;
}

// Caller holds the lock.
bool cell_exists(platform_state &s, const IMPCell &c, bool as_source)
{
    // Only a created frame source channel can be a source, with groupID as the channel number. The
    // range tests come first because groupID is then used as an array index.
    if (as_source)
        return c.deviceID == DEV_ID_FS && c.groupID >= 0 && c.groupID < IMP_FS_MAX_CHN && s.fs[c.groupID].created;
    // A destination is an encoder or IVS group that has been created; any other device is refused.
    // outputID plays no part in this check.
    if (c.deviceID == DEV_ID_ENC)
        return c.groupID >= 0 && c.groupID < IMP_ENC_MAX_GROUP && s.enc_group[c.groupID];
    if (c.deviceID == DEV_ID_IVS)
        return c.groupID >= 0 && c.groupID < IMP_IVS_MAX_GROUP && s.ivs_group[c.groupID];
    return false;
}

// Runs a call that only checks and sets ISP flags.
template <class Body>
int isp_call(const char *name, const std::string &args, Body &&body)
{
    // The body runs with the state lock held and gets the state passed in. It must not lock again,
    // as std::mutex is not recursive. Its return value becomes the result of the call: 0 for
    // success, -1 for refusal.
    return run_call(name, -1, args, [&] {
        platform_state &s = state();
        std::lock_guard<std::mutex> held(s.lock);
        return body(s);
    });
}

// The board's one sensor and where it sits.
constexpr const char *kSensorName = "gc2053";
constexpr int kSensorAddr = 0x37;
constexpr int kSensorAdapter = 0;

// All five fields must match. The comparisons are bounded by the array sizes, so a name that fills
// its array without a terminating zero is not read past its end.
bool board_sensor(const IMPSensorInfo &info)
{
    return std::strncmp(info.name, kSensorName, sizeof info.name) == 0 && info.cbus_type == IMP_SENSOR_CBUS_I2C &&
           std::strncmp(info.i2c.type, kSensorName, sizeof info.i2c.type) == 0 && info.i2c.addr == kSensorAddr &&
           info.i2c.i2c_adapter_id == kSensorAdapter;
}

// Shared by the four picture setters. The value goes into the argument text and is not stored; the
// result depends only on whether tuning is enabled.
int tuning_setter(const char *name, unsigned char value)
{
    return isp_call(name, strf("value=%u", value), [&](platform_state &s) {
        if (!s.tuning) {
            host_log("%s: tuning is not enabled", name);
            return -1;
        }
        return 0;
    });
}

} // namespace
} // namespace imp_host

using namespace imp_host;

extern "C" {

// The required order is IMP_ISP_Open, IMP_ISP_AddSensor, IMP_ISP_EnableSensor, then this call. A
// second call fails until IMP_System_Exit has cleared the flag.
int IMP_System_Init(void)
{
    return run_call("IMP_System_Init", -1, "", [] {
        platform_state &s = state();
        std::lock_guard<std::mutex> held(s.lock);
        if (!s.isp_open || !s.sensor_added || !s.sensor_enabled) {
            host_log("IMP_System_Init: open the ISP, add and enable the sensor first");
            return -1;
        }
        if (s.system_up) {
            host_log("IMP_System_Init: already initialised");
            return -1;
        }
        s.system_up = true;
        return 0;
    });
}

int IMP_System_Exit(void)
{
    return run_call("IMP_System_Exit", -1, "", [] {
        teardown_all();
        return 0;
    });
}

// Both ends must exist before they are bound, so the channel and the group have to be created
// first.
int IMP_System_Bind(const IMPCell *srcCell, const IMPCell *dstCell)
{
    std::string args = "src=" + cell_text(srcCell) + " dst=" + cell_text(dstCell);
    return run_call("IMP_System_Bind", srcCell ? srcCell->groupID : -1, args, [&] {
        platform_state &s = state();
        std::lock_guard<std::mutex> held(s.lock);
        if (!srcCell || !dstCell) {
            host_log("IMP_System_Bind: null cell");
            return -1;
        }
        if (!s.system_up) {
            host_log("IMP_System_Bind: the system is not initialised");
            return -1;
        }
        if (!cell_exists(s, *srcCell, true) || !cell_exists(s, *dstCell, false)) {
            host_log("IMP_System_Bind(%s): no such source or destination", args.c_str());
            return -1;
        }
        // Only an identical pair counts as a duplicate. One source may feed several destinations:
        // frame source 0 to encoder group 0 and frame source 0 to IVS group 0 are two separate
        // bindings.
        for (const binding &b : s.binds)
            if (same_cell(b.src, *srcCell) && same_cell(b.dst, *dstCell)) {
                host_log("IMP_System_Bind(%s): already bound", args.c_str());
                return -1;
            }
        s.binds.push_back({*srcCell, *dstCell});
        return 0;
    });
}

int IMP_System_UnBind(const IMPCell *srcCell, const IMPCell *dstCell)
{
    std::string args = "src=" + cell_text(srcCell) + " dst=" + cell_text(dstCell);
    return run_call("IMP_System_UnBind", srcCell ? srcCell->groupID : -1, args, [&] {
        platform_state &s = state();
        std::lock_guard<std::mutex> held(s.lock);
        if (!srcCell || !dstCell)
            return -1;
        // IMP_System_Bind keeps pairs unique, so the first match is the only one. Returning right
        // after the erase also avoids using the iterator that it invalidates.
        for (auto it = s.binds.begin(); it != s.binds.end(); ++it)
            if (same_cell(it->src, *srcCell) && same_cell(it->dst, *dstCell)) {
                s.binds.erase(it);
                return 0;
            }
        host_log("IMP_System_UnBind(%s): not bound", args.c_str());
        return -1;
    });
}

int IMP_ISP_Open(void)
{
    return isp_call("IMP_ISP_Open", "", [](platform_state &s) {
        if (s.isp_open) {
            host_log("IMP_ISP_Open: already open");
            return -1;
        }
        s.isp_open = true;
        return 0;
    });
}

// Undoes IMP_ISP_Open, but only after IMP_ISP_DelSensor, which in turn needs the sensor disabled.
int IMP_ISP_Close(void)
{
    return isp_call("IMP_ISP_Close", "", [](platform_state &s) {
        if (!s.isp_open || s.sensor_added) {
            host_log("IMP_ISP_Close: ISP not open, or a sensor is still added");
            return -1;
        }
        s.isp_open = false;
        return 0;
    });
}

int IMP_ISP_AddSensor(IMPSensorInfo *pinfo)
{
    // The text is built before the null check in the body, hence the "null" case. The precisions
    // bound how much of the two names is printed.
    std::string args = pinfo ? strf("name=%.32s cbus_type=%d i2c.type=%.20s i2c.addr=0x%x i2c.adapter=%d",
                                    pinfo->name, pinfo->cbus_type, pinfo->i2c.type, pinfo->i2c.addr,
                                    pinfo->i2c.i2c_adapter_id)
                             : std::string("null");
    return isp_call("IMP_ISP_AddSensor", args, [&](platform_state &s) {
        if (!pinfo || !s.isp_open || s.sensor_added) {
            host_log("IMP_ISP_AddSensor: needs an open ISP and no sensor yet");
            return -1;
        }
        if (!board_sensor(*pinfo)) {
            host_log("IMP_ISP_AddSensor(%s): no such sensor on this board (%s on I2C at 0x%x, adapter %d)",
                     args.c_str(), kSensorName, kSensorAddr, kSensorAdapter);
            return -1;
        }
        // A copy is kept, so the caller's block is not needed afterwards; IMP_ISP_DelSensor
        // compares against its name.
        s.sensor = *pinfo;
        s.sensor_added = true;
        return 0;
    });
}

// The sensor is identified by name alone; the bus fields of the passed block are not compared.
int IMP_ISP_DelSensor(IMPSensorInfo *pinfo)
{
    return isp_call("IMP_ISP_DelSensor", pinfo ? strf("name=%.32s", pinfo->name) : "null", [&](platform_state &s) {
        if (!pinfo || !s.sensor_added || s.sensor_enabled ||
            std::strncmp(pinfo->name, s.sensor.name, sizeof pinfo->name) != 0) {
            host_log("IMP_ISP_DelSensor: no such sensor added, or it is still enabled");
            return -1;
        }
        s.sensor_added = false;
        return 0;
    });
}

// Enabling a sensor that is already enabled succeeds again, whereas IMP_ISP_DisableSensor fails
// when there is nothing to disable.
int IMP_ISP_EnableSensor(void)
{
    return isp_call("IMP_ISP_EnableSensor", "", [](platform_state &s) {
        if (!s.sensor_added) {
            host_log("IMP_ISP_EnableSensor: no sensor added");
            return -1;
        }
        s.sensor_enabled = true;
        return 0;
    });
}

int IMP_ISP_DisableSensor(void)
{
    return isp_call("IMP_ISP_DisableSensor", "", [](platform_state &s) {
        if (!s.sensor_enabled) {
            host_log("IMP_ISP_DisableSensor: sensor not enabled");
            return -1;
        }
        s.sensor_enabled = false;
        return 0;
    });
}

int IMP_ISP_EnableTuning(void)
{
    return isp_call("IMP_ISP_EnableTuning", "", [](platform_state &s) {
        if (!s.isp_open) {
            host_log("IMP_ISP_EnableTuning: ISP not open");
            return -1;
        }
        s.tuning = true;
        return 0;
    });
}

int IMP_ISP_DisableTuning(void)
{
    return isp_call("IMP_ISP_DisableTuning", "", [](platform_state &s) {
        if (!s.tuning) {
            host_log("IMP_ISP_DisableTuning: tuning not enabled");
            return -1;
        }
        s.tuning = false;
        return 0;
    });
}

int IMP_ISP_Tuning_SetContrast(unsigned char contrast)
{
    return tuning_setter("IMP_ISP_Tuning_SetContrast", contrast);
}

int IMP_ISP_Tuning_SetSharpness(unsigned char sharpness)
{
    return tuning_setter("IMP_ISP_Tuning_SetSharpness", sharpness);
}

int IMP_ISP_Tuning_SetSaturation(unsigned char saturation)
{
    return tuning_setter("IMP_ISP_Tuning_SetSaturation", saturation);
}

int IMP_ISP_Tuning_SetBrightness(unsigned char brightness)
{
    return tuning_setter("IMP_ISP_Tuning_SetBrightness", brightness);
}

// Accepts only the day and night modes, and only while tuning is enabled. The mode is checked but
// not stored.
int IMP_ISP_Tuning_SetISPRunningMode(int mode)
{
    return isp_call("IMP_ISP_Tuning_SetISPRunningMode", strf("mode=%d", mode), [&](platform_state &s) {
        if (!s.tuning || (mode != IMPISP_RUNNING_MODE_DAY && mode != IMPISP_RUNNING_MODE_NIGHT)) {
            host_log("IMP_ISP_Tuning_SetISPRunningMode(%d): tuning not enabled or unknown mode", mode);
            return -1;
        }
        return 0;
    });
}

// Checks the size and keeps nothing, which is why it needs no lock.
int IMP_OSD_SetPoolSize(int size)
{
    return run_call("IMP_OSD_SetPoolSize", -1, strf("size=%d", size), [&] {
        if (size <= 0) {
            host_log("IMP_OSD_SetPoolSize(%d): size must be positive", size);
            return -1;
        }
        return 0;
    });
}

// Goes further than IMP_System_Exit: it also clears the ISP and sensor flags directly, without the
// order that the single calls demand, and then resets audio, configuration and scene.
void imp_host_reset(void)
{
    // Must run before the lock is taken below, because it takes the same lock itself and waits for
    // workers.
    teardown_all();
    platform_state &s = state();
    {
        std::lock_guard<std::mutex> held(s.lock);
        s.isp_open = s.sensor_added = s.sensor_enabled = s.tuning = false;
        s.sensor = IMPSensorInfo{};
    }
    audio_reset();
    reload_config();
    camera_scene().reset();
}

// Returns -1 for a channel number out of range or a channel that does not exist, so 0 means an
// existing channel that has dropped nothing. The count goes away with the channel.
int64_t imp_host_dropped_pictures(int encChn)
{
    platform_state &s = state();
    std::lock_guard<std::mutex> held(s.lock);
    if (encChn < 0 || encChn >= IMP_ENC_MAX_CHN || !s.enc[encChn])
        return -1;
    return s.enc[encChn]->dropped;
}

} // extern "C"
