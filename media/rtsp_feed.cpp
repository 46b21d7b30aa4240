// RTSP client feed session on libavformat's RTSP client, on the feed thread:
// the library sends DESCRIBE, SETUP of each subsession up to
// RTSP_FEED_SUBSESSION_MAX (RTP over UDP) and PLAY while the input opens and
// TEARDOWN when it closes. Its log messages
// are read for what it does not report otherwise (the SDP text, the header
// lines of each answer, the client ports of each SETUP, a subsession's RTCP
// BYE); everything else it prints is kept off the console. Its interrupt
// callback, which it calls before every read, looks at the datagram waiting
// on each RTP and RTCP socket: the RTP header tells where a NAL unit ends
// and whether its fragments came in an unbroken run, the RTCP BYE carries
// the camera's reason.
#include "media/rtsp_feed.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "common/log.h"
#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/handoff_util.h"

// Largest datagram looked at on an RTP or RTCP socket.
#define RTSP_FEED_DGRAM_MAX 65536
// Datagrams kept of those seen at the head of an RTP socket.
#define RTSP_FEED_HEADS_KEPT 4
// Least memory the kernel counts for a datagram waiting on a socket, headers
// included: the datagrams that can wait on a socket are bounded by its
// receive buffer in these terms.
#define RTSP_FEED_DGRAM_OVERHEAD 256

namespace {

enum feed_end_reason { END_NONE, END_STOP, END_TIMER, END_IDLE, END_REFUSED };

// One subsession as the library set it up, in the order of its SETUP.
struct feed_stream {
    std::string control;  // URL of the SETUP request
    int rtp_port = 0;
    int rtcp_port = 0;  // 0: RTCP shares the RTP port
    int rtp_fd = -1;    // the library's sockets, found by their ports
    int rtcp_fd = -1;
    bool peek_rtp = false;      // an H.264/H.265 stream: its datagrams are read
    std::vector<uint8_t> dgram;  // room for one datagram
    // The last datagrams seen at the head of the RTP socket, oldest first:
    // the one the library reads next, and those it read before. It may look
    // again after a read and before it hands the packet over (when it sends
    // a receiver report), so the packet's datagram need not be the last.
    std::deque<std::vector<uint8_t>> heads;
    bool have_ts = false;       // last_ts and last_pts are known
    uint32_t last_ts = 0;       // RTP time stamp of the last matched datagram
    int64_t last_pts = 0;       // the library's time stamp for it
    std::string bye_reason;
};

struct feed_session {
    std::string log_url;  // password masked
    std::string sdp;
    bool got_sdp = false;
    bool play_sent = false;
    bool bye_seen = false;
    bool relaying = false;            // the input is open, packets flow
    long long refused_length = -1;    // a body announced over the bound
    std::string last_error;
    std::vector<std::string> labels;  // per stream: medium "/" codec
    std::vector<std::string> skipped;  // labels of the subsessions not set up
    std::vector<feed_stream> streams;
    int64_t timer_end_ms = 0;         // stream timer, 0 = none
    int64_t progress_ms = 0;          // start, then each video frame
    feed_end_reason reason = END_NONE;
    bool closing = false;  // TEARDOWN must get out however the feed ended
};

thread_local feed_session* tls_session;

std::string vformat(const char* fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    std::string text((size_t)n + 1, '\0');
    vsnprintf(&text[0], text.size(), fmt, ap);
    text.resize((size_t)n);
    return text;
}

// The feed's own lines go to standard error, each with the client prefix.
void feed_say(const feed_session* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void feed_say(const feed_session* s, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    fprintf(stderr, "[URL:\"%s\"]: %s", s->log_url.c_str(), text.c_str());
}

// The port part of a subsession's line, from its SETUP, as in
// " (client ports 5000-5001)"; empty when the SETUP named none.
std::string port_text(const feed_session* s, int index)
{
    if (index < 0 || (size_t)index >= s->streams.size() || !s->streams[(size_t)index].rtp_port)
        return "";
    const feed_stream& st = s->streams[(size_t)index];
    char text[48];
    if (st.rtcp_port)
        snprintf(text, sizeof(text), " (client ports %d-%d)", st.rtp_port, st.rtcp_port);
    else
        snprintf(text, sizeof(text), " (client port %d)", st.rtp_port);
    return text;
}

const char* label_of(const feed_session* s, int index)
{
    return index >= 0 && (size_t)index < s->labels.size() ? s->labels[(size_t)index].c_str() : "?/?";
}

std::string av_error_text(int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(err, text, sizeof(text));
    return text;
}

// Medium and codec name of every "m=" section of an SDP text, in order.
std::vector<std::pair<std::string, std::string>> sdp_media(const std::string& sdp)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(sdp);
    std::string line, pt;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            std::istringstream f(line.substr(2));
            std::string medium, port, proto;
            f >> medium >> port >> proto >> pt;
            // Static payload types need no rtpmap line.
            static const std::pair<const char*, const char*> fixed[] = {
                {"0", "PCMU"}, {"8", "PCMA"}, {"14", "MPA"}, {"26", "JPEG"}, {"32", "MPV"}, {"33", "MP2T"}};
            std::string codec;
            for (const auto& p : fixed)
                if (pt == p.first)
                    codec = p.second;
            out.emplace_back(medium, codec);
        } else if (!out.empty() && line.rfind("a=rtpmap:" + pt + " ", 0) == 0) {
            std::string enc = line.substr(10 + pt.size());
            out.back().second = enc.substr(0, enc.find('/'));
        }
    }
    return out;
}

void on_sdp(feed_session* s, const char* text)
{
    s->got_sdp = true;
    s->sdp = text;
    feed_say(s, "Got a SDP description:\n%s\n", s->sdp.c_str());
}

// A header line of an answer (or of a request) from the camera: a body
// announced over RTSP_FEED_MESSAGE_MAX ends the session before the library
// allocates it, read the way the library reads it (an int from strtol).
void on_header_line(feed_session* s, const char* line)
{
    const char* p;
    if (!av_stristart(line, "Content-Length:", &p))
        return;
    long long announced = strtoll(p, nullptr, 10);
    int as_read = (int)strtol(p, nullptr, 10);
    if (announced > RTSP_FEED_MESSAGE_MAX || as_read > RTSP_FEED_MESSAGE_MAX)
        s->refused_length = announced > RTSP_FEED_MESSAGE_MAX ? announced : as_read;
}

// A request the library sends: the client ports of each SETUP.
void on_request(feed_session* s, const char* text)
{
    if (strncmp(text, "SETUP ", 6) != 0)
        return;
    std::string req(text);
    std::string control = req.substr(6, req.find(' ', 6) - 6);
    size_t t = req.find("\nTransport:");
    size_t cp = t == std::string::npos ? t : req.find("client_port=", t);
    if (cp == std::string::npos || cp > req.find('\n', t + 1))
        return;
    const char* ports = req.c_str() + cp + 12;
    char* end;
    long rtp = strtol(ports, &end, 10);
    long rtcp = *end == '-' ? strtol(end + 1, nullptr, 10) : 0;
    feed_stream* st = nullptr;
    for (auto& e : s->streams)
        if (e.control == control)
            st = &e;  // set up again on other ports
    if (!st) {
        s->streams.emplace_back();
        st = &s->streams.back();
        st->control = control;
    }
    st->rtp_port = (int)rtp;
    st->rtcp_port = (int)rtcp;
}

void on_bye(feed_session* s, int index)
{
    s->bye_seen = true;
    const std::string* reason = nullptr;
    if (index >= 0 && (size_t)index < s->streams.size() && !s->streams[(size_t)index].bye_reason.empty())
        reason = &s->streams[(size_t)index].bye_reason;
    if (reason)
        feed_say(s, "Received RTCP \"BYE\" (reason:\"%s\") on \"%s\" subsession\n", reason->c_str(),
                 label_of(s, index));
    else
        feed_say(s, "Received RTCP \"BYE\" on \"%s\" subsession\n", label_of(s, index));
}

// The first argument of a message whose format is exactly fmt_want.
template <typename T>
bool first_arg(const char* fmt, const char* fmt_want, va_list vl, T* out)
{
    if (strcmp(fmt, fmt_want) != 0)
        return false;
    va_list copy;
    va_copy(copy, vl);
    *out = va_arg(copy, T);
    va_end(copy);
    return true;
}

void feed_av_log(void*, int level, const char* fmt, va_list vl)
{
    feed_session* s = tls_session;
    const char* text;
    int index;
    if (!s || !fmt)
        return;
    if (first_arg(fmt, "line='%s'\n", vl, &text)) {
        on_header_line(s, text);
    } else if (first_arg(fmt, "Sending:\n%s--\n", vl, &text)) {
        on_request(s, text);
    } else if (first_arg(fmt, "SDP:\n%s\n", vl, &text)) {
        on_sdp(s, text);
    } else if (first_arg(fmt, "Received BYE for stream %d (%d/%d)\n", vl, &index)) {
        on_bye(s, index);
    } else if (strncmp(fmt, "hello state", 11) == 0) {
        s->play_sent = true;
    } else if (level <= AV_LOG_ERROR) {
        s->last_error = vformat(fmt, vl);
        while (!s->last_error.empty() && s->last_error.back() == '\n')
            s->last_error.pop_back();
    }
}

// What waits on the library's sockets; it is what the library reads next.
void peek_streams(feed_session* s)
{
    for (auto& st : s->streams) {
        if (st.peek_rtp && st.rtp_fd >= 0) {
            ssize_t n = recv(st.rtp_fd, st.dgram.data(), st.dgram.size(), MSG_PEEK | MSG_DONTWAIT);
            if (n > 0 && (st.heads.empty() || st.heads.back().size() != (size_t)n ||
                          memcmp(st.heads.back().data(), st.dgram.data(), (size_t)n) != 0)) {
                st.heads.emplace_back(st.dgram.begin(), st.dgram.begin() + n);
                if (st.heads.size() > RTSP_FEED_HEADS_KEPT)
                    st.heads.pop_front();
            }
        }
        if (st.rtcp_fd >= 0) {
            uint8_t rtcp[1500];
            ssize_t n = recv(st.rtcp_fd, rtcp, sizeof(rtcp), MSG_PEEK | MSG_DONTWAIT);
            if (n > 0)
                rtcp_bye_reason(rtcp, (size_t)n, &st.bye_reason);
        }
    }
}

int feed_interrupt(void* opaque)
{
    feed_session* s = (feed_session*)opaque;
    if (s->closing)
        return 0;
    if (s->refused_length >= 0) {
        s->reason = END_REFUSED;
        return 1;
    }
    if (s->relaying)
        peek_streams(s);
    if (rtsp_feed_stopping()) {
        s->reason = END_STOP;
        return 1;
    }
    int64_t now = media_mono_ms();
    if (s->timer_end_ms && now >= s->timer_end_ms) {
        s->reason = END_TIMER;
        return 1;
    }
    if (now - s->progress_ms >= RTSP_FEED_IDLE_TIMEOUT_MS) {
        s->reason = END_IDLE;
        return 1;
    }
    return 0;
}

void feed_library_init(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        avformat_network_init();
        // Trace level, so that the SDP, the header lines, the requests and
        // the BYE messages reach the callback, which prints nothing of the
        // library's own.
        av_log_set_level(AV_LOG_TRACE);
        av_log_set_callback(feed_av_log);
    });
}

// Where the packets of each subsession are read from, once the input is open.
void watch_streams(feed_session* s, AVFormatContext* fmt)
{
    for (size_t i = 0; i < s->streams.size() && i < fmt->nb_streams; i++) {
        feed_stream& st = s->streams[i];
        AVCodecID id = fmt->streams[i]->codecpar->codec_id;
        // The library binds its ports without address reuse, so no other
        // socket of the process holds them.
        st.rtp_fd = udp_fd_of_port(st.rtp_port);
        st.rtcp_fd = udp_fd_of_port(st.rtcp_port);
        st.peek_rtp = id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC;
        if (st.peek_rtp)
            st.dgram.resize(RTSP_FEED_DGRAM_MAX);
    }
    s->relaying = true;
}

// The label of each stream the library set up, and of each subsession of
// the SDP that it left out past the first RTSP_FEED_SUBSESSION_MAX: it sets
// up the sections of the media types it knows, in their order.
void label_streams(feed_session* s, AVFormatContext* fmt)
{
    auto media = sdp_media(s->sdp);
    std::vector<std::pair<std::string, std::string>> used;
    for (const auto& m : media)
        if (m.first == "video" || m.first == "audio" || m.first == "application" || m.first == "text")
            used.push_back(m);
    bool in_order = fmt->nb_streams == std::min(used.size(), (size_t)RTSP_FEED_SUBSESSION_MAX);
    for (size_t i = fmt->nb_streams; in_order && i < used.size(); i++)
        s->skipped.push_back(used[i].first + "/" + (used[i].second.empty() ? "?" : used[i].second));
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        const AVCodecParameters* par = fmt->streams[i]->codecpar;
        const char* type = av_get_media_type_string(par->codec_type);
        std::string medium = type ? type : "unknown";
        std::string codec;
        if (in_order) {
            medium = used[i].first;
            codec = used[i].second;
        }
        if (codec.empty()) {
            codec = avcodec_get_name(par->codec_id);
            for (auto& c : codec)
                c = (char)toupper((unsigned char)c);
        }
        s->labels.push_back(medium + "/" + codec);
    }
}

// What the library did while the input opened, as the feed reports it.
void report_setup(feed_session* s, AVFormatContext* fmt)
{
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        std::string ports = port_text(s, (int)i);
        const char* label = label_of(s, (int)i);
        feed_say(s, "Initiated the \"%s\" subsession%s\n", label, ports.c_str());
        feed_say(s, "Set up the \"%s\" subsession%s\n", label, ports.c_str());
        feed_say(s, "Created a data sink for the \"%s\" subsession\n", label);
    }
    for (const auto& label : s->skipped)
        feed_say(s, "Failed to initiate the \"%s\" subsession: only the first %d subsessions are set up\n",
                 label.c_str(), RTSP_FEED_SUBSESSION_MAX);
}

std::string refusal_text(const feed_session* s)
{
    return "the camera announced a message body of " + std::to_string(s->refused_length) + " bytes, over " +
           std::to_string(RTSP_FEED_MESSAGE_MAX);
}

void report_open_failure(feed_session* s, int err)
{
    std::string why = s->last_error.empty() ? av_error_text(err) : s->last_error;
    if (s->reason == END_REFUSED)
        why = refusal_text(s);
    else if (s->reason != END_NONE)
        return;
    if (!s->got_sdp)
        feed_say(s, "Failed to get a SDP description: %s\n",
                 s->reason == END_REFUSED ? why.c_str() : av_error_text(err).c_str());
    else if (sdp_media(s->sdp).empty())
        feed_say(s, "This session has no media subsessions (i.e., no \"m=\" lines)\n");
    else if (!s->play_sent)
        feed_say(s, "Failed to set up the session: %s\n", why.c_str());
    else
        feed_say(s, "Failed to start playing session: %s\n", why.c_str());
}

void start_stream_timer(feed_session* s, AVFormatContext* fmt)
{
    double duration = 0;
    if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
        duration = (double)fmt->duration / AV_TIME_BASE;
    if (duration > 0) {
        duration += RTSP_FEED_TIMER_SLACK_US / 1e6;
        s->timer_end_ms = media_mono_ms() + (int64_t)(duration * 1000);
        feed_say(s, "Started playing session (for up to %g seconds)...\n", duration);
    } else {
        feed_say(s, "Started playing session...\n");
    }
}

// Access unit being put together from RTP payloads: a payload that begins
// with a start code begins a NAL unit, any other continues a fragmented one.
struct au_builder {
    bool hevc = false;
    bool has_vcl = false;
    std::vector<uint8_t> data;

    // True when the payload opens the next picture: a slice that is the
    // first of its picture, or parameter sets, SEI or a delimiter after the
    // slices. Time stamps alone cannot tell: some senders leave them fixed.
    bool opens_next(const uint8_t* p, size_t n)
    {
        size_t sc = start_code_at(p, n);
        if (!sc || n < sc + 3)
            return false;
        const uint8_t* h = p + sc;
        bool vcl, first, prefix;
        if (hevc) {
            int t = (h[0] >> 1) & 0x3f;
            vcl = t < 32;
            first = vcl && (h[2] & 0x80);
            prefix = (t >= 32 && t <= 35) || t == 39;
        } else {
            int t = h[0] & 0x1f;
            vcl = t >= 1 && t <= 5;
            first = vcl && (h[1] & 0x80);  // first_mb_in_slice is 0
            prefix = (t >= 6 && t <= 9) || (t >= 14 && t <= 18);
        }
        bool next = has_vcl && (first || prefix);
        if (next)
            has_vcl = false;
        has_vcl |= vcl;
        return next;
    }
};

// The NAL unit being received on one subsession: it goes to the clients as
// soon as it is known whole (its last RTP datagram seen, or, when the
// datagrams could not be matched, the next unit begun), with the pause
// before the first unit of each picture. A fragmented unit goes only when
// its fragments came in an unbroken run of RTP sequence numbers: one that
// lost a fragment, or whose fragments cannot be placed, would give the
// clients a unit with a hole in it, so it is dropped with one line.
struct nal_relay {
    feed_session* s;
    video_swap_ctx* ctx;
    au_builder au;
    std::vector<uint8_t> nal;  // start code and unit, cut past what is sent
    bool open = false;
    bool open_known = false;  // the unit began with a datagram the feed matched
    uint16_t next_seq = 0;    // sequence number of its next fragment
    bool skipping = false;    // the rest of a dropped unit is ignored
    bool sent_any = false;
    int64_t pts = 0;
    int64_t last_sent_pts = 0;

    void drop(const std::string& why)
    {
        feed_say(s, "Dropped a NAL unit that lost %s\n", why.c_str());
        nal.clear();
        open = false;
        skipping = true;
    }

    void send()
    {
        // Time stamps alone cannot tell a new picture: some senders leave them
        // fixed; the unit types alone miss a picture of one slice after one.
        bool opens = au.opens_next(nal.data(), nal.size());
        bool new_picture = !sent_any || pts != last_sent_pts || opens;
        rtsp_feed_send_frame(ctx, nal.data(), nal.size(), true, new_picture);
        sent_any = true;
        last_sent_pts = pts;
        nal.clear();
        open = false;
    }

    void take(const uint8_t* data, size_t size, int64_t packet_pts, rtp_piece piece)
    {
        bool starts = piece.known ? piece.starts : start_code_at(data, size) != 0;
        if (starts) {
            if (open && open_known)
                drop("its last fragment");  // a matched unit would have ended
            else if (open)
                send();  // the unit in hand ended where this one begins
            skipping = false;
            open_known = piece.known;
        } else if (!open) {
            if (!skipping)
                drop("its first fragment");
            return;
        } else if (!piece.known || !open_known) {
            drop("a fragment");
            return;
        } else if (piece.seq != next_seq) {
            drop("a fragment (RTP packet " + std::to_string(piece.seq) + " came, " + std::to_string(next_seq) +
                 " was due)");
            return;
        }
        // Bytes past the first RTSP_FEED_FRAME_MAX of a unit are cut anyway.
        size_t room = 4 + RTSP_FEED_FRAME_MAX > nal.size() ? 4 + RTSP_FEED_FRAME_MAX - nal.size() : 0;
        nal.insert(nal.end(), data, data + (size < room ? size : room));
        open = true;
        next_seq = (uint16_t)(piece.seq + 1);
        pts = packet_pts;
        if (piece.known && piece.ends)
            send();
    }
};

// What the datagram the library read for pkt says about it.
rtp_piece piece_of(feed_session* s, const AVPacket* pkt, bool hevc)
{
    rtp_piece none = {false, false, false, 0};
    if (pkt->stream_index < 0 || (size_t)pkt->stream_index >= s->streams.size())
        return none;
    feed_stream& st = s->streams[(size_t)pkt->stream_index];
    rtp_piece piece = none;
    int i = rtp_head_of(st.heads, hevc, pkt->data, (size_t)pkt->size, &piece);
    if (i < 0)
        return none;
    st.last_ts = rtp_timestamp(st.heads[(size_t)i].data());
    st.last_pts = pkt->pts;
    st.have_ts = true;
    // A match also tells that the ones before it are read.
    st.heads.erase(st.heads.begin(), st.heads.begin() + i + 1);
    return piece;
}

// The datagrams waiting on a video subsession's socket, read at once and
// relayed through that subsession's relay; a stop ends both at once, since
// every picture costs the pause inside the slot mutex.
void relay_waiting(feed_stream* video, nal_relay* relay)
{
    // No more can wait than the socket's receive buffer holds, so a camera
    // that goes on sending cannot keep the feed reading.
    int rcvbuf = 0;
    socklen_t len = sizeof(rcvbuf);
    if (getsockopt(video->rtp_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) != 0 || rcvbuf <= 0)
        rcvbuf = RTSP_FEED_DGRAM_MAX;
    std::vector<uint8_t> waiting;
    std::vector<size_t> sizes;
    for (size_t counted = 0; counted < (size_t)rcvbuf && !rtsp_feed_stopping();) {
        ssize_t n = recv(video->rtp_fd, video->dgram.data(), video->dgram.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        waiting.insert(waiting.end(), video->dgram.begin(), video->dgram.begin() + n);
        sizes.push_back((size_t)n);
        counted += (size_t)n + RTSP_FEED_DGRAM_OVERHEAD;
    }
    std::vector<uint8_t> pkt;
    const uint8_t* d = waiting.data();
    for (size_t n : sizes) {
        if (rtsp_feed_stopping())
            break;
        uint32_t ts;
        rtp_piece piece;
        if (rtp_annexb_of(d, n, relay->au.hevc, &pkt, &ts, &piece)) {
            // On the library's time line, so that a picture still tells from
            // the one before it.
            int64_t pts = video->have_ts ? video->last_pts + (int32_t)(ts - video->last_ts) : ts;
            relay->take(pkt.data(), pkt.size(), pts, piece);
        }
        d += n;
    }
}

// The library ends its input at the camera's last BYE and reads nothing
// after it, and it reads a waiting RTCP packet before the RTP packets beside
// it: the end of the last picture may still wait on a video socket, of any
// video subsession. The datagrams waiting on each when the BYE is read are
// relayed, and the stream then shuts at once: nothing that comes later is
// waited for.
void relay_after_bye(feed_session* s, std::vector<nal_relay>* relays)
{
    for (size_t i = 0; i < s->streams.size() && i < relays->size(); i++)
        if (s->streams[i].peek_rtp && s->streams[i].rtp_fd >= 0)
            relay_waiting(&s->streams[i], &(*relays)[i]);
}

// Forwards video until the session ends; the reason it ended. The library
// hands over each RTP payload as it came (its parser would hold every
// picture back until the next); the feed joins the fragments of each unit.
// Each subsession has a relay of its own: a camera may send on two video
// subsessions at once, and their fragments come interleaved.
int relay_frames(feed_session* s, AVFormatContext* fmt, video_swap_ctx* ctx)
{
    AVPacket* pkt = av_packet_alloc();
    if (!pkt)
        return AVERROR(ENOMEM);
    std::vector<nal_relay> relays(fmt->nb_streams);
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        relays[i].s = s;
        relays[i].ctx = ctx;
        relays[i].au.hevc = fmt->streams[i]->codecpar->codec_id == AV_CODEC_ID_HEVC;
    }
    int ret = 0;
    while (!rtsp_feed_stopping()) {
        ret = av_read_frame(fmt, pkt);
        if (ret == AVERROR_EOF && s->bye_seen)
            relay_after_bye(s, &relays);
        if (ret < 0)
            break;
        const AVStream* st = fmt->streams[pkt->stream_index];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (size_t)pkt->stream_index < relays.size()) {
            s->progress_ms = media_mono_ms();
            AVCodecID id = st->codecpar->codec_id;
            if (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) {
                nal_relay& relay = relays[(size_t)pkt->stream_index];
                relay.take(pkt->data, (size_t)pkt->size, pkt->pts, piece_of(s, pkt, relay.au.hevc));
            } else {
                rtsp_feed_send_frame(ctx, pkt->data, (size_t)pkt->size, false);
            }
        }
        av_packet_unref(pkt);
    }
    // A unit still in hand is not known whole: a cut one would only break
    // the client's picture.
    av_packet_free(&pkt);
    return ret;
}

void run_session(char* url, size_t url_size, video_swap_ctx* ctx)
{
    feed_library_init();
    escape_url_at(url, url_size, '@', "%40");
    feed_session s;
    s.log_url = rtsp_feed_url_for_log(url);
    s.progress_ms = media_mono_ms();
    tls_session = &s;

    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) {
        // The one line of the feed without the client prefix.
        fprintf(stderr, "Failed to create a RTSP client for URL \"%s\": %s\n", s.log_url.c_str(),
                av_error_text(AVERROR(ENOMEM)).c_str());
        tls_session = nullptr;
        return;
    }
    fmt->interrupt_callback.callback = feed_interrupt;
    fmt->interrupt_callback.opaque = &s;
    fmt->flags |= AVFMT_FLAG_NOPARSE;
    // A real camera has one to three subsessions; each one set up costs two
    // sockets and the library's buffers, so a description that lists more
    // gets only its first ones set up.
    fmt->max_streams = RTSP_FEED_SUBSESSION_MAX;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", "udp", 0);
    // Each packet comes from the datagram just read, in the order they came:
    // the feed checks the sequence numbers of a fragmented unit itself, and
    // a unit whose fragments came out of order is dropped rather than held
    // back while the library waits for a datagram that may never come.
    av_dict_set(&opts, "reorder_queue_size", "0", 0);
    av_dict_set_int(&opts, "timeout", (int64_t)RTSP_FEED_IDLE_TIMEOUT_MS * 1000, 0);
    int ret = avformat_open_input(&fmt, url, nullptr, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        report_open_failure(&s, ret);
    } else {
        label_streams(&s, fmt);
        report_setup(&s, fmt);
        watch_streams(&s, fmt);
        start_stream_timer(&s, fmt);
        ret = relay_frames(&s, fmt, ctx);
        if (s.reason == END_REFUSED)
            feed_say(&s, "Refused a message: %s\n", refusal_text(&s).c_str());
        else if (ret < 0 && ret != AVERROR_EXIT && ret != AVERROR_EOF)
            feed_say(&s, "Lost the stream: %s\n", av_error_text(ret).c_str());
        else if (s.reason == END_IDLE)
            feed_say(&s, "No video frame for %d ms\n", RTSP_FEED_IDLE_TIMEOUT_MS);
    }
    feed_say(&s, "Closing the stream.\n");
    s.closing = true;
    avformat_close_input(&fmt);
    tls_session = nullptr;
}

// One session at a time: a feed started while the last one still closes
// waits for it.
std::mutex session_lock;

}  // namespace

void create_rtsp_feed(char* url, size_t url_size, video_swap_ctx* ctx)
{
    std::lock_guard<std::mutex> guard(session_lock);
    if (!rtsp_feed_begin())
        return;
    run_session(url, url_size, ctx);
    rtsp_feed_end();
}

void* get_rtsp_feed_video_stream_loop(void*)
{
    // Without a URL the thread ends without a line.
    media_thread_begin_quiet("get_rtsp_feed_video_stream_loop");
    char url[USR_RTSP_FEED_URL_SIZE] = "";
    uint8_t device = Global_usr_data.rtsp_feed_device;
    if (device >= 2 && device <= 5)
        Global_usr_data.rtsp_feed_url[device - 2].get(url, sizeof(url));
    if (url[0]) {
        media_thread_announce("get_rtsp_feed_video_stream_loop");
        log_talk(LOG_GREEN, "get_rtsp_feed_video_stream_loop", __LINE__, rtsp_feed_url_for_log(url).c_str());
        create_rtsp_feed(url, sizeof(url), &g_video_swap_ctx);
    } else {
        std::lock_guard<std::mutex> guard(session_lock);
        if (rtsp_feed_begin())
            rtsp_feed_end();
    }
    return nullptr;
}
