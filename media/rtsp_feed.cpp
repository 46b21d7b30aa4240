// RTSP client feed session on libavformat's RTSP client, on the feed thread:
// the library sends DESCRIBE, SETUP of every subsession (RTP over UDP) and
// PLAY while the input opens and TEARDOWN when it closes. Its log messages
// are read for the events it does not report otherwise (the SDP text, a
// subsession's RTCP BYE); everything else it prints is kept off the console.
#include "media/rtsp_feed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <cctype>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "common/log.h"
#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/handoff_util.h"

#define RTSP_FEED_FD_SCAN_MAX 1024
// A picture that grows past this without a next one in sight goes out as it is.
#define RTSP_FEED_AU_MAX (4u << 20)

namespace {

enum feed_end_reason { END_NONE, END_STOP, END_TIMER, END_IDLE };

struct feed_session {
    std::string log_url;  // password masked
    std::string sdp;
    bool got_sdp = false;
    bool play_sent = false;
    std::string last_error;
    std::vector<std::string> labels;  // per stream: medium "/" codec
    int64_t timer_end_ms = 0;         // stream timer, 0 = none
    int64_t progress_ms = 0;          // start, then each video frame
    feed_end_reason reason = END_NONE;
    bool closing = false;  // TEARDOWN must get out however the feed ended
};

thread_local feed_session* tls_session;

// The feed's own lines go to standard error, each with the client prefix.
void feed_say(const feed_session* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void feed_say(const feed_session* s, const char* fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    fprintf(stderr, "[URL:\"%s\"]: %s", s->log_url.c_str(), text);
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
    while (!s->sdp.empty() && (s->sdp.back() == '\n' || s->sdp.back() == '\r'))
        s->sdp.pop_back();
    feed_say(s, "Got a SDP description:\n%s\n", s->sdp.c_str());
}

void feed_av_log(void*, int level, const char* fmt, va_list vl)
{
    feed_session* s = tls_session;
    if (!s || !fmt)
        return;
    if (strncmp(fmt, "SDP:", 4) == 0) {
        va_list copy;
        va_copy(copy, vl);
        int n = vsnprintf(nullptr, 0, fmt, copy);
        va_end(copy);
        if (n < 0)
            return;
        std::string text((size_t)n + 1, '\0');
        vsnprintf(&text[0], text.size(), fmt, vl);
        text.resize((size_t)n);
        on_sdp(s, text.c_str() + strspn(text.c_str() + 4, "\r\n") + 4);
    } else if (strncmp(fmt, "Received BYE for stream", 23) == 0) {
        va_list copy;
        va_copy(copy, vl);
        int index = va_arg(copy, int);
        va_end(copy);
        feed_say(s, "Received RTCP \"BYE\" on \"%s\" subsession\n", label_of(s, index));
    } else if (strncmp(fmt, "hello state", 11) == 0) {
        s->play_sent = true;
    } else if (level <= AV_LOG_ERROR) {
        char text[256];
        vsnprintf(text, sizeof(text), fmt, vl);
        s->last_error = text;
        while (!s->last_error.empty() && s->last_error.back() == '\n')
            s->last_error.pop_back();
    }
}

int feed_interrupt(void* opaque)
{
    feed_session* s = (feed_session*)opaque;
    if (s->closing)
        return 0;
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
        // Debug level, so that the SDP and BYE messages reach the callback,
        // which prints nothing of the library's own.
        av_log_set_level(AV_LOG_DEBUG);
        av_log_set_callback(feed_av_log);
    });
}

// Local ports of this process's IPv4/IPv6 datagram sockets, by descriptor.
std::set<std::pair<int, int>> udp_ports(void)
{
    std::set<std::pair<int, int>> out;
    for (int fd = 3; fd < RTSP_FEED_FD_SCAN_MAX; fd++) {
        int type = 0;
        socklen_t tl = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM)
            continue;
        struct sockaddr_storage ss;
        socklen_t sl = sizeof(ss);
        if (getsockname(fd, (struct sockaddr*)&ss, &sl) != 0)
            continue;
        if (ss.ss_family == AF_INET)
            out.insert({fd, ntohs(((struct sockaddr_in*)&ss)->sin_port)});
        else if (ss.ss_family == AF_INET6)
            out.insert({fd, ntohs(((struct sockaddr_in6*)&ss)->sin6_port)});
    }
    return out;
}

// The client port pairs (RTP, RTCP) that the library opened for the
// subsessions, in the order it opened them; the library does not tell.
std::vector<int> new_rtp_ports(const std::set<std::pair<int, int>>& before)
{
    std::vector<std::pair<int, int>> fresh;
    for (const auto& e : udp_ports())
        if (!before.count(e))
            fresh.push_back(e);
    std::set<int> ports;
    for (const auto& e : fresh)
        ports.insert(e.second);
    std::vector<int> out;
    for (const auto& e : fresh)
        if (e.second % 2 == 0 && ports.count(e.second + 1))
            out.push_back(e.second);
    return out;
}

void label_streams(feed_session* s, AVFormatContext* fmt)
{
    auto media = sdp_media(s->sdp);
    std::vector<std::pair<std::string, std::string>> used;
    for (const auto& m : media)
        if (m.first == "video" || m.first == "audio" || m.first == "application" || m.first == "text")
            used.push_back(m);
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        const AVCodecParameters* par = fmt->streams[i]->codecpar;
        const char* type = av_get_media_type_string(par->codec_type);
        std::string medium = type ? type : "unknown";
        std::string codec;
        if (used.size() == fmt->nb_streams) {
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
void report_setup(feed_session* s, AVFormatContext* fmt, const std::vector<int>& ports)
{
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        char port_text[48] = "";
        if (i < ports.size())
            snprintf(port_text, sizeof(port_text), " (client ports %d-%d)", ports[i], ports[i] + 1);
        const char* label = label_of(s, (int)i);
        feed_say(s, "Initiated the \"%s\" subsession%s\n", label, port_text);
        feed_say(s, "Set up the \"%s\" subsession%s\n", label, port_text);
        feed_say(s, "Created a data sink for the \"%s\" subsession\n", label);
    }
}

void report_open_failure(feed_session* s, int err)
{
    std::string why = s->last_error.empty() ? av_error_text(err) : s->last_error;
    if (s->reason != END_NONE)
        return;
    if (!s->got_sdp)
        feed_say(s, "Failed to get a SDP description: %s\n", av_error_text(err).c_str());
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

// Forwards video frames until the session ends; the reason it ended. The
// library hands over each RTP payload as it came (its parser would hold
// every picture back until the next and give out a cut one at a BYE); the
// payloads are joined here into access units, each sent once the next
// picture begins.
int relay_frames(feed_session* s, AVFormatContext* fmt, video_swap_ctx* ctx)
{
    AVPacket* pkt = av_packet_alloc();
    if (!pkt)
        return AVERROR(ENOMEM);
    au_builder au;
    auto send_au = [&] {
        if (!au.data.empty())
            rtsp_feed_send_frame(ctx, au.data.data(), au.data.size(), true);
        au.data.clear();
    };
    int ret = 0;
    while (!rtsp_feed_stopping()) {
        ret = av_read_frame(fmt, pkt);
        if (ret < 0)
            break;
        const AVStream* st = fmt->streams[pkt->stream_index];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            s->progress_ms = media_mono_ms();
            AVCodecID id = st->codecpar->codec_id;
            if (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) {
                au.hevc = id == AV_CODEC_ID_HEVC;
                if (au.opens_next(pkt->data, (size_t)pkt->size) || au.data.size() > RTSP_FEED_AU_MAX)
                    send_au();
                au.data.insert(au.data.end(), pkt->data, pkt->data + pkt->size);
            } else {
                rtsp_feed_send_frame(ctx, pkt->data, (size_t)pkt->size, false);
            }
        }
        av_packet_unref(pkt);
    }
    // The picture in hand when the session ends is dropped: after the BYE
    // the library reads nothing more, so its last fragments may never come,
    // and a cut NAL unit would only break the client's picture.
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
        feed_say(&s, "Failed to create a RTSP client for URL \"%s\": %s\n", s.log_url.c_str(),
                 av_error_text(AVERROR(ENOMEM)).c_str());
        tls_session = nullptr;
        return;
    }
    fmt->interrupt_callback.callback = feed_interrupt;
    fmt->interrupt_callback.opaque = &s;
    fmt->flags |= AVFMT_FLAG_NOPARSE;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", "udp", 0);
    av_dict_set_int(&opts, "timeout", (int64_t)RTSP_FEED_IDLE_TIMEOUT_MS * 1000, 0);
    auto before = udp_ports();
    int ret = avformat_open_input(&fmt, url, nullptr, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        report_open_failure(&s, ret);
    } else {
        label_streams(&s, fmt);
        report_setup(&s, fmt, new_rtp_ports(before));
        start_stream_timer(&s, fmt);
        ret = relay_frames(&s, fmt, ctx);
        if (ret < 0 && ret != AVERROR_EXIT && ret != AVERROR_EOF)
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
    media_thread_begin("get_rtsp_feed_video_stream_loop");
    char url[USR_RTSP_FEED_URL_SIZE] = "";
    uint8_t device = Global_usr_data.rtsp_feed_device;
    if (device >= 2 && device <= 5)
        Global_usr_data.rtsp_feed_url[device - 2].get(url, sizeof(url));
    if (url[0]) {
        log_talk(LOG_GREEN, "get_rtsp_feed_video_stream_loop", __LINE__, rtsp_feed_url_for_log(url).c_str());
        create_rtsp_feed(url, sizeof(url), &g_video_swap_ctx);
    } else {
        std::lock_guard<std::mutex> guard(session_lock);
        if (rtsp_feed_begin())
            rtsp_feed_end();
    }
    return nullptr;
}
