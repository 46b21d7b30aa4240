/*
 * Encoder groups and channels. Each created channel has an encoder thread
 * that takes the newest picture offered to it, encodes it and stores the
 * result as one stream in the channel's ring. The ring is sized like a real
 * one, a second or so of the channel's stream; a picture that finds it full,
 * or finds kMaxTaken streams handed out and not released, is dropped before
 * it is encoded (and counted), so a reader that forgets its releases stalls
 * at once instead of living off a large ring. An H.264 IDR comes only with
 * the first picture, at the GOP boundary and after IMP_Encoder_FlushStream;
 * an H.264 picture that was encoded but could not be stored makes the next
 * one an IDR, so the stream stays decodable.
 */
#include "platform/host_env.h"
#include "platform/group_chn.h"
#include "platform/platform_state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace imp_host {
namespace {

// Both bounds are multiples of kRingAlign (32 and 512 times 4096), so ring_size_for can round up
// after clamping without leaving the range. A new bound has to keep that property.
constexpr uint32_t kMinRingSize = 128u << 10;
constexpr uint32_t kMaxRingSize = 2u << 20;
constexpr uint32_t kRingAlign = 4096;

// H.264: one second of stream at the target bit rate plus a quarter of a
// raw picture for an IDR; JPEG: one raw picture. Bounded to 128 KiB..2 MiB.
uint32_t ring_size_for(const IMPEncoderChnAttr &a)
{
    // The cast comes before the multiplication, so the picture size and what is derived from it
    // are computed in 64 bits and cannot wrap before the clamp.
    uint64_t pixels = static_cast<uint64_t>(a.encAttr.uWidth) * a.encAttr.uHeight;
    uint64_t size = pixels * 3 / 2;
    // The factor 128 turns units of 1024 bits into bytes (1024 / 8). With fixed QP the bit rate
    // may be 0, as attr_valid lets that pass; then just the quarter picture counts, and 640x360
    // gives 57600 bytes, which the lower bound raises to 128 KiB.
    if (IMP_ENC_TYPE_OF(a.encAttr.eProfile) == IMP_ENC_TYPE_AVC)
        size = static_cast<uint64_t>(a.rcAttr.attrRcMode.attrCbr.uTargetBitRate) * 128 + pixels / 4;
    // For H.264 at 1920x1080 and a bit rate of 2000 the size is 256000 + 518400 = 774400, rounded
    // up to 190 blocks or 778240 bytes. A JPEG channel of that size would need 3110400 bytes and
    // is cut to 2 MiB.
    size = std::min<uint64_t>(std::max<uint64_t>(size, kMinRingSize), kMaxRingSize);
    return static_cast<uint32_t>((size + kRingAlign - 1) / kRingAlign * kRingAlign);
}

// The text is built as an argument of imp_call, before the body of IMP_Encoder_CreateChn has
// tested its pointer, so a null must be handled here.
std::string attr_text(int chn, const IMPEncoderChnAttr *a)
{
    if (!a)
        return strf("chn=%d attr=null", chn);
    const IMPEncoderAttrCbr &cbr = a->rcAttr.attrRcMode.attrCbr;
    return strf("chn=%d profile=0x%x rcMode=%d width=%u height=%u frmRateNum=%u frmRateDen=%u "
                "uGopLength=%u uMaxSameSenceCnt=%u iInitialQP=%d uTargetBitRate=%u uMaxPictureSize=%u "
                "fixQP=%d",
                chn, a->encAttr.eProfile, a->rcAttr.attrRcMode.rcMode, a->encAttr.uWidth, a->encAttr.uHeight,
                a->rcAttr.outFrmRate.frmRateNum, a->rcAttr.outFrmRate.frmRateDen, a->gopAttr.uGopLength,
                a->gopAttr.uMaxSameSenceCnt, cbr.iInitialQP, cbr.uTargetBitRate, cbr.uMaxPictureSize,
                a->rcAttr.attrRcMode.attrFixQp.iInitialQP);
}

// The tests form one chain, so why names the first failure; on success it is left as it was. Sizes
// must be even and at least 2x2. A target bit rate of 0 is refused just for H.264 in CBR mode;
// JPEG and fixed QP pass with it.
bool attr_valid(const IMPEncoderChnAttr &a, std::string &why)
{
    const IMPEncoderAttrRcMode &rc = a.rcAttr.attrRcMode;
    if (a.encAttr.uWidth < 2 || a.encAttr.uHeight < 2 || a.encAttr.uWidth > kMaxPictureSize ||
        a.encAttr.uHeight > kMaxPictureSize || (a.encAttr.uWidth & 1) || (a.encAttr.uHeight & 1))
        why = strf("picture size %ux%u", a.encAttr.uWidth, a.encAttr.uHeight);
    else if (a.rcAttr.outFrmRate.frmRateNum == 0 || a.rcAttr.outFrmRate.frmRateDen == 0)
        why = strf("frame rate %u/%u", a.rcAttr.outFrmRate.frmRateNum, a.rcAttr.outFrmRate.frmRateDen);
    else if (rc.rcMode != IMP_ENC_RC_MODE_FIXQP && rc.rcMode != IMP_ENC_RC_MODE_CBR)
        why = strf("rate-control mode %d", rc.rcMode);
    else if (IMP_ENC_TYPE_OF(a.encAttr.eProfile) == IMP_ENC_TYPE_AVC && rc.rcMode == IMP_ENC_RC_MODE_CBR &&
             rc.attrCbr.uTargetBitRate == 0)
        why = "target bit rate 0";
    else
        return true;
    return false;
}

// Takes n units off the descriptor's counter, one for each stream that has left the ready part of
// the ring. The eventfd is in semaphore mode, so a read lowers the counter by 1 instead of
// clearing it. It is also non-blocking: at zero the read fails and the loop ends, where a blocking
// read would hang with the platform lock held.
void drain_event(enc_channel &ch, size_t n)
{
    uint64_t v;
    for (size_t i = 0; i < n; i++)
        if (::read(ch.event_fd, &v, sizeof v) != sizeof v)
            break;
}

// Adds one unit for one stored stream. The worker calls it under the same lock as the push, so the
// counter and the ring's ready count change together for other lock holders. A failed write is
// logged and the stream stays in the ring.
void signal_event(enc_channel &ch)
{
    uint64_t one = 1;
    if (::write(ch.event_fd, &one, sizeof one) != sizeof one)
        host_log("encoder channel %d: cannot signal its descriptor", ch.chn);
}

// The shared_ptr is taken by value, so the channel outlives its slot in the table until this
// thread has returned. The platform lock protects the channel's state and is given up in two
// places, the wait for a picture and the encoding; whatever was read before either of them may
// have changed afterwards.
void enc_worker(std::shared_ptr<enc_channel> ch)
{
    platform_state &s = state();
    std::unique_lock<std::mutex> held(s.lock);
    const bool h264 = IMP_ENC_TYPE_OF(ch->attr.encAttr.eProfile) == IMP_ENC_TYPE_AVC;
    std::vector<pack_data> packs;
    for (;;) {
        // Testing the condition in the wait covers a picture offered while the thread was busy
        // encoding, when the notification found nobody waiting. Destruction wins over a pending
        // picture, which is then left unencoded.
        ch->work.wait(held, [&] { return ch->destroyed || ch->pending; });
        if (ch->destroyed)
            return;
        // Emptying the slot before the encoding lets enc_offer park the next picture meanwhile
        // without counting it as a drop.
        frame_ptr pic = std::move(ch->pending);
        ch->pending.reset();
        // The picture is not scaled. The log line comes once per channel, since a wrong source
        // would repeat it at frame rate, while the drop counter goes up for each such picture.
        if (pic->width != ch->attr.encAttr.uWidth || pic->height != ch->attr.encAttr.uHeight) {
            if (!ch->warned_size)
                host_log("encoder channel %d: picture %dx%d does not match the channel's %ux%u; dropped", ch->chn,
                         pic->width, pic->height, ch->attr.encAttr.uWidth, ch->attr.encAttr.uHeight);
            ch->warned_size = true;
            ch->dropped++;
            continue;
        }
        stream_ring &ring = *ch->ring;
        // The size of the last encoded picture serves as the estimate for this one. It is capped
        // at the ring size: after a picture of 150000 bytes in a ring of 131072, an uncapped test
        // could not be met even by an empty ring, and the channel would drop pictures for good.
        // Dropping here, before the encoder has seen the picture, breaks no references and leaves
        // a pending IDR request standing.
        if (ring.full() || ring.taken() >= stream_ring::kMaxTaken ||
            ring.free_bytes() < std::min(ch->last_bytes, ring.size())) {
            ch->dropped++;
            continue;
        }
        // The request is taken and cleared while the lock is still held. A flush that arrives
        // during the encoding sets it anew, and clearing it afterwards would lose that request.
        bool want_idr = ch->force_idr;
        ch->force_idr = false;
        // Remembered to notice a flush during the encoding. If it was 3 here and
        // IMP_Encoder_FlushStream makes it 4, the finished picture belongs to the flushed past and
        // is not stored.
        uint64_t flush_gen = ch->flush_gen;
        // Encoding is slow, so other calls may run meanwhile, including a flush, a stop or the
        // destruction of this channel. The codec is used by this thread without the lock; the ring
        // must not be touched until the lock is back.
        held.unlock();
        bool is_idr = false;
        bool ok = ch->codec->encode(*pic, want_idr, packs, is_idr);
        held.lock();
        // IMP_Encoder_DestroyChn is waiting in join for this thread, so the result is thrown away
        // without signalling anyone.
        if (ch->destroyed)
            return;
        // After a failure the encoder's references cannot be relied on, so the next picture is
        // asked for as an IDR.
        if (!ok) {
            host_log("encoder channel %d: encoding failed; picture dropped", ch->chn);
            ch->force_idr = true;
            ch->dropped++;
            continue;
        }
        // A successful call without output is not a drop: there is nothing to store, and the size
        // estimate keeps its old value.
        if (packs.empty())
            continue;
        uint32_t bytes = 0;
        for (const pack_data &p : packs)
            bytes += static_cast<uint32_t>(p.bytes.size());
        // Set before the push, so a picture that does not fit still raises the estimate. The next
        // picture is then held back until there is room for one as large.
        ch->last_bytes = bytes;
        // A flush during the encoding asked for an IDR after this picture. A
        // picture begun before StopRecvPic is stored all the same.
        if (flush_gen != ch->flush_gen || !ring.push(packs, pic->timestamp, is_idr)) {
            // Reached after a flush as well as after a failed push, so the size is compared again
            // to warn just about a picture that could not fit even into an empty ring. The warning
            // comes once per channel.
            if (bytes > ring.size() && !ch->warned_fit)
                host_log("encoder channel %d: picture of %u bytes is larger than its ring of %u bytes; dropped",
                         ch->chn, bytes, ring.size());
            ch->warned_fit = ch->warned_fit || bytes > ring.size();
            // Later H.264 pictures may refer to the one that was lost. JPEG pictures stand alone
            // and need no restart, but a request already set by a flush is kept.
            ch->force_idr = ch->force_idr || h264;
            ch->dropped++;
            continue;
        }
        // The descriptor serves readers that poll, the condition variable those blocked inside a
        // call. Both are told after the push, and a woken reader gets the lock when this thread
        // next waits or encodes.
        signal_event(*ch);
        ch->streams.notify_all();
    }
}

// The channel, or null after a log line.
std::shared_ptr<enc_channel> find_chn(platform_state &s, const char *name, int chn)
{
    return find_channel(s.enc, "encoder", name, chn);
}

bool group_valid(platform_state &s, const char *name, int group)
{
    return group_exists(s.enc_group, "encoder", name, group);
}

// Waits for a ready stream until deadline (none: no limit); false when the
// channel went away or stopped receiving with nothing ready, or time ran out.
bool wait_stream(enc_channel &ch, std::unique_lock<std::mutex> &held, const steady::time_point *deadline)
{
    // Callers hold their own shared_ptr, so ch stays valid here even when the channel is destroyed
    // during the wait.
    auto done = [&] { return ch.destroyed || ch.ring->ready() > 0 || !ch.receiving; };
    if (deadline)
        ch.streams.wait_until(held, *deadline, done);
    else
        ch.streams.wait(held, done);
    // The wait can end for several reasons, so the result is worked out again. A stream that is
    // ready counts as success even if reception has stopped.
    return !ch.destroyed && ch.ring->ready() > 0;
}

} // namespace

// The caller must hold the platform lock, because the worker reads and clears pending under it.
// The slot holds one picture: if 2 and 3 arrive while 1 is being encoded, 3 replaces 2 and the
// drop counter goes up by one. The receiving flag is not tested here.
void enc_offer(platform_state &, enc_channel &ch, const frame_ptr &pic)
{
    if (ch.pending)
        ch.dropped++; // the encoder is behind: only the newest picture waits
    ch.pending = pic;
    ch.work.notify_one();
}

} // namespace imp_host

using namespace imp_host;

extern "C" {

// Works on the caller's structure alone, so it goes through run_call without the platform state or
// its lock, and with -1 in place of a channel number.
int IMP_Encoder_SetDefaultParam(IMPEncoderChnAttr *chnAttr, uint32_t profile, int rcMode, uint16_t uWidth,
                                uint16_t uHeight, uint32_t frmRateNum, uint32_t frmRateDen, uint32_t uGopLength,
                                int uMaxSameSenceCnt, int iInitialQP, uint32_t uTargetBitRate)
{
    std::string args = strf("profile=0x%x rcMode=%d width=%u height=%u frmRateNum=%u frmRateDen=%u uGopLength=%u "
                            "uMaxSameSenceCnt=%d iInitialQP=%d uTargetBitRate=%u",
                            profile, rcMode, uWidth, uHeight, frmRateNum, frmRateDen, uGopLength, uMaxSameSenceCnt,
                            iInitialQP, uTargetBitRate);
    return run_call("IMP_Encoder_SetDefaultParam", -1, args, [&] {
        if (!chnAttr) {
            host_log("IMP_Encoder_SetDefaultParam: null attributes");
            return -1;
        }
        *chnAttr = IMPEncoderChnAttr{};
        chnAttr->encAttr.eProfile = profile;
        chnAttr->encAttr.uWidth = uWidth;
        chnAttr->encAttr.uHeight = uHeight;
        chnAttr->rcAttr.outFrmRate.frmRateNum = frmRateNum;
        chnAttr->rcAttr.outFrmRate.frmRateDen = frmRateDen;
        chnAttr->rcAttr.maxGop = uGopLength;
        IMPEncoderAttrRcMode &rc = chnAttr->rcAttr.attrRcMode;
        rc.rcMode = rcMode;
        // QP values are narrowed to 16 bits, and the same initial QP goes into both the fixed-QP
        // and the CBR settings, whichever mode is chosen.
        rc.attrFixQp.iInitialQP = static_cast<int16_t>(iInitialQP);
        rc.attrCbr.uTargetBitRate = uTargetBitRate;
        rc.attrCbr.iInitialQP = static_cast<int16_t>(iInitialQP);
        rc.attrCbr.iMinQP = 15;
        rc.attrCbr.iMaxQP = 48;
        rc.attrCbr.uMaxPictureSize = uTargetBitRate;
        chnAttr->gopAttr.uGopLength = uGopLength;
        // Negative counts become 0 before the conversion; -1 would otherwise turn into 4294967295.
        chnAttr->gopAttr.uMaxSameSenceCnt = static_cast<uint32_t>(std::max(0, uMaxSameSenceCnt));
        std::string why;
        // The test runs on the filled structure, so after a return of -1 the caller's attributes
        // hold the refused values, not their former ones.
        if (!attr_valid(*chnAttr, why)) {
            host_log("IMP_Encoder_SetDefaultParam: bad %s", why.c_str());
            return -1;
        }
        return 0;
    });
}

int IMP_Encoder_CreateGroup(int encGroup)
{
    return imp_call("IMP_Encoder_CreateGroup", encGroup, strf("group=%d", encGroup),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        return create_group(s.enc_group, "IMP_Encoder_CreateGroup", encGroup);
                    });
}

int IMP_Encoder_DestroyGroup(int encGroup)
{
    return imp_call("IMP_Encoder_DestroyGroup", encGroup, strf("group=%d", encGroup),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        return destroy_group(s, s.enc_group, s.enc, DEV_ID_ENC, "encoder", "IMP_Encoder_DestroyGroup",
                                             encGroup);
                    });
}

// Runs in two locked stages with the slow opening of the codec between them. The caller's
// attributes are read again in the second stage, so they must stay unchanged until the call
// returns.
int IMP_Encoder_CreateChn(int encChn, const IMPEncoderChnAttr *attr)
{
    return imp_call("IMP_Encoder_CreateChn", encChn, attr_text(encChn, attr),
                    [&](platform_state &s, std::unique_lock<std::mutex> &held) {
                        std::string why;
                        // The range tests must come first, since the channel number is then used
                        // as an index into the table.
                        if (encChn < 0 || encChn >= IMP_ENC_MAX_CHN || s.enc[encChn] || !attr) {
                            host_log("IMP_Encoder_CreateChn(%d): bad channel, already created or no attributes",
                                     encChn);
                            return -1;
                        }
                        if (!attr_valid(*attr, why)) {
                            host_log("IMP_Encoder_CreateChn(%d): bad %s", encChn, why.c_str());
                            return -1;
                        }
                        // Opening an encoder takes a while: not under the lock.
                        held.unlock();
                        auto codec = open_codec(*attr, why);
                        held.lock();
                        if (!codec) {
                            host_log("IMP_Encoder_CreateChn(%d): %s", encChn, why.c_str());
                            return -1;
                        }
                        // While the lock was free, another call may have created the same channel
                        // or the system may have been shut down, so both are tested again. Without
                        // this a running channel would be overwritten in the table.
                        if (s.enc[encChn] || !s.system_up) {
                            host_log("IMP_Encoder_CreateChn(%d): created meanwhile, or the system went down",
                                     encChn);
                            return -1;
                        }
                        // Opened after the last check, so no failure path has to close it.
                        // Semaphore mode lets the counter stand for the number of ready streams,
                        // and the non-blocking flag is what lets drain_event stop at zero.
                        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
                        if (fd < 0) {
                            host_log("IMP_Encoder_CreateChn(%d): no event descriptor", encChn);
                            return -1;
                        }
                        auto ch = std::make_shared<enc_channel>();
                        ch->chn = encChn;
                        ch->attr = *attr;
                        ch->codec = std::move(codec);
                        // A configured size other than 0 replaces the computed one as it is,
                        // without the bounds and rounding of ring_size_for.
                        uint32_t ring = config().ring_size;
                        ch->ring = std::make_unique<stream_ring>(ring ? ring : ring_size_for(*attr));
                        ch->event_fd = fd;
                        // The thread starts while this call holds the lock and blocks on it first,
                        // so it sees the channel complete and entered in the table. The ring,
                        // codec and descriptor must be set before this line.
                        ch->worker = std::thread(enc_worker, ch);
                        s.enc[encChn] = ch;
                        return 0;
                    });
}

int IMP_Encoder_DestroyChn(int encChn)
{
    return imp_call("IMP_Encoder_DestroyChn", encChn, strf("chn=%d", encChn),
                    [&](platform_state &s, std::unique_lock<std::mutex> &held) {
                        auto ch = find_chn(s, "IMP_Encoder_DestroyChn", encChn);
                        if (!ch)
                            return -1;
                        // A taken stream has to go back through this channel, so its ring must not
                        // go away first. Streams that are ready but not taken do not prevent the
                        // destruction and are lost with the channel.
                        if (ch->group >= 0 || ch->ring->taken() > 0) {
                            host_log("IMP_Encoder_DestroyChn(%d): still registered or streams not released",
                                     encChn);
                            return -1;
                        }
                        // The flag is set before the wake-ups, so the worker and the blocked
                        // readers find it when they test their conditions.
                        ch->destroyed = true;
                        ch->receiving = false;
                        ch->work.notify_all();
                        ch->streams.notify_all();
                        // From here the number is free for a new channel, even while the old
                        // thread is still finishing; that thread works on its own object and not
                        // on the slot.
                        s.enc[encChn].reset();
                        std::thread t = std::move(ch->worker);
                        // The worker needs the lock to see the flag and leave. Joining with the
                        // lock held would deadlock.
                        held.unlock();
                        // The descriptor is closed after the join, because the worker could
                        // otherwise signal a closed number, or one that has since been given to
                        // something else.
                        t.join();
                        ::close(ch->event_fd);
                        held.lock();
                        ch->event_fd = -1;
                        return 0;
                    });
}

int IMP_Encoder_RegisterChn(int encGroup, int encChn)
{
    return imp_call("IMP_Encoder_RegisterChn", encChn, strf("group=%d chn=%d", encGroup, encChn),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_Encoder_RegisterChn", encChn);
                        if (!ch || !group_valid(s, "IMP_Encoder_RegisterChn", encGroup))
                            return -1;
                        return register_channel(*ch, "IMP_Encoder_RegisterChn", encGroup, encChn);
                    });
}

int IMP_Encoder_UnRegisterChn(int encChn)
{
    return imp_call("IMP_Encoder_UnRegisterChn", encChn, strf("chn=%d", encChn),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_Encoder_UnRegisterChn", encChn);
                        if (!ch || unregister_channel(*ch, "IMP_Encoder_UnRegisterChn", encChn) < 0)
                            return -1;
                        ch->streams.notify_all();
                        return 0;
                    });
}

int IMP_Encoder_StartRecvPic(int encChn)
{
    return imp_call("IMP_Encoder_StartRecvPic", encChn, strf("chn=%d", encChn),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_Encoder_StartRecvPic", encChn);
                        if (!ch)
                            return -1;
                        // No IDR here: the GOP goes on where it stopped.
                        ch->receiving = true;
                        return 0;
                    });
}

int IMP_Encoder_StopRecvPic(int encChn)
{
    return imp_call("IMP_Encoder_StopRecvPic", encChn, strf("chn=%d", encChn),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_Encoder_StopRecvPic", encChn);
                        if (!ch)
                            return -1;
                        stop_receiving(*ch);
                        // A reader waiting without a limit would otherwise sleep on, as no picture
                        // may come to wake it. It looks at the receiving flag again and fails if
                        // nothing is ready.
                        ch->streams.notify_all();
                        return 0;
                    });
}

int IMP_Encoder_PollingStream(int encChn, uint32_t timeoutMsec)
{
    return imp_call("IMP_Encoder_PollingStream", encChn, strf("chn=%d timeout=%u", encChn, timeoutMsec),
                    [&](platform_state &s, std::unique_lock<std::mutex> &held) {
                        auto ch = find_chn(s, "IMP_Encoder_PollingStream", encChn);
                        if (!ch)
                            return -1;
                        // Ready streams are reported even when the channel has stopped receiving,
                        // so a reader can empty the ring after a stop. Polling takes nothing out
                        // and leaves the descriptor's counter alone.
                        if (ch->ring->ready() > 0)
                            return 0;
                        if (timeoutMsec == 0) {
                            // No limit: only while pictures can still come.
                            if (!ch->receiving) {
                                host_log("IMP_Encoder_PollingStream(%d): channel is not receiving", encChn);
                                return -1;
                            }
                            return wait_stream(*ch, held, nullptr) ? 0 : -1;
                        }
                        // A time-out runs out whether or not the channel receives.
                        auto deadline = steady::now() + std::chrono::milliseconds(timeoutMsec);
                        // The condition leaves out the receiving flag, unlike wait_stream: with a
                        // time-out of 200 on a stopped channel the call lasts the full 200 ms
                        // unless a stream comes or the channel is destroyed.
                        ch->streams.wait_until(held, deadline,
                                               [&] { return ch->destroyed || ch->ring->ready() > 0; });
                        return !ch->destroyed && ch->ring->ready() > 0 ? 0 : -1;
                    });
}

int IMP_Encoder_GetStream(int encChn, encoder_stream *stream, bool block)
{
    return imp_call("IMP_Encoder_GetStream", encChn, strf("chn=%d block=%d", encChn, block ? 1 : 0),
                    [&](platform_state &s, std::unique_lock<std::mutex> &held) {
                        auto ch = find_chn(s, "IMP_Encoder_GetStream", encChn);
                        if (!ch || !stream)
                            return -1;
                        // A non-blocking call skips the wait and fails in take when the ring has
                        // nothing ready. A blocking one gives up after kGetWaitMs, so it cannot
                        // hang on a source that delivers nothing.
                        if (ch->ring->ready() == 0 && block) {
                            if (!ch->receiving) {
                                host_log("IMP_Encoder_GetStream(%d): channel is not receiving", encChn);
                                return -1;
                            }
                            auto deadline = steady::now() + std::chrono::milliseconds(kGetWaitMs);
                            if (!wait_stream(*ch, held, &deadline)) {
                                host_log("IMP_Encoder_GetStream(%d): no stream came", encChn);
                                return -1;
                            }
                        }
                        if (!ch->ring->take(stream))
                            return -1;
                        // One stream taken, one unit removed: with two ready the counter goes from
                        // 2 to 1 and the descriptor stays readable for the second.
                        drain_event(*ch, 1);
                        return 0;
                    });
}

int IMP_Encoder_ReleaseStream(int encChn, encoder_stream *stream)
{
    return imp_call("IMP_Encoder_ReleaseStream", encChn,
                    strf("chn=%d seq=%u", encChn, stream ? stream->seq : 0u),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_Encoder_ReleaseStream", encChn);
                        if (!ch || !stream)
                            return -1;
                        if (!ch->ring->release(stream)) {
                            host_log("IMP_Encoder_ReleaseStream(%d): not a stream taken from this channel",
                                     encChn);
                            return -1;
                        }
                        // The worker needs no wake-up for the space gained: a picture that found
                        // the ring full was dropped, not kept waiting, and the next one offered
                        // makes the test again.
                        return 0;
                    });
}

int IMP_Encoder_FlushStream(int encChn)
{
    return imp_call("IMP_Encoder_FlushStream", encChn, strf("chn=%d", encChn),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_Encoder_FlushStream", encChn);
                        if (!ch)
                            return -1;
                        // As many units are removed as streams were dropped, or the descriptor
                        // would stay readable with nothing to fetch.
                        drain_event(*ch, ch->ring->drop_ready());
                        ch->force_idr = true;
                        // The IDR request alone would not stop a picture already being encoded
                        // from landing in the flushed ring; the changed count makes the worker
                        // discard it. A picture still pending is kept and becomes the IDR.
                        ch->flush_gen++;
                        return 0;
                    });
}

int IMP_Encoder_Query(int encChn, IMPEncoderChnStat *stat)
{
    return imp_call("IMP_Encoder_Query", encChn, strf("chn=%d", encChn),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_Encoder_Query", encChn);
                        if (!ch || !stat)
                            return -1;
                        *stat = IMPEncoderChnStat{};
                        stat->registered = ch->group >= 0;
                        // At most 1, as there is a single waiting slot. A picture being encoded
                        // has already left it and is not counted.
                        stat->leftPics = ch->pending ? 1 : 0;
                        stat->leftStreamBytes = ch->ring->ready_bytes();
                        stat->leftStreamFrames = static_cast<uint32_t>(ch->ring->ready());
                        stat->curPacks = ch->ring->next_pack_count();
                        stat->receiving = ch->receiving;
                        return 0;
                    });
}

int IMP_Encoder_GetFd(int encChn)
{
    return imp_call("IMP_Encoder_GetFd", encChn, strf("chn=%d", encChn),
                    [&](platform_state &s, std::unique_lock<std::mutex> &) {
                        auto ch = find_chn(s, "IMP_Encoder_GetFd", encChn);
                        // The channel keeps ownership: IMP_Encoder_DestroyChn closes the
                        // descriptor. Callers should poll it without reading from it, since the
                        // units are taken off by IMP_Encoder_GetStream and
                        // IMP_Encoder_FlushStream, and a further read would hide a ready stream.
                        return ch ? ch->event_fd : -1;
                    });
}

} // extern "C"
