/*
 * Frame-source channels. Each enabled physical channel has a worker that
 * ticks at the channel's frame rate on the monotonic clock and, when someone
 * wants a picture (a receiving encoder or IVS channel bound to it, a frame
 * depth for GetFrame, or an extension channel that wants one), renders the
 * camera's view at the channel's size and hands it on. An extension channel
 * has no worker: it takes the pictures of the channel named by SetSource,
 * scaled to its own size, at most at its own frame rate, and only while that
 * channel is enabled; without a source it cannot be enabled. Enabling an
 * enabled channel or disabling a disabled one fails.
 */
#include "platform/host_env.h"
#include "platform/picture.h"
#include "platform/platform_state.h"
#include "platform/unwatched.h"

#include <algorithm>

namespace imp_host {
namespace {

// Turns camera views into timed pictures and passes them on by shared pointer. Every exported call
// runs through fs_call, which gives its body the state lock; fs_worker takes the same lock and
// gives it up only to wait or render. Each tick asks fs_wants_pictures, renders into a pooled
// frame and calls fs_deliver, which serves extension channels first, then the kept queue, then
// encoders and IVS. Changing worker_gen ends the worker and a waiting GetFrame. An extension is
// created, given a source and then enabled; a channel must be disabled, unbound and have its
// frames released before it is destroyed.
std::string attr_text(int chn, const IMPFSChnAttr *a)
{
    if (!a)
        return strf("chn=%d attr=null", chn);
    return strf("chn=%d picWidth=%d picHeight=%d pixFmt=%d crop=%d,%d,%d,%d,%d scaler=%d,%d,%d "
                "outFrmRateNum=%d outFrmRateDen=%d nrVBs=%d type=%d",
                chn, a->picWidth, a->picHeight, a->pixFmt, a->crop.enable, a->crop.left, a->crop.top,
                a->crop.width, a->crop.height, a->scaler.enable, a->scaler.outwidth, a->scaler.outheight,
                a->outFrmRateNum, a->outFrmRateDen, a->nrVBs, a->type);
}

// Leaves why alone on success; otherwise why names the first rule broken. The null test comes
// first because the later branches read through a. Sizes must be even since NV12 stores one chroma
// pair per 2x2 block of pixels. The rate test multiplies instead of dividing, so a fraction is not
// rounded: 15/2 asks whether 15 exceeds 2 * kMaxFrameRate.
bool attr_valid(const IMPFSChnAttr *a, std::string &why)
{
    if (!a)
        why = "no attributes";
    else if (a->picWidth < 2 || a->picHeight < 2 || a->picWidth > kMaxPictureSize || a->picHeight > kMaxPictureSize ||
             (a->picWidth & 1) || (a->picHeight & 1))
        why = strf("picture size %dx%d (even sizes from 2 to %d)", a->picWidth, a->picHeight, kMaxPictureSize);
    else if (a->pixFmt != PIX_FMT_NV12)
        why = strf("pixel format %d (only NV12, %d)", a->pixFmt, PIX_FMT_NV12);
    else if (a->outFrmRateNum <= 0 || a->outFrmRateDen <= 0 || a->outFrmRateNum > kMaxFrameRate * a->outFrmRateDen)
        why = strf("frame rate %d/%d", a->outFrmRateNum, a->outFrmRateDen);
    else if (a->type != FS_PHY_CHANNEL && a->type != FS_EXT_CHANNEL)
        why = strf("channel type %d", a->type);
    else
        return true;
    return false;
}

// Runs a frame-source call on a valid channel number with the lock held.
template <class Body>
int fs_call(const char *name, int chn, const std::string &args, Body &&body)
{
    return run_call(name, chn, args, [&] {
        platform_state &s = state();
        std::unique_lock<std::mutex> held(s.lock);
        if (chn < 0 || chn >= IMP_FS_MAX_CHN) {
            host_log("%s: no frame-source channel %d", name, chn);
            return -1;
        }
        if (!s.system_up) {
            host_log("%s(%d): the system is not initialised", name, chn);
            return -1;
        }
        // The body gets the lock object itself because DisableChn must drop it to join a thread
        // and GetFrame to wait on a condition.
        return body(s, s.fs[chn], held);
    });
}

// Pictures of one worker, recycled: a picture's bytes come back when its
// last holder lets go of it, so that a tick costs no fresh allocation of a
// whole picture. The pool outlives the worker while pictures are held.
struct frame_pool {
    static constexpr size_t kKept = 8;
    std::mutex lock;
    std::vector<std::unique_ptr<frame>> free;
};

// Hands out an idle picture, or a new one when the list is empty. A recycled picture still carries
// its former size, stamp, number and bytes, so the caller must set them all before sharing it.
std::shared_ptr<frame> pooled_frame(const std::shared_ptr<frame_pool> &pool)
{
    std::unique_ptr<frame> f;
    {
        // The last holder of a picture may let go while it has the state lock, as when fs_deliver
        // trims the kept queue, so code under the pool lock must not take the state lock.
        std::lock_guard<std::mutex> held(pool->lock);
        if (!pool->free.empty()) {
            f = std::move(pool->free.back());
            pool->free.pop_back();
        }
    }
    if (!f)
        f.reset(new frame);
    return std::shared_ptr<frame>(f.release(), [pool](frame *p) {
        // Declared before the guard, so a picture that finds the list full is freed after the pool
        // lock is released.
        std::unique_ptr<frame> back(p);
        std::lock_guard<std::mutex> held(pool->lock);
        if (pool->free.size() < frame_pool::kKept)
            pool->free.push_back(std::move(back));
    });
}

// gen is the generation EnableChn gave this thread. Once worker_gen differs, the thread leaves
// without delivering anything more, even if a newer worker already runs on the same channel.
void fs_worker(int chn, uint64_t gen)
{
    platform_state &s = state();
    fs_channel &ch = s.fs[chn];
    auto pool = std::make_shared<frame_pool>();
    std::unique_lock<std::mutex> held(s.lock);
    // EnableChn still has the lock when it starts this thread, so the channel may already be
    // disabled again by the time the lock is won here.
    if (ch.worker_gen == gen) {
        // The first picture of a size costs far more than the next ones
        // (the pattern's canvas, a chosen picture converted): it is made
        // once as the channel comes on, not when someone first waits for it.
        const IMPFSChnAttr attr = ch.attr;
        // The rendering uses the copy in attr: a disable clears enabled before it joins this
        // thread, and SetChnAttr may then write ch.attr while the lock is free.
        held.unlock();
        std::vector<uint8_t> first;
        camera_scene().render(attr.picWidth, attr.picHeight, monotonic_us(), first);
        held.lock();
    }
    auto next = steady::now();
    while (ch.worker_gen == gen) {
        ch.wake.wait_until(held, next, [&] { return ch.worker_gen != gen; });
        if (ch.worker_gen != gen)
            break;
        const IMPFSChnAttr attr = ch.attr;
        // One frame in whole microseconds, rounded down: 25/1 gives 40000, 30000/1001 gives 33366.
        // The 64-bit factor comes first so that the product is not computed as an int.
        auto period = std::chrono::microseconds(1000000LL * attr.outFrmRateDen / attr.outFrmRateNum);
        auto now = steady::now();
        // Adding to the due time rather than to now keeps wake-up delays from piling up. With a 40
        // ms period, a tick due at 100 ms that runs at 103 sets 140; one that runs at 150 finds
        // 140 past and sets 190.
        next += period;
        if (next < now)
            next = now + period; // fell behind: skip the missed ticks
        // An unwanted tick costs no rendering and uses no sequence number, so a pause leaves no
        // gap in seq.
        if (!fs_wants_pictures(s, chn))
            continue;
        held.unlock();
        std::shared_ptr<frame> pic = pooled_frame(pool);
        pic->width = attr.picWidth;
        pic->height = attr.picHeight;
        pic->timestamp = monotonic_us();
        camera_scene().render(pic->width, pic->height, pic->timestamp, pic->nv12);
        held.lock();
        // The channel may have been disabled during the rendering; the picture then returns to the
        // pool undelivered.
        if (ch.worker_gen != gen)
            break;
        // Numbered under the lock and before delivery, because after that the picture is shared
        // and must not change.
        pic->seq = ch.seq++;
        fs_deliver(s, chn, pic);
    }
}

// Stops the channel's worker; the lock is released while joining.
void stop_worker(fs_channel &ch, std::unique_lock<std::mutex> &held)
{
    ch.worker_gen++;
    ch.wake.notify_all();
    ch.frames.notify_all();
    // Moved out under the lock, so the channel can take a new thread while this one is joined. An
    // extension channel has none: joinable is false and the lock is kept throughout.
    std::thread t = std::move(ch.worker);
    if (t.joinable()) {
        // The worker needs the lock to see the new generation, so joining with it held would
        // deadlock.
        held.unlock();
        t.join();
        held.lock();
    }
}

bool has_binds_from(platform_state &s, int chn)
{
    for (const binding &b : s.binds)
        if (b.src.deviceID == DEV_ID_FS && b.src.groupID == chn)
            return true;
    return false;
}

// Walks, in binding order, the receiving encoder and IVS channels whose
// groups are bound to frame-source channel chn, calling on_enc or on_ivs for
// each until one returns true; true when one did.
template <class OnEnc, class OnIvs>
bool visit_receivers(platform_state &s, int chn, OnEnc &&on_enc, OnIvs &&on_ivs)
{
    for (const binding &b : s.binds) {
        if (b.src.deviceID != DEV_ID_FS || b.src.groupID != chn)
            continue;
        if (b.dst.deviceID == DEV_ID_ENC) {
            for (auto &e : s.enc)
                if (e && e->group == b.dst.groupID && e->receiving && on_enc(*e))
                    return true;
        } else if (b.dst.deviceID == DEV_ID_IVS) {
            for (auto &v : s.ivs)
                if (v && v->group == b.dst.groupID && v->receiving && on_ivs(*v))
                    return true;
        }
    }
    return false;
}

// True when extension channel ext is on and takes its pictures from chn.
bool feeds_extension(platform_state &s, int chn, int ext)
{
    const fs_channel &e = s.fs[ext];
    return ext != chn && e.created && e.enabled && e.attr.type == FS_EXT_CHANNEL && e.source == chn;
}

// Nearest-neighbour scaling of an NV12 picture.
frame_ptr scaled(const frame &src, int w, int h)
{
    unwatched pixel_work;
    auto out = std::make_shared<frame>();
    out->width = w;
    out->height = h;
    out->timestamp = src.timestamp;
    // Even at equal size the bytes are copied, as the result gets its own sequence number and must
    // not alter the source.
    if (w == src.width && h == src.height) {
        out->nv12 = src.nv12;
        return out;
    }
    out->nv12.resize(nv12_size(w, h));
    const uint8_t *sy = src.nv12.data();
    const uint8_t *suv = sy + static_cast<size_t>(src.width) * src.height;
    uint8_t *dy = out->nv12.data();
    uint8_t *duv = dy + static_cast<size_t>(w) * h;
    int scw = (src.width + 1) / 2, sch = (src.height + 1) / 2, cw = (w + 1) / 2, chh = (h + 1) / 2;
    for (int y = 0; y < h; y++) {
        // Integer division picks the source row and stays below src.height because y stays below
        // h. From 1080 to 360 rows, y = 100 reads row 300 and the last, 359, reads row 1077.
        const uint8_t *row = sy + static_cast<size_t>(y * src.height / h) * src.width;
        for (int x = 0; x < w; x++)
            dy[static_cast<size_t>(y) * w + x] = row[x * src.width / w];
    }
    for (int y = 0; y < chh; y++) {
        const uint8_t *row = suv + static_cast<size_t>(y * sch / chh) * scw * 2;
        for (int x = 0; x < cw; x++) {
            // Columns are counted in chroma pairs so that both bytes come from the same place.
            // From width 1920 to 640, scw is 960 and cw is 320: x = 10 gives sx = 30, bytes 60 and
            // 61 of the row.
            int sx = x * scw / cw;
            duv[(static_cast<size_t>(y) * cw + x) * 2] = row[sx * 2];
            duv[(static_cast<size_t>(y) * cw + x) * 2 + 1] = row[sx * 2 + 1];
        }
    }
    return out;
}

} // namespace

bool fs_wants_pictures(platform_state &s, int chn)
{
    if (s.fs[chn].depth > 0)
        return true;
    if (visit_receivers(s, chn, [](enc_channel &) { return true; }, [](ivs_channel &) { return true; }))
        return true;
    // An enabled extension alone is no reason to render: it must itself have a frame depth or
    // someone who wants its pictures, hence the recursion.
    for (int ext = 0; ext < IMP_FS_MAX_CHN; ext++)
        if (feeds_extension(s, chn, ext) && fs_wants_pictures(s, ext))
            return true;
    return false;
}

// Runs with the state lock held throughout, scaling included. The kept queue and the receivers are
// given the same picture object, so it must not be written to from here on.
void fs_deliver(platform_state &s, int chn, const frame_ptr &pic)
{
    for (int ext = 0; ext < IMP_FS_MAX_CHN; ext++) {
        fs_channel &e = s.fs[ext];
        if (!feeds_extension(s, chn, ext) || !fs_wants_pictures(s, ext) || pic->timestamp < e.next_due_us)
            continue;
        // next_due_us is the earliest stamp the extension accepts. Take a period of 100000 and
        // source pictures every 40000: the one stamped 1000000 moves it from 0 to 1075000, so
        // 1040000 is skipped and 1080000 taken. That sets max(1175000, 1155000) = 1175000, and the
        // next one taken is 1200000. The first term holds the average rate; the second stops a
        // burst after a pause.
        int64_t period = 1000000LL * e.attr.outFrmRateDen / e.attr.outFrmRateNum;
        // A little early is still on time: source ticks jitter.
        e.next_due_us = std::max(e.next_due_us + period, pic->timestamp + period * 3 / 4);
        // The frame was made just now and has no other holder, so it may still be written to. The
        // extension counts its own seq because it can skip source pictures.
        auto own = std::const_pointer_cast<frame>(scaled(*pic, e.attr.picWidth, e.attr.picHeight));
        own->seq = e.seq++;
        fs_deliver(s, ext, own);
    }
    fs_channel &ch = s.fs[chn];
    // The newest pictures win: with depth 2, a third one pushes out the oldest.
    if (ch.depth > 0) {
        ch.kept.push_back(pic);
        while (ch.kept.size() > static_cast<size_t>(ch.depth))
            ch.kept.pop_front();
        ch.frames.notify_all();
    }
    // Both callbacks return false to keep the walk going; true would end it at the first receiver.
    visit_receivers(
        s, chn,
        [&](enc_channel &e) {
            enc_offer(s, e, pic);
            return false;
        },
        [&](ivs_channel &v) {
            ivs_offer(s, v, pic);
            return false;
        });
}

} // namespace imp_host

using namespace imp_host;

extern "C" {

int IMP_FrameSource_CreateChn(int chnNum, IMPFSChnAttr *chnAttr)
{
    return fs_call("IMP_FrameSource_CreateChn", chnNum, attr_text(chnNum, chnAttr),
                   [&](platform_state &, fs_channel &ch, std::unique_lock<std::mutex> &) {
                       std::string why;
                       if (ch.created) {
                           host_log("IMP_FrameSource_CreateChn(%d): already created", chnNum);
                           return -1;
                       }
                       if (!attr_valid(chnAttr, why)) {
                           host_log("IMP_FrameSource_CreateChn(%d): bad %s", chnNum, why.c_str());
                           return -1;
                       }
                       ch.created = true;
                       ch.attr = *chnAttr;
                       ch.source = -1;
                       ch.next_due_us = 0;
                       ch.depth = 0;
                       // Numbering restarts here, not in EnableChn, so a channel that is disabled
                       // and enabled again carries on with the next number.
                       ch.seq = 0;
                       return 0;
                   });
}

// Refuses while frames are handed out, because their records and bytes belong to the channel and
// the caller still points into them.
int IMP_FrameSource_DestroyChn(int chnNum)
{
    return fs_call("IMP_FrameSource_DestroyChn", chnNum, strf("chn=%d", chnNum),
                   [&](platform_state &s, fs_channel &ch, std::unique_lock<std::mutex> &) {
                       if (!ch.created || ch.enabled || has_binds_from(s, chnNum) || !ch.handed.empty()) {
                           host_log("IMP_FrameSource_DestroyChn(%d): not created, still enabled, still bound "
                                    "or frames not released",
                                    chnNum);
                           return -1;
                       }
                       ch.created = false;
                       ch.kept.clear();
                       return 0;
                   });
}

// Replaces the attributes as a whole and leaves source, depth and numbering as they were. An
// enabled channel is refused, so its size and rate hold while it delivers.
int IMP_FrameSource_SetChnAttr(int chnNum, const IMPFSChnAttr *chnAttr)
{
    return fs_call("IMP_FrameSource_SetChnAttr", chnNum, attr_text(chnNum, chnAttr),
                   [&](platform_state &, fs_channel &ch, std::unique_lock<std::mutex> &) {
                       std::string why;
                       if (!ch.created || ch.enabled) {
                           host_log("IMP_FrameSource_SetChnAttr(%d): channel not created or enabled", chnNum);
                           return -1;
                       }
                       if (!attr_valid(chnAttr, why)) {
                           host_log("IMP_FrameSource_SetChnAttr(%d): bad %s", chnNum, why.c_str());
                           return -1;
                       }
                       ch.attr = *chnAttr;
                       return 0;
                   });
}

int IMP_FrameSource_GetChnAttr(int chnNum, IMPFSChnAttr *chnAttr)
{
    return fs_call("IMP_FrameSource_GetChnAttr", chnNum, strf("chn=%d", chnNum),
                   [&](platform_state &, fs_channel &ch, std::unique_lock<std::mutex> &) {
                       if (!ch.created || !chnAttr)
                           return -1;
                       *chnAttr = ch.attr;
                       return 0;
                   });
}

int IMP_FrameSource_EnableChn(int chnNum)
{
    return fs_call("IMP_FrameSource_EnableChn", chnNum, strf("chn=%d", chnNum),
                   [&](platform_state &s, fs_channel &ch, std::unique_lock<std::mutex> &) {
                       if (!ch.created || ch.enabled) {
                           host_log("IMP_FrameSource_EnableChn(%d): channel not created or already enabled",
                                    chnNum);
                           return -1;
                       }
                       if (ch.attr.type == FS_EXT_CHANNEL) {
                           // The source has to exist but may still be disabled; pictures begin
                           // once its worker runs.
                           if (ch.source < 0 || !s.fs[ch.source].created) {
                               host_log("IMP_FrameSource_EnableChn(%d): extension channel without a source "
                                        "channel (IMP_FrameSource_SetSource)",
                                        chnNum);
                               return -1;
                           }
                           ch.enabled = true;
                           ch.next_due_us = 0;
                           return 0;
                       }
                       ch.enabled = true;
                       // The new value differs from that of an earlier worker that is still on its
                       // way out.
                       uint64_t gen = ++ch.worker_gen;
                       ch.worker = std::thread(fs_worker, chnNum, gen);
                       return 0;
                   });
}

int IMP_FrameSource_DisableChn(int chnNum)
{
    return fs_call("IMP_FrameSource_DisableChn", chnNum, strf("chn=%d", chnNum),
                   [&](platform_state &, fs_channel &ch, std::unique_lock<std::mutex> &held) {
                       if (!ch.created || !ch.enabled) {
                           host_log("IMP_FrameSource_DisableChn(%d): channel not created or not enabled", chnNum);
                           return -1;
                       }
                       // Cleared before stop_worker gives up the lock, so other calls see the
                       // channel as off during the join.
                       ch.enabled = false;
                       stop_worker(ch, held);
                       return 0;
                   });
}

// Also accepted while the extension is enabled; fs_deliver reads the source for each picture, so
// the change applies from the next one.
int IMP_FrameSource_SetSource(int extChn, int sourceChn)
{
    return fs_call("IMP_FrameSource_SetSource", extChn, strf("extChn=%d sourceChn=%d", extChn, sourceChn),
                   [&](platform_state &s, fs_channel &ch, std::unique_lock<std::mutex> &) {
                       if (!ch.created || ch.attr.type != FS_EXT_CHANNEL || sourceChn < 0 ||
                           sourceChn >= IMP_FS_MAX_CHN || sourceChn == extChn || !s.fs[sourceChn].created ||
                           s.fs[sourceChn].attr.type != FS_PHY_CHANNEL) {
                           host_log("IMP_FrameSource_SetSource(%d, %d): needs a created extension channel and "
                                    "a created physical source channel",
                                    extChn, sourceChn);
                           return -1;
                       }
                       ch.source = sourceChn;
                       return 0;
                   });
}

// A depth above 0 counts as a wish for pictures and makes the worker render with no receiver
// bound. Lowering it drops the oldest: pictures 5, 6 and 7 cut to depth 1 leave 7.
int IMP_FrameSource_SetFrameDepth(int chnNum, int depth)
{
    return fs_call("IMP_FrameSource_SetFrameDepth", chnNum, strf("chn=%d depth=%d", chnNum, depth),
                   [&](platform_state &, fs_channel &ch, std::unique_lock<std::mutex> &) {
                       if (!ch.created || depth < 0 || depth > kMaxFrameDepth) {
                           host_log("IMP_FrameSource_SetFrameDepth(%d, %d): channel not created or depth "
                                    "not from 0 to %d",
                                    chnNum, depth, kMaxFrameDepth);
                           return -1;
                       }
                       ch.depth = depth;
                       while (ch.kept.size() > static_cast<size_t>(depth))
                           ch.kept.pop_front();
                       return 0;
                   });
}

// Takes the oldest kept picture, waiting up to kGetWaitMs for one. The caller gets a record and
// its own copy of the bytes, both valid until ReleaseFrame.
int IMP_FrameSource_GetFrame(int chnNum, IMPFrameInfo **frame)
{
    return fs_call("IMP_FrameSource_GetFrame", chnNum, strf("chn=%d", chnNum),
                   [&](platform_state &, fs_channel &ch, std::unique_lock<std::mutex> &held) {
                       if (!frame || !ch.created || !ch.enabled || ch.depth <= 0) {
                           host_log("IMP_FrameSource_GetFrame(%d): channel not enabled or frame depth 0", chnNum);
                           return -1;
                       }
                       // Remembered so that a disable ends the wait, even if the channel is
                       // enabled again before this thread runs.
                       uint64_t gen = ch.worker_gen;
                       bool got = ch.frames.wait_for(held, std::chrono::milliseconds(kGetWaitMs), [&] {
                           return !ch.kept.empty() || ch.worker_gen != gen || ch.depth <= 0;
                       });
                       // The wait also ends for a stop or a depth of 0, so its success alone does
                       // not mean there is a picture.
                       if (!got || ch.kept.empty()) {
                           host_log("IMP_FrameSource_GetFrame(%d): no picture", chnNum);
                           return -1;
                       }
                       frame_ptr pic = ch.kept.front();
                       ch.kept.pop_front();
                       auto info = std::make_unique<IMPFrameInfo>();
                       IMPFrameInfo *raw = info.get();
                       handed_frame &h = ch.handed[raw];
                       h.info = std::move(info);
                       if (!ch.spare.empty()) {
                           h.bytes = std::move(ch.spare.back());
                           ch.spare.pop_back();
                       }
                       // Copied because the picture may be shared with other consumers, while
                       // ReleaseFrame overwrites these bytes.
                       h.bytes = pic->nv12;
                       raw->index = static_cast<int>(pic->seq % static_cast<uint32_t>(kMaxFrameDepth));
                       raw->width = static_cast<uint32_t>(pic->width);
                       raw->height = static_cast<uint32_t>(pic->height);
                       raw->pixfmt = PIX_FMT_NV12;
                       raw->size = static_cast<uint32_t>(pic->nv12.size());
                       // Read after the copy, which may have moved the buffer to a larger
                       // allocation.
                       raw->virAddr = reinterpret_cast<uintptr_t>(h.bytes.data());
                       raw->phyAddr = raw->virAddr;
                       raw->timeStamp = pic->timestamp;
                       raw->seq = pic->seq;
                       *frame = raw;
                       return 0;
                   });
}

// Accepts a disabled channel, so frames can come back after DisableChn. The pointer is looked up,
// not followed, so null or a foreign pointer is refused.
int IMP_FrameSource_ReleaseFrame(int chnNum, IMPFrameInfo *frame)
{
    return fs_call("IMP_FrameSource_ReleaseFrame", chnNum, strf("chn=%d", chnNum),
                   [&](platform_state &, fs_channel &ch, std::unique_lock<std::mutex> &) {
                       auto it = ch.handed.find(frame);
                       if (it == ch.handed.end()) {
                           host_log("IMP_FrameSource_ReleaseFrame(%d): not a frame of this channel", chnNum);
                           return -1;
                       }
                       // The bytes stay mapped for the next frame, scribbled over
                       // (moving a vector keeps its buffer).
                       std::vector<uint8_t> bytes = std::move(it->second.bytes);
                       // A caller that reads on after the release meets this filler instead of a
                       // plausible picture.
                       std::fill(bytes.begin(), bytes.end(), kFrameScribble);
                       // Destroys the record too, so frame dangles from here on; the bytes had to
                       // be moved out first.
                       ch.handed.erase(it);
                       if (ch.spare.size() < static_cast<size_t>(kMaxFrameDepth))
                           ch.spare.push_back(std::move(bytes));
                       return 0;
                   });
}

} // extern "C"
