/*
 * IVS groups and channels. A channel runs its algorithm (an IMPIVSInterface)
 * on a thread of its own over the pictures of the frame-source channel that
 * is bound to its group, and keeps the newest few results for
 * PollingResult and GetResult. A result becomes ready kIvsResultDelayUs
 * after its picture was taken.
 */
#include "platform/host_env.h"
#include "platform/group_chn.h"
#include "platform/platform_state.h"

#include <pthread.h>

#include <cstring>

namespace imp_host {
namespace {

// Analyses pictures in the background and queues what the algorithm finds. The frame source calls
// ivs_offer under the state lock, which fills a one-picture slot where the channel's worker finds
// its next job. The worker calls process without the state lock but under the channel's algo lock,
// which GetParam and SetParam share, then holds the result until it is due. GetResult moves it
// from results to handed, and ReleaseResult frees it. Pictures reach a channel once it is
// registered with a bound group and receiving; it can be destroyed only when unregistered and with
// its results released.
void ivs_worker(std::shared_ptr<ivs_channel> ch)
{
    // Named after the channel, not after the thread that created it.
    pthread_setname_np(pthread_self(), strf("imp_ivs%d", ch->chn).c_str());
    platform_state &s = state();
    std::unique_lock<std::mutex> held(s.lock);
    for (;;) {
        ch->work.wait(held, [&] { return ch->destroyed || ch->pending; });
        if (ch->destroyed)
            return;
        // Emptying the slot before unlocking lets ivs_offer leave the next picture during the
        // analysis.
        frame_ptr pic = std::move(ch->pending);
        ch->pending.reset();
        IMPIVSInterface *inf = ch->inf;
        // An analysis may be long, and frame delivery needs this lock. pic keeps the picture alive
        // meanwhile, so the address put into info stays valid through process.
        held.unlock();
        IMPFrameInfo info{};
        info.width = static_cast<uint32_t>(pic->width);
        info.height = static_cast<uint32_t>(pic->height);
        info.pixfmt = PIX_FMT_NV12;
        info.size = static_cast<uint32_t>(pic->nv12.size());
        info.virAddr = reinterpret_cast<uintptr_t>(pic->nv12.data());
        info.phyAddr = info.virAddr;
        info.timeStamp = pic->timestamp;
        info.seq = pic->seq;
        // Each picture gets a new zeroed buffer, since a finished one ends up with the caller of
        // GetResult.
        std::unique_ptr<uint8_t[]> result(new uint8_t[inf->resultSize]());
        int made;
        {
            std::lock_guard<std::mutex> algo(ch->algo);
            made = inf->process(inf, &info, result.get());
        }
        held.lock();
        if (ch->destroyed)
            return;
        if (made < 0) {
            host_log("IVS channel %d: the algorithm failed on picture %u", ch->chn, pic->seq);
            continue;
        }
        // 0 means the picture gave no result; if the channel stopped receiving meanwhile, the
        // result is dropped.
        if (made == 0 || !ch->receiving)
            continue;
        // A result is ready a fixed time after its picture, however long
        // this analysis took, so results come at the steady pace of their
        // pictures and a slow decode does not stretch one interval.
        auto ready_at = steady::time_point(std::chrono::microseconds(pic->timestamp + kIvsResultDelayUs));
        // Returns the predicate: true means destroyed, false means the result is due, at once if
        // that time is past. If the delay were 200000, a picture stamped 1000000 and analysed by
        // 1050000 would be held until 1200000. A new picture wakes this wait too, but stays in the
        // slot until the loop comes round.
        if (ch->work.wait_until(held, ready_at, [&] { return ch->destroyed; }))
            return;
        if (!ch->receiving)
            continue;
        ch->results.push_back(std::move(result));
        // A reader that lags loses the oldest results, which keeps the queue bounded.
        while (ch->results.size() > kMaxIvsResults)
            ch->results.pop_front();
        ch->ready.notify_all();
    }
}

// The caller gets a shared pointer of its own, so a channel destroyed while the caller waits or
// runs unlocked stays in memory until it is done.
std::shared_ptr<ivs_channel> find_chn(platform_state &s, const char *name, int chn)
{
    return find_channel(s.ivs, "IVS", name, chn);
}

bool group_valid(platform_state &s, const char *name, int group)
{
    return group_exists(s.ivs_group, "IVS", name, group);
}

} // namespace

// Needs the state lock, which fs_deliver holds. Whether the channel is receiving is checked by the
// frame source, not here.
void ivs_offer(platform_state &, ivs_channel &ch, const frame_ptr &pic)
{
    ch.pending = pic; // an algorithm that is behind sees only the newest picture
    ch.work.notify_one();
}

} // namespace imp_host

using namespace imp_host;

extern "C" {

int IMP_IVS_CreateGroup(int grpNum)
{
    return imp_call("IMP_IVS_CreateGroup", grpNum, strf("group=%d", grpNum),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        return create_group(s.ivs_group, "IMP_IVS_CreateGroup", grpNum);
                    });
}

int IMP_IVS_DestroyGroup(int grpNum)
{
    return imp_call("IMP_IVS_DestroyGroup", grpNum, strf("group=%d", grpNum),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        return destroy_group(s, s.ivs_group, s.ivs, DEV_ID_IVS, "IVS", "IMP_IVS_DestroyGroup", grpNum);
                    });
}

// Keeps the handler pointer, not a copy, so the algorithm object has to stay alive until
// DestroyChn has joined the worker.
int IMP_IVS_CreateChn(int chnNum, IMPIVSInterface *handler)
{
    return imp_call("IMP_IVS_CreateChn", chnNum, strf("chn=%d", chnNum),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        // The range test stands first so that a bad number does not index the
                        // table.
                        if (chnNum < 0 || chnNum >= IMP_IVS_MAX_CHN || s.ivs[chnNum] || !handler ||
                            !handler->process || handler->resultSize <= 0) {
                            host_log("IMP_IVS_CreateChn(%d): bad channel, already created or no algorithm",
                                     chnNum);
                            return -1;
                        }
                        auto ch = std::make_shared<ivs_channel>();
                        ch->chn = chnNum;
                        ch->inf = handler;
                        // The thread holds its own reference to the channel. It blocks on the
                        // state lock until this call gives it up, and by then the channel is in
                        // the table.
                        ch->worker = std::thread(ivs_worker, ch);
                        s.ivs[chnNum] = ch;
                        return 0;
                    });
}

// Results still out are a reason to refuse because the channel owns their buffers.
int IMP_IVS_DestroyChn(int chnNum)
{
    return imp_call("IMP_IVS_DestroyChn", chnNum, strf("chn=%d", chnNum),
                    [&](platform_state &s, std::unique_lock<std::mutex> &held) {
                        auto ch = find_chn(s, "IMP_IVS_DestroyChn", chnNum);
                        if (!ch)
                            return -1;
                        if (ch->group >= 0 || !ch->handed.empty()) {
                            host_log("IMP_IVS_DestroyChn(%d): still registered or results not released", chnNum);
                            return -1;
                        }
                        ch->destroyed = true;
                        ch->work.notify_all();
                        ch->ready.notify_all();
                        s.ivs[chnNum].reset();
                        std::thread t = std::move(ch->worker);
                        // The worker needs the lock to see destroyed, so it is given up for the
                        // join. The local ch keeps the channel alive until then.
                        held.unlock();
                        t.join();
                        held.lock();
                        return 0;
                    });
}

int IMP_IVS_RegisterChn(int grpNum, int chnNum)
{
    return imp_call("IMP_IVS_RegisterChn", chnNum, strf("group=%d chn=%d", grpNum, chnNum),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_IVS_RegisterChn", chnNum);
                        if (!ch || !group_valid(s, "IMP_IVS_RegisterChn", grpNum))
                            return -1;
                        return register_channel(*ch, "IMP_IVS_RegisterChn", grpNum, chnNum);
                    });
}

int IMP_IVS_UnRegisterChn(int chnNum)
{
    return imp_call("IMP_IVS_UnRegisterChn", chnNum, strf("chn=%d", chnNum),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_IVS_UnRegisterChn", chnNum);
                        if (!ch)
                            return -1;
                        return unregister_channel(*ch, "IMP_IVS_UnRegisterChn", chnNum);
                    });
}

int IMP_IVS_StartRecvPic(int chnNum)
{
    return imp_call("IMP_IVS_StartRecvPic", chnNum, strf("chn=%d", chnNum),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_IVS_StartRecvPic", chnNum);
                        if (!ch)
                            return -1;
                        ch->receiving = true;
                        return 0;
                    });
}

int IMP_IVS_StopRecvPic(int chnNum)
{
    return imp_call("IMP_IVS_StopRecvPic", chnNum, strf("chn=%d", chnNum),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_IVS_StopRecvPic", chnNum);
                        if (!ch)
                            return -1;
                        stop_receiving(*ch);
                        return 0;
                    });
}

// Waits for a result without taking it. A negative timeout becomes kIvsMaxWaitMs, and 0 just looks
// at the queue. With several readers, another one may take the result before this caller's
// GetResult.
int IMP_IVS_PollingResult(int chnNum, int timeoutMs)
{
    return imp_call("IMP_IVS_PollingResult", chnNum, strf("chn=%d timeout=%d", chnNum, timeoutMs),
                    [&](platform_state &s, std::unique_lock<std::mutex> &held) {
                        auto ch = find_chn(s, "IMP_IVS_PollingResult", chnNum);
                        if (!ch)
                            return -1;
                        int wait_ms = timeoutMs < 0 ? kIvsMaxWaitMs : timeoutMs;
                        auto deadline = steady::now() + std::chrono::milliseconds(wait_ms);
                        ch->ready.wait_until(held, deadline, [&] { return ch->destroyed || !ch->results.empty(); });
                        // Tested afresh after the wait: a timeout gives -1, and a destroyed
                        // channel fails even with results queued.
                        return !ch->destroyed && !ch->results.empty() ? 0 : -1;
                    });
}

// Does not wait; an empty queue fails at once. The oldest result is handed out, and the channel
// still owns the buffer until ReleaseResult.
int IMP_IVS_GetResult(int chnNum, void **result)
{
    return imp_call("IMP_IVS_GetResult", chnNum, strf("chn=%d", chnNum),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_IVS_GetResult", chnNum);
                        if (!ch || !result)
                            return -1;
                        if (ch->results.empty()) {
                            host_log("IMP_IVS_GetResult(%d): no result ready", chnNum);
                            return -1;
                        }
                        std::unique_ptr<uint8_t[]> r = std::move(ch->results.front());
                        ch->results.pop_front();
                        *result = r.get();
                        // std::move is only a cast here; ownership passes in the assignment
                        // itself, after r.get() has supplied the key.
                        ch->handed[r.get()] = std::move(r);
                        return 0;
                    });
}

int IMP_IVS_ReleaseResult(int chnNum, void *result)
{
    return imp_call("IMP_IVS_ReleaseResult", chnNum, strf("chn=%d", chnNum),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_IVS_ReleaseResult", chnNum);
                        if (!ch)
                            return -1;
                        // Erasing the entry frees the buffer, so result dangles afterwards. A
                        // pointer that is not in the map, such as null, is refused.
                        if (ch->handed.erase(result) == 0) {
                            host_log("IMP_IVS_ReleaseResult(%d): not a result of this channel", chnNum);
                            return -1;
                        }
                        return 0;
                    });
}

int IMP_IVS_GetParam(int chnNum, void *param)
{
    // Declared outside the body so that the channel outlives both locks, even if it is destroyed
    // while the state lock is free.
    std::shared_ptr<ivs_channel> ch;
    int r = imp_call("IMP_IVS_GetParam", chnNum, strf("chn=%d", chnNum),
                     [&](platform_state &s, std::unique_lock<std::mutex> &held) {
                         ch = find_chn(s, "IMP_IVS_GetParam", chnNum);
                         if (!ch || !param || !ch->inf->param)
                             return -1;
                         held.unlock(); // the algorithm lock is never taken under the state lock
                         std::lock_guard<std::mutex> algo(ch->algo);
                         std::memcpy(param, ch->inf->param, static_cast<size_t>(ch->inf->paramSize));
                         // The algorithm lock is still held here, so state lock after algorithm
                         // lock is the permitted order; code that nested them the other way could
                         // deadlock against this line.
                         held.lock();
                         return 0;
                     });
    return r;
}

// Waits for a running analysis to end, so parameters do not change beneath it. A setParam function
// takes precedence; without one, paramSize bytes are copied over the old block.
int IMP_IVS_SetParam(int chnNum, void *param)
{
    return imp_call("IMP_IVS_SetParam", chnNum, strf("chn=%d", chnNum),
                    [&](platform_state &s, std::unique_lock<std::mutex> &held) {
                        auto ch = find_chn(s, "IMP_IVS_SetParam", chnNum);
                        if (!ch || !param || !ch->inf->param)
                            return -1;
                        held.unlock();
                        int r = 0;
                        {
                            std::lock_guard<std::mutex> algo(ch->algo);
                            if (ch->inf->setParam)
                                r = ch->inf->setParam(ch->inf, param);
                            else
                                std::memcpy(ch->inf->param, param, static_cast<size_t>(ch->inf->paramSize));
                        }
                        held.lock();
                        // Negative values become -1 and the rest 0: -5 gives -1, 3 gives 0.
                        return r < 0 ? -1 : 0;
                    });
}

} // extern "C"
