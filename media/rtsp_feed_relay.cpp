// RTSP client feed, the part that does not depend on the RTSP library: the
// feed's stop flag and state changes, the URL escaping and masking, and the
// framing and fan-out of each received video frame to the SIP-client slots
// (runs on the feed thread, under video_sock_mutex).
#include "media/rtsp_feed.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "common/log.h"
#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/handoff_util.h"

// Set while the running feed is to end; its state changes together with
// Global_usr_data.rtsp_feed_state under feed_flag_lock, so that a feed that
// starts while another is being stopped never loses the stop. Lock order:
// video_sock_mutex, then feed_flag_lock.
static std::atomic<uint8_t> rtsp_feed_stop_flag{0};
static std::mutex feed_flag_lock;

void rtsp_feed_stop(void)
{
    std::lock_guard<std::mutex> guard(feed_flag_lock);
    Global_usr_data.rtsp_feed_state = 0;
    rtsp_feed_stop_flag = 1;
}

bool rtsp_feed_begin(void)
{
    std::lock_guard<std::mutex> guard(feed_flag_lock);
    if (Global_usr_data.rtsp_feed_state != 1)
        return false;
    rtsp_feed_stop_flag = 0;
    return true;
}

void rtsp_feed_end(void)
{
    std::lock_guard<std::mutex> guard(feed_flag_lock);
    // A feed stopped from outside has given the state away already; a new
    // request may own it by now.
    if (rtsp_feed_stop_flag)
        return;
    Global_usr_data.rtsp_feed_state = 0;
    rtsp_feed_stop_flag = 1;
}

bool rtsp_feed_stopping(void)
{
    return rtsp_feed_stop_flag != 0;
}

void escape_url_at(char* buf, size_t size, char ch, const char* repl)
{
    if (!buf || !repl || size == 0)
        return;
    size_t len = strnlen(buf, size);
    if (len == size || len == 0 || len >= RTSP_FEED_URL_LIMIT)
        return;
    size_t count = 0;
    for (size_t i = 0; i < len; i++)
        count += buf[i] == ch;
    if (count < 2)
        return;
    size_t rlen = strlen(repl);
    size_t grown = len + (count - 1) * (rlen - 1);
    if (rlen == 0 || grown >= RTSP_FEED_URL_LIMIT || grown + 1 > size)
        return;
    // Rewrite from the end backwards; the last ch stays.
    size_t dst = grown;
    buf[dst] = '\0';
    bool last_seen = false;
    for (size_t i = len; i-- > 0;) {
        if (buf[i] == ch && last_seen) {
            dst -= rlen;
            memcpy(buf + dst, repl, rlen);
        } else {
            last_seen |= buf[i] == ch;
            buf[--dst] = buf[i];
        }
    }
}

std::string rtsp_feed_url_for_log(const char* url)
{
    if (!url)
        return "";
    std::string s(url);
    size_t start = s.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    // The user part ends at the last at sign: one inside an unescaped
    // password must not leave the rest of it on show. Masking too much is
    // harmless, so a path that holds an at sign is not looked at further.
    size_t at = s.rfind('@');
    if (at == std::string::npos || at < start)
        return s;
    size_t colon = s.find(':', start);
    if (colon == std::string::npos || colon > at)
        return s;
    return s.substr(0, colon + 1) + "***" + s.substr(at);
}

size_t start_code_at(const uint8_t* p, size_t left)
{
    if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        return 3;
    if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)
        return 4;
    return 0;
}

// Calls fn(nal, size) for every NAL unit of an Annex-B access unit. A NAL
// unit never holds 00 00 00 or 00 00 01, so zeros before a start code are
// the next start code's own.
template <typename F>
static void for_each_nal(const uint8_t* data, size_t size, F fn)
{
    size_t i = 0;
    while (i < size && !start_code_at(data + i, size - i))
        i++;
    while (i < size) {
        size_t begin = i + start_code_at(data + i, size - i);
        size_t end = begin;
        while (end < size && !start_code_at(data + end, size - end))
            end++;
        size_t stop = end;
        while (stop > begin && data[stop - 1] == 0)
            stop--;
        if (stop > begin)
            fn(data + begin, stop - begin);
        i = end;
    }
}

// Lays the messages of one frame into the calling thread's buffer; the
// length of all of them, or 0 when there is nothing to send or no memory.
static size_t frame_messages(const uint8_t* data, size_t size, bool annexb, uint8_t** out)
{
    size_t total = 0;
    auto measure = [&](const uint8_t*, size_t n) { total += 5 + (n < RTSP_FEED_FRAME_MAX ? n : RTSP_FEED_FRAME_MAX); };
    if (annexb)
        for_each_nal(data, size, measure);
    else if (size)
        measure(data, size);
    if (total == 0)
        return 0;
    uint8_t* buf = media_pack_buffer(total);
    if (!buf)
        return 0;
    size_t pos = 0;
    auto lay = [&](const uint8_t* nal, size_t n) {
        if (n > RTSP_FEED_FRAME_MAX)
            n = RTSP_FEED_FRAME_MAX;
        video_swap_put_header(buf + pos, (uint32_t)n);
        memcpy(buf + pos + 5, nal, n);
        pos += 5 + n;
    };
    if (annexb)
        for_each_nal(data, size, lay);
    else
        lay(data, size);
    *out = buf;
    return total;
}

int rtsp_feed_send_frame(video_swap_ctx* ctx, const uint8_t* data, size_t size, bool annexb)
{
    uint8_t* msg = nullptr;
    size_t len = data ? frame_messages(data, size, annexb, &msg) : 0;
    if (len == 0)
        return 0;
    int served = 0;
    video_sock_mutex_lock();
    usleep(RTSP_FEED_FRAME_PAUSE_US);
    if (ctx && ctx->server && !rtsp_feed_stopping()) {
        bool failed = false;
        for (auto& slot : ctx->server->slot) {
            if (slot.close_request) {
                video_slot_drop(&slot);
            } else if (slot.fd != -1) {
                // Through the slot's queue like the own stream, so a message
                // the own stream left half-sent is finished first.
                if (video_slot_send(&slot, msg, (unsigned)len) < 0) {
                    failed = true;
                } else {
                    served++;
                }
            }
        }
        if (failed)
            rtsp_feed_stop();
    }
    video_sock_mutex_unlock();
    return served;
}
