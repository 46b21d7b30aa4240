/*
 * Bookkeeping shared by the encoder and the IVS: both have numbered groups
 * (a table of flags in the state) and numbered channels (a table of shared
 * pointers), and run their calls with the state lock held once the system
 * is up.
 */
#ifndef TAMZU_PLATFORM_GROUP_CHN_H
#define TAMZU_PLATFORM_GROUP_CHN_H

#include "platform/host_env.h"
#include "platform/platform_state.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace imp_host {

// Runs an encoder or IVS call with the state lock held; fails with a log
// line while the system is not initialised. Numbers are checked by body.
template <class Body>
int imp_call(const char *name, int key, const std::string &args, Body &&body)
{
    return run_call(name, key, args, [&] {
        platform_state &s = state();
        std::unique_lock<std::mutex> held(s.lock);
        if (!s.system_up) {
            host_log("%s: the system is not initialised", name);
            return -1;
        }
        return body(s, held);
    });
}

// Channel chn of the table, or null after "name: no <kind> channel chn".
template <class Chan, size_t N>
std::shared_ptr<Chan> find_channel(std::shared_ptr<Chan> (&chans)[N], const char *kind, const char *name, int chn)
{
    if (chn >= 0 && chn < static_cast<int>(N) && chans[chn])
        return chans[chn];
    host_log("%s: no %s channel %d", name, kind, chn);
    return nullptr;
}

// True when group exists; false after "name: no <kind> group group".
template <size_t N>
bool group_exists(const bool (&groups)[N], const char *kind, const char *name, int group)
{
    if (group >= 0 && group < static_cast<int>(N) && groups[group])
        return true;
    host_log("%s: no %s group %d", name, kind, group);
    return false;
}

// Marks a new group as created; -1 for a bad or existing one.
template <size_t N>
int create_group(bool (&groups)[N], const char *name, int group)
{
    if (group < 0 || group >= static_cast<int>(N) || groups[group]) {
        host_log("%s(%d): bad group or already created", name, group);
        return -1;
    }
    groups[group] = true;
    return 0;
}

// True, after a log line, while a binding still leads into group group of
// device device.
inline bool group_still_bound(const platform_state &s, const char *name, int device, int group)
{
    for (const binding &b : s.binds)
        if (b.dst.deviceID == device && b.dst.groupID == group) {
            host_log("%s(%d): still bound", name, group);
            return true;
        }
    return false;
}

// Destroys an empty group of device: no channel of chans registered in it
// and no binding leading into it; -1 after a log line otherwise.
template <class Chan, size_t N, size_t G>
int destroy_group(const platform_state &s, bool (&groups)[G], const std::shared_ptr<Chan> (&chans)[N], int device,
                  const char *kind, const char *name, int group)
{
    if (!group_exists(groups, kind, name, group))
        return -1;
    for (const auto &ch : chans)
        if (ch && ch->group == group) {
            host_log("%s(%d): channel %d is still registered", name, group, ch->chn);
            return -1;
        }
    if (group_still_bound(s, name, device, group))
        return -1;
    groups[group] = false;
    return 0;
}

// Puts a channel that is in no group yet into group; -1 after a log line
// when it already is in one.
template <class Chan>
int register_channel(Chan &ch, const char *name, int group, int chn)
{
    if (ch.group >= 0) {
        host_log("%s(%d, %d): channel already in group %d", name, group, chn, ch.group);
        return -1;
    }
    ch.group = group;
    return 0;
}

// Stops a channel's receiving and drops the picture it has not taken yet.
template <class Chan>
void stop_receiving(Chan &ch)
{
    ch.receiving = false;
    ch.pending.reset();
}

// Takes a registered channel out of its group and stops its receiving;
// -1 after a log line when it is not registered.
template <class Chan>
int unregister_channel(Chan &ch, const char *name, int chn)
{
    if (ch.group < 0) {
        host_log("%s(%d): not registered", name, chn);
        return -1;
    }
    ch.group = -1;
    stop_receiving(ch);
    return 0;
}

} // namespace imp_host

#endif
