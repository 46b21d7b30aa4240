// RTSP client feed, the part that does not depend on the RTSP library: the
// feed's stop flag and state changes, the URL escaping and masking, and the
// framing and fan-out of each received video frame to the SIP-client slots
// (runs on the feed thread, under video_sock_mutex), with what the feed reads
// of the raw RTP and RTCP packets.
#include "media/rtsp_feed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "common/log.h"
#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/handoff_util.h"

// Highest descriptor looked at for a datagram socket by its port.
#define RTSP_FEED_FD_SCAN_MAX 1024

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

int rtsp_feed_send_frame(video_swap_ctx* ctx, const uint8_t* data, size_t size, bool annexb, bool pause)
{
    uint8_t* msg = nullptr;
    size_t len = data ? frame_messages(data, size, annexb, &msg) : 0;
    if (len == 0)
        return 0;
    int served = 0;
    video_sock_mutex_lock();
    if (pause)
        usleep(RTSP_FEED_FRAME_PAUSE_US);
    if (ctx && ctx->server && !rtsp_feed_stopping()) {
        bool failed = false;
        for (auto& slot : ctx->server->slot) {
            if (slot.close_request) {
                video_slot_drop(&slot);
            } else if (slot.fd != -1) {
                // Through the slot's queue like the own stream, so a message
                // the own stream left half-sent is finished first.
                if (video_slot_send(&slot, msg, (unsigned)len, "afterGettingFrame") < 0) {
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

// The payload of an RTP datagram, past its header, contributing sources and
// extension, without its padding.
static bool rtp_payload(const uint8_t* d, size_t n, const uint8_t** pl, size_t* len)
{
    if (n < 12 || (d[0] >> 6) != 2)
        return false;
    size_t off = 12 + 4 * (size_t)(d[0] & 0x0f);
    if ((d[0] & 0x10) && n >= off + 4)
        off += 4 + 4 * (size_t)(d[off + 2] << 8 | d[off + 3]);
    size_t end = n;
    if (d[0] & 0x20)
        end = d[n - 1] <= n ? n - d[n - 1] : 0;
    if (off >= end)
        return false;
    *pl = d + off;
    *len = end - off;
    return true;
}

static bool is_annexb_unit(const uint8_t* pkt, size_t pkt_size, const uint8_t* nal, size_t n)
{
    return pkt_size == 4 + n && start_code_at(pkt, 4) == 4 && memcmp(pkt + 4, nal, n) == 0;
}

// Size of the Annex-B packet made of an aggregation packet's units (each
// with a 16-bit size), 0 when the units do not fill it exactly.
static size_t aggregate_size(const uint8_t* pl, size_t len, size_t hdr)
{
    size_t total = 0;
    size_t pos = hdr;
    while (pos + 2 <= len) {
        size_t sz = (size_t)(pl[pos] << 8 | pl[pos + 1]);
        pos += 2;
        if (sz == 0 || pos + sz > len)
            return 0;
        total += 4 + sz;
        pos += sz;
    }
    return pos == len ? total : 0;
}

// True when pkt is the Annex-B packet of the aggregation packet's units: each
// unit behind a 4-byte start code, in order, nothing else.
static bool is_annexb_aggregate(const uint8_t* pkt, size_t pkt_size, const uint8_t* pl, size_t len, size_t hdr)
{
    size_t want = aggregate_size(pl, len, hdr);
    if (!want || pkt_size != want)
        return false;
    size_t at = 0;
    for (size_t pos = hdr; pos + 2 <= len;) {
        size_t sz = (size_t)(pl[pos] << 8 | pl[pos + 1]);
        if (!is_annexb_unit(pkt + at, 4 + sz, pl + pos + 2, sz))
            return false;
        at += 4 + sz;
        pos += 2 + sz;
    }
    return at == pkt_size;
}

enum rtp_layout { RTP_SINGLE, RTP_AGGREGATE, RTP_FRAGMENT };

// The payload of an H.264 (or H.265, when hevc) RTP datagram, the size of
// its payload header and its layout; false when the datagram is no RTP or
// none of these layouts.
struct rtp_view {
    const uint8_t* pl;
    size_t len;
    size_t hdr;
    rtp_layout layout;
};

static bool view_rtp(const uint8_t* dgram, size_t dgram_size, bool hevc, rtp_view* v)
{
    v->hdr = hevc ? 2 : 1;
    if (!dgram || !rtp_payload(dgram, dgram_size, &v->pl, &v->len) || v->len <= v->hdr)
        return false;
    int type = hevc ? (v->pl[0] >> 1) & 0x3f : v->pl[0] & 0x1f;
    if (type >= (hevc ? 0 : 1) && type <= (hevc ? 47 : 23))
        v->layout = RTP_SINGLE;
    else if (type == (hevc ? 48 : 24))
        v->layout = RTP_AGGREGATE;
    else if (type == (hevc ? 49 : 28) && v->len > v->hdr + 1)
        v->layout = RTP_FRAGMENT;
    else
        return false;
    return true;
}

uint32_t rtp_timestamp(const uint8_t* dgram)
{
    return (uint32_t)dgram[4] << 24 | (uint32_t)dgram[5] << 16 | (uint32_t)dgram[6] << 8 | dgram[7];
}

// Where the datagram's packet stands in its NAL unit, and its sequence
// number; known is left false.
static rtp_piece piece_in_unit(const uint8_t* dgram, const rtp_view& v)
{
    rtp_piece out = {false, true, true, (uint16_t)(dgram[2] << 8 | dgram[3])};
    if (v.layout == RTP_FRAGMENT) {
        out.starts = v.pl[v.hdr] & 0x80;
        out.ends = v.pl[v.hdr] & 0x40;
    }
    return out;
}

rtp_piece rtp_piece_of(const uint8_t* dgram, size_t dgram_size, bool hevc, const uint8_t* pkt, size_t pkt_size)
{
    rtp_view v;
    if (!pkt || !view_rtp(dgram, dgram_size, hevc, &v))
        return rtp_piece{false, false, false, 0};
    rtp_piece out = piece_in_unit(dgram, v);
    if (v.layout == RTP_SINGLE) {
        out.known = is_annexb_unit(pkt, pkt_size, v.pl, v.len);
    } else if (v.layout == RTP_AGGREGATE) {
        out.known = is_annexb_aggregate(pkt, pkt_size, v.pl, v.len, v.hdr);
    } else {
        const uint8_t* data = v.pl + v.hdr + 1;
        size_t n = v.len - v.hdr - 1;
        size_t lead = out.starts ? 4 + v.hdr : 0;  // start code and rebuilt header
        out.known = pkt_size == lead + n && memcmp(pkt + lead, data, n) == 0 &&
                    (!out.starts || start_code_at(pkt, 4) == 4);
    }
    return out;
}

int rtp_head_of(const std::deque<std::vector<uint8_t>>& heads, bool hevc, const uint8_t* pkt, size_t pkt_size,
                rtp_piece* piece)
{
    // The oldest first: the library reads them in that order, and one seen
    // after the packet's own may carry the same payload (a fragment of a flat
    // picture repeated) under a later sequence number.
    for (size_t i = 0; i < heads.size(); i++) {
        *piece = rtp_piece_of(heads[i].data(), heads[i].size(), hevc, pkt, pkt_size);
        if (piece->known)
            return (int)i;
    }
    return -1;
}

bool rtp_annexb_of(const uint8_t* dgram, size_t dgram_size, bool hevc, std::vector<uint8_t>* pkt, uint32_t* timestamp,
                   rtp_piece* piece)
{
    static const uint8_t start[4] = {0, 0, 0, 1};
    rtp_view v;
    if (!pkt || !timestamp || !piece || !view_rtp(dgram, dgram_size, hevc, &v))
        return false;
    if (v.layout == RTP_AGGREGATE && !aggregate_size(v.pl, v.len, v.hdr))
        return false;
    *timestamp = rtp_timestamp(dgram);
    *piece = piece_in_unit(dgram, v);
    piece->known = true;
    pkt->clear();
    if (v.layout == RTP_SINGLE) {
        pkt->insert(pkt->end(), start, start + 4);
        pkt->insert(pkt->end(), v.pl, v.pl + v.len);
    } else if (v.layout == RTP_AGGREGATE) {
        for (size_t pos = v.hdr; pos + 2 <= v.len;) {
            size_t sz = (size_t)(v.pl[pos] << 8 | v.pl[pos + 1]);
            pkt->insert(pkt->end(), start, start + 4);
            pkt->insert(pkt->end(), v.pl + pos + 2, v.pl + pos + 2 + sz);
            pos += 2 + sz;
        }
    } else {
        uint8_t fu = v.pl[v.hdr];
        if (fu & 0x80) {
            pkt->insert(pkt->end(), start, start + 4);
            if (hevc) {
                pkt->push_back((uint8_t)((v.pl[0] & 0x81) | (fu & 0x3f) << 1));
                pkt->push_back(v.pl[1]);
            } else {
                pkt->push_back((uint8_t)((v.pl[0] & 0xe0) | (fu & 0x1f)));
            }
        }
        pkt->insert(pkt->end(), v.pl + v.hdr + 1, v.pl + v.len);
    }
    return true;
}

int udp_fd_of_port(int port)
{
    for (int fd = 3; port > 0 && fd < RTSP_FEED_FD_SCAN_MAX; fd++) {
        int type = 0;
        socklen_t tl = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM)
            continue;
        struct sockaddr_storage ss;
        socklen_t sl = sizeof(ss);
        if (getsockname(fd, (struct sockaddr*)&ss, &sl) != 0)
            continue;
        if ((ss.ss_family == AF_INET && ntohs(((struct sockaddr_in*)&ss)->sin_port) == port) ||
            (ss.ss_family == AF_INET6 && ntohs(((struct sockaddr_in6*)&ss)->sin6_port) == port))
            return fd;
    }
    return -1;
}

bool rtcp_bye_reason(const uint8_t* pkt, size_t size, std::string* reason)
{
    size_t pos = 0;
    while (pkt && pos + 4 <= size && (pkt[pos] >> 6) == 2) {
        size_t plen = 4 * ((size_t)(pkt[pos + 2] << 8 | pkt[pos + 3]) + 1);
        if (pos + plen > size)
            return false;
        if (pkt[pos + 1] == 203) {  // BYE: sources, then an optional reason
            size_t r = pos + 4 + 4 * (size_t)(pkt[pos] & 0x1f);
            if (r >= pos + plen || pkt[r] == 0 || r + 1 + pkt[r] > pos + plen)
                return false;
            reason->assign((const char*)pkt + r + 1, pkt[r]);
            return true;
        }
        pos += plen;
    }
    return false;
}
