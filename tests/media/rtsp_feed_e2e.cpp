// The RTSP client feed end to end in the sandbox: a real GStreamer RTSP
// server on loopback serves known H.264 clips, the video rig runs the
// hand-offs in this process, SIP clients read the real socket, and a feed
// is requested by writing the settings record as a caller would.
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/handoff_client.h"
#include "media/rtsp_feed.h"
#include "media/video_rig.h"
#include "support/proc.h"
#include "support/slowdown.h"

namespace {

const int kWait = 20000;
// Until a feed of the 10 s clip has ended: a feed that reads slowly gets the
// camera's packets late, not fewer of them.
const int kClipEndMs = 120000;
const int kPort = 8554;
const std::string kClips = TAMZU_BINARY_DIR "/tests/media/feed_clips";

// Clips made once per build tree: a 10 s noisy clip (big pictures, so RTP
// fragments them), the same with an A-law track, a light 30 s clip and a
// light 3 s one.
void make_clips()
{
    if (access((kClips + "/short.h264").c_str(), R_OK) == 0)
        return;
    std::string tmp = kClips + ".tmp" + std::to_string(getpid());
        const std::string x264 = "-c:v libx264 -preset ultrafast -g 25 -bf 0 -x264-params repeat-headers=1 -pix_fmt yuv420p";
    const std::string ff = "ffmpeg -hide_banner -loglevel error -y ";
    std::string script =
        "mkdir -p " + tmp + " && " + ff + "-f lavfi -i testsrc=size=320x240:rate=25,noise=alls=30:allf=t -t 10 " + x264 + " -f h264 " + tmp +
        "/video.h264 && " + ff + "-i " + tmp + "/video.h264 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 10" +
        " -map 0:v -map 1:a -c:v copy -c:a pcm_alaw -ar 8000 -ac 1 " + tmp + "/av.mkv && " + ff +
        "-f lavfi -i testsrc=size=160x120:rate=25 -t 30 " + x264 + " -f h264 " + tmp + "/long.h264 && " + ff +
        "-f lavfi -i testsrc=size=160x120:rate=25 -t 3 " + x264 + " -f h264 " + tmp + "/short.h264";
    std::string out, err;
    ASSERT_EQ(run_process({"/bin/sh", "-c", script}, &out, &err, proc_options(), 120000), 0) << err;
    // Another test process may have won the race: either tree is whole. A
    // tree of an older build without the short clip makes way.
    if (access(kClips.c_str(), F_OK) == 0 && access((kClips + "/short.h264").c_str(), R_OK) != 0)
        run_process({"/bin/rm", "-rf", kClips}, nullptr, nullptr);
    if (rename(tmp.c_str(), kClips.c_str()) != 0)
        run_process({"/bin/rm", "-rf", tmp}, nullptr, nullptr);
}

// The NAL units of a clip, made first if this build tree has none yet.
std::vector<std::string> clip_nals(const std::string& name)
{
    make_clips();
    return split_annexb(read_file(kClips + "/" + name));
}

struct camera {
    test_process proc;
    bool start()
    {
        return proc.start({"/usr/bin/python3", TAMZU_SOURCE_DIR "/tests/media/rtsp_camera.py", std::to_string(kPort),
                           kClips + "/video.h264", kClips + "/av.mkv", kClips + "/long.h264", kClips + "/short.h264"}) &&
               proc.wait_out("ready", kWait);
    }
    // Methods of the requests the camera took, in order.
    std::vector<std::string> methods()
    {
        std::vector<std::string> out;
        std::string s = proc.out();
        for (size_t p = s.find("REQ "); p != std::string::npos; p = s.find("REQ ", p + 4))
            out.push_back(s.substr(p + 4, s.find(' ', p + 4) - p - 4));
        return out;
    }
};

std::string url_of(const std::string& path)
{
    return "rtsp://127.0.0.1:" + std::to_string(kPort) + path;
}

// Everything the process writes to stdout and stderr goes to a file until
// stop(), which writes it back to the real stdout too.
class console_capture {
public:
    console_capture()
    {
        fflush(stdout);
        fflush(stderr);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        int fd = open(path_, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    ~console_capture() { stop(); }
    std::string text()
    {
        fflush(stdout);
        fflush(stderr);
        return read_file(path_);
    }
    void stop()
    {
        if (saved_out_ < 0)
            return;
        std::string all = text();
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        saved_out_ = saved_err_ = -1;
        fwrite(all.data(), 1, all.size(), stdout);
        fflush(stdout);
    }

private:
    const char* path_ = "/tmp/feed_console.txt";
    int saved_out_ = -1, saved_err_ = -1;
};

// A SIP client that reads every message in the background.
class sip_reader {
public:
    sip_reader() = default;
    ~sip_reader()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool start()
    {
        if (!client_.connect_to(SIP_SOCK))
            return false;
        // Bytes are gathered until a message is whole, so that however late
        // the rest of one comes, no framing is lost; the reader ends when
        // the daemon closes the connection.
        thread_ = std::thread([this] {
            std::string buf;
            char chunk[65536];
            while (!stop_) {
                struct pollfd p = {client_.fd(), POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                ssize_t n = read(client_.fd(), chunk, sizeof(chunk));
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                if (n <= 0)
                    break;
                buf.append(chunk, (size_t)n);
                size_t pos = 0;
                while (buf.size() - pos >= 5) {
                    const uint8_t* h = (const uint8_t*)buf.data() + pos;
                    size_t len = h[0] | (size_t)h[1] << 8 | (size_t)h[2] << 16 | (size_t)h[3] << 24;
                    if (len == 0)
                        return;  // no message of the daemon's framing
                    if (buf.size() - pos < 4 + len)
                        break;
                    std::lock_guard<std::mutex> g(lock_);
                    nals_.push_back(buf.substr(pos + 5, len - 1));
                    arrived_.push_back(mono_ms());
                    pos += 4 + len;
                }
                buf.erase(0, pos);
            }
        });
        return true;
    }
    std::vector<std::string> nals()
    {
        std::lock_guard<std::mutex> g(lock_);
        return nals_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock_);
        return nals_.size();
    }
    // When the first message that carries nal was read whole; -1 if none.
    long long arrival_of(const std::string& nal)
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = std::find(nals_.begin(), nals_.end(), nal);
        return it == nals_.end() ? -1 : arrived_[(size_t)(it - nals_.begin())];
    }

private:
    handoff_client client_;
    std::mutex lock_;
    std::vector<std::string> nals_;
    std::vector<long long> arrived_;  // monotonic ms, one per unit
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The camera's NAL units within what a client got: where the run of clip
// units starts and how long it is (0 when the clip's first unit never came).
struct feed_run {
    size_t start = 0;
    size_t length = 0;
};

feed_run find_run(const std::vector<std::string>& got, const std::vector<std::string>& clip)
{
    feed_run r;
    auto first = std::find(got.begin(), got.end(), clip.at(0));
    if (first == got.end())
        return r;
    r.start = (size_t)(first - got.begin());
    while (r.start + r.length < got.size() && r.length < clip.size() && got[r.start + r.length] == clip[r.length])
        r.length++;
    return r;
}

void request_feed(const std::string& url, uint8_t device = 2)
{
    Global_usr_data.rtsp_feed_url[device - 2].set(url.c_str());
    Global_usr_data.rtsp_feed_device = device;
    Global_usr_data.rtsp_feed_state = 2;
}

bool feed_idle(int timeout_ms = kWait)
{
    return wait_until([] { return Global_usr_data.rtsp_feed_state == 0; }, timeout_ms);
}

// The rig and one reading SIP client with the own stream flowing.
void start_rig(sip_reader& sip)
{
    ASSERT_NO_FATAL_FAILURE(make_clips());
    rig_config cfg;
    cfg.kbps_main = 512;
    ASSERT_TRUE(rig_start(cfg));
    ASSERT_TRUE(sip.start());
    ASSERT_TRUE(wait_until([&] { return sip.count() > 0; }, kWait)) << "the own stream reaches the client";
}

// After the feed ended the own stream resumes: units that are not the clip's.
void expect_own_stream_after(sip_reader& sip, const std::vector<std::string>& clip)
{
    EXPECT_TRUE(wait_until(
        [&] {
            auto got = sip.nals();
            feed_run r = find_run(got, clip);
            return r.length > 0 && got.size() > r.start + r.length + 5;
        },
        kWait))
        << "the own stream resumes after the feed";
}

// The rig with a reading SIP client, and the camera.
template <typename Camera>
struct camera_rig {
    sip_reader sip;
    Camera cam;
    void start()
    {
        start_rig(sip);
        ASSERT_TRUE(cam.start());
    }
};

struct feed_rig : camera_rig<camera> {
    // Feeds the long clip (/range10) until the client got more than n of
    // its units.
    void feed_long_clip(const std::vector<std::string>& clip, size_t n)
    {
        ASSERT_NO_FATAL_FAILURE(start());
        request_feed(url_of("/range10"));
        ASSERT_TRUE(wait_until([&] { return find_run(sip.nals(), clip).length > n; }, kWait));
    }
};

// Starts the feed of url and waits until it runs.
void start_feed(const std::string& url)
{
    request_feed(url);
    ASSERT_TRUE(wait_until([] { return Global_usr_data.rtsp_feed_state == 1; }, kWait));
}

// Every unit of the clip, in order, nothing of the own stream between, the
// last picture of the session included (the camera's BYE comes right after
// it). The reader may still be taking the last ones in. However late the
// feed reads, nothing is lost on its sockets: the camera holds its packets
// while the feed has much unread, and sends its BYE only after its last RTP
// packet.
void expect_whole_clip(sip_reader& sip, const std::vector<std::string>& clip)
{
    ASSERT_EQ(nal_type(clip.back()), NAL_SLICE);
    const size_t want = clip.size();
    EXPECT_TRUE(wait_until([&] { return find_run(sip.nals(), clip).length >= want; }, kWait));
    auto got = sip.nals();
    feed_run r = find_run(got, clip);
    size_t next = r.start + r.length;
    EXPECT_GE(r.length, want) << "got " << got.size() << " units, the run starts at " << r.start
                                     << (next < got.size() ? ", then a unit of type " + std::to_string(nal_type(got[next])) +
                                                                 " and " + std::to_string(got[next].size()) + " bytes"
                                                           : ", nothing after it");
}

// A "[Talk]" line of func with text: "func:L<line>:text".
bool has_talk_line(const std::string& log, const std::string& func, const std::string& text)
{
    for (size_t at = log.find(func + ":L"); at != std::string::npos; at = log.find(func + ":L", at + 1)) {
        size_t p = at + func.size() + 2;
        while (p < log.size() && isdigit((unsigned char)log[p]))
            p++;
        if (p > at + func.size() + 2 && log.compare(p, text.size() + 1, ":" + text) == 0)
            return true;
    }
    return false;
}

// The SDP text as the feed logged it: what follows "Got a SDP description:\n"
// up to the next line of the feed.
std::string logged_sdp(const std::string& log, const std::string& prefix)
{
    size_t at = log.find(prefix + "Got a SDP description:\n");
    if (at == std::string::npos)
        return "";
    at += prefix.size() + 23;
    return log.substr(at, log.find(prefix, at) - at);
}

TEST(rtsp_feed, the_whole_clip_reaches_the_sip_clients_byte_for_byte_until_the_cameras_bye)
{
    run_isolated([] {
        feed_rig f;
        ASSERT_NO_FATAL_FAILURE(f.start());
        sip_reader& a = f.sip;
        sip_reader b;
        ASSERT_TRUE(b.start());
        console_capture console;
        auto clip = clip_nals("video.h264");
        ASSERT_GT(clip.size(), 250u);
        ASSERT_NO_FATAL_FAILURE(start_feed(url_of("/video")));
        // The clip lasts 10 s; the camera then sends its RTCP BYE.
        EXPECT_TRUE(feed_idle(kClipEndMs));
        for (sip_reader* s : {&a, &b})
            expect_whole_clip(*s, clip);
        expect_own_stream_after(a, clip);
        std::string log = console.text();
        const std::string prefix = "[URL:\"" + url_of("/video") + "\"]: ";
        for (const char* line :
             {"Got a SDP description:\nv=0", "Initiated the \"video/H264\" subsession (client ports ",
              "Set up the \"video/H264\" subsession (client ports ", "Created a data sink for the \"video/H264\" subsession",
              "Started playing session...", "Received RTCP \"BYE\" on \"video/H264\" subsession\n",
              "Closing the stream."})
            EXPECT_NE(log.find(prefix + line), std::string::npos) << line;
        // The whole SDP text (its last line an a=ssrc line, ending in CR LF)
        // and then a newline of the feed's own.
        std::string sdp = logged_sdp(log, prefix);
        EXPECT_NE(sdp.find("\r\na=ssrc:"), std::string::npos) << sdp;
        EXPECT_EQ(sdp.substr(sdp.size() < 3 ? 0 : sdp.size() - 3), "\r\n\n") << sdp;
        EXPECT_TRUE(has_talk_line(log, "get_rtsp_feed_video_stream_loop", "Create thread successfully! tid="));
        EXPECT_TRUE(has_talk_line(log, "get_rtsp_feed_video_stream_loop", url_of("/video") + " "));
        EXPECT_TRUE(wait_until([&] { return f.cam.methods().size() >= 4; }, kWait));
        EXPECT_EQ(f.cam.methods(), (std::vector<std::string>{"DESCRIBE", "SETUP", "PLAY", "TEARDOWN"}));
    });
}

TEST(rtsp_feed, the_last_picture_of_a_session_reaches_the_clients)
{
    run_isolated([] {
        feed_rig f;
        ASSERT_NO_FATAL_FAILURE(f.start());
        auto clip = clip_nals("short.h264");
        ASSERT_NO_FATAL_FAILURE(start_feed(url_of("/short")));
        EXPECT_TRUE(feed_idle(40000));
        expect_whole_clip(f.sip, clip);
    });
}

TEST(rtsp_feed, an_audio_track_is_set_up_and_played_but_never_reaches_the_clients)
{
    run_isolated([] {
        feed_rig f;
        ASSERT_NO_FATAL_FAILURE(f.start());
        sip_reader& a = f.sip;
        console_capture console;
        auto clip = clip_nals("video.h264");
        ASSERT_NO_FATAL_FAILURE(start_feed(url_of("/av")));
        EXPECT_TRUE(feed_idle(kClipEndMs));
        expect_whole_clip(a, clip);
        std::string log = console.text();
        EXPECT_NE(log.find("Set up the \"audio/PCMA\" subsession (client ports "), std::string::npos);
        EXPECT_NE(log.find("Received RTCP \"BYE\" on \"audio/PCMA\" subsession"), std::string::npos);
        auto m = f.cam.methods();
        EXPECT_EQ(std::count(m.begin(), m.end(), "SETUP"), 2);
    });
}

TEST(rtsp_feed, rtsp_feed_stop_ends_the_feed_at_once_and_the_own_stream_resumes)
{
    run_isolated([] {
        feed_rig f;
        auto clip = clip_nals("long.h264");
        ASSERT_NO_FATAL_FAILURE(f.feed_long_clip(clip, 50));
        sip_reader& a = f.sip;
        video_slot_key_update(1, 4242);
        EXPECT_EQ(Global_usr_data.rtsp_feed_state, 0);
        expect_own_stream_after(a, clip);
        // Nothing of the camera once the own stream is back.
        auto got = a.nals();
        feed_run r = find_run(got, clip);
        for (size_t i = r.start + r.length; i < got.size(); i++)
            EXPECT_EQ(std::find(clip.begin(), clip.end(), got[i]), clip.end()) << i;
        EXPECT_TRUE(wait_until(
            [&] {
                auto m = f.cam.methods();
                return std::find(m.begin(), m.end(), "TEARDOWN") != m.end();
            },
            kWait));
    });
}

// How late the stream timer's shutdown may end the feed on a loaded plain
// build: its event loop looks at its timers every 10 ms.
const int kStreamTimerLateBaseMs = 300;

TEST(rtsp_feed, the_stream_timer_ends_a_session_two_seconds_past_its_announced_range)
{
    run_isolated([] {
        console_capture console;
        feed_rig f;
        auto clip = clip_nals("long.h264");
        // The timer starts after the request, however slow the start.
        long long requested = mono_ms();
        ASSERT_NO_FATAL_FAILURE(f.feed_long_clip(clip, 0));
        // The session played before its first unit reached the client.
        long long playing = mono_ms();
        sip_reader& a = f.sip;
        EXPECT_TRUE(feed_idle(30000));
        long long ended = mono_ms();
        printf("the session ended %lld ms after its first unit arrived\n", ended - playing);
        // The clip runs 30 s: only the timer ends the session this early.
        // The timer began with the session's play, before its first unit
        // arrived, and the shutdown it starts takes the feed's event loop a
        // pass or two.
        EXPECT_GE(ended - requested, 12000) << "the stream timer came early";
        EXPECT_LE(ended - playing, 12000 + slowed_ms(kStreamTimerLateBaseMs)) << "the stream timer came late";
        std::string log = console.text();
        EXPECT_NE(log.find("Started playing session (for up to 12 seconds)..."), std::string::npos);
        EXPECT_EQ(log.find("BYE"), std::string::npos);
        EXPECT_NE(log.find("Closing the stream."), std::string::npos);
        expect_own_stream_after(a, clip);
    });
}

TEST(rtsp_feed, a_camera_that_goes_away_ends_the_feed_and_the_own_stream_resumes)
{
    run_isolated([] {
        feed_rig f;
        auto clip = clip_nals("long.h264");
        ASSERT_NO_FATAL_FAILURE(f.feed_long_clip(clip, 25));
        sip_reader& a = f.sip;
        f.cam.proc.signal(SIGKILL);
        EXPECT_TRUE(feed_idle(30000));
        expect_own_stream_after(a, clip);
    });
}

TEST(rtsp_feed, an_unreachable_or_refusing_camera_ends_the_feed_with_its_reason)
{
    struct row {
        std::string url;
        std::string line;
    };
    const row rows[] = {
        {"rtsp://127.0.0.1:8555/video", "Failed to get a SDP description: Connection refused"},
        {url_of("/nope"), "Failed to get a SDP description: Server returned 404 Not Found"},
    };
    for (const auto& r : rows) {
        run_isolated([&] {
            feed_rig f;
            ASSERT_NO_FATAL_FAILURE(f.start());
            sip_reader& a = f.sip;
            console_capture console;
            request_feed(r.url);
            EXPECT_TRUE(wait_until([&] { return console.text().find("Closing the stream.") != std::string::npos; },
                                   kWait));
            EXPECT_TRUE(feed_idle());
            std::string log = console.text();
            EXPECT_NE(log.find("[URL:\"" + r.url + "\"]: " + r.line + "\n"), std::string::npos) << r.url;
            size_t before = a.count();
            EXPECT_TRUE(wait_until([&] { return a.count() > before + 5; }, kWait)) << "own stream goes on";
        });
    }
}

// A listening TCP socket on a loopback port, ready before the peer's thread
// runs; -1 on failure.
int listen_on(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A peer that takes the connection and then answers nothing, or garbage.
void bad_camera(int fd, const std::string& answer, std::atomic<bool>* stop)
{
    std::vector<int> conns;
    while (!*stop) {
        struct timeval tv = {0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        int c = accept(fd, nullptr, nullptr);
        if (c < 0)
            continue;
        conns.push_back(c);
        if (!answer.empty() && write(c, answer.data(), answer.size()) < 0)
            break;
    }
    for (int c : conns)
        close(c);
    close(fd);
}

TEST(rtsp_feed, a_silent_or_babbling_camera_never_holds_the_slots_and_the_feed_ends_within_the_time_out)
{
    for (const std::string& answer : {std::string(), std::string("HTTP/1.1 200 OK\r\n\r\n\x01\x02garbage")}) {
        run_isolated([&] {
            sip_reader a;
            start_rig(a);
            std::atomic<bool> stop{false};
            int fd = listen_on(8556);
            ASSERT_GE(fd, 0);
            std::thread peer(bad_camera, fd, answer, &stop);
            ASSERT_NO_FATAL_FAILURE(start_feed("rtsp://127.0.0.1:8556/cam"));
            long long start = mono_ms();
            // The slots stay free to take while the feed waits on the camera:
            // a take waits at most for the own stream's picture in hand, far
            // from the time-out that a feed holding them would take. The feed
            // ends by its time-out.
            const int ends_within_ms = RTSP_FEED_IDLE_TIMEOUT_MS + slowed_ms(3000);
            long long longest_take = 0;
            int takes = 0;
            while (Global_usr_data.rtsp_feed_state == 1 && mono_ms() - start < ends_within_ms) {
                long long t = mono_ms();
                video_sock_mutex_lock();
                video_sock_mutex_unlock();
                longest_take = std::max(longest_take, mono_ms() - t);
                takes++;
                usleep(100000);
            }
            printf("the feed ended %lld ms after it began; %d takes of the slots, the longest %lld ms\n",
                   mono_ms() - start, takes, longest_take);
            EXPECT_GT(takes, 0) << "the feed ended before the slots were taken once";
            EXPECT_LT(longest_take, slowed_ms(500));
            EXPECT_EQ(Global_usr_data.rtsp_feed_state, 0) << "the feed still ran after " << ends_within_ms << " ms";
            size_t before = a.count();
            EXPECT_TRUE(wait_until([&] { return a.count() > before + 5; }, kWait)) << "own stream goes on";
            stop = true;
            peer.join();
        });
    }
}

TEST(rtsp_feed, an_at_sign_in_the_password_reaches_the_camera_escaped_and_the_password_stays_off_the_console)
{
    run_isolated([] {
        feed_rig f;
        ASSERT_NO_FATAL_FAILURE(f.start());
        sip_reader& a = f.sip;
        console_capture console;
        auto clip = clip_nals("video.h264");
        request_feed("rtsp://user:pa@ss@127.0.0.1:" + std::to_string(kPort) + "/auth", 5);
        EXPECT_TRUE(wait_until([&] { return find_run(a.nals(), clip).length > 25; }, kWait))
            << "the camera took the password";
        rtsp_feed_stop();
        expect_own_stream_after(a, clip);
        std::string log = console.text();
        EXPECT_EQ(log.find("pa@ss"), std::string::npos);
        EXPECT_EQ(log.find("pa%40ss"), std::string::npos);
        EXPECT_NE(log.find("[URL:\"rtsp://user:***@127.0.0.1:" + std::to_string(kPort) + "/auth\"]: "),
                  std::string::npos);
    });
}

TEST(rtsp_feed, a_stalled_client_ends_the_feed_after_the_frame_that_the_others_still_got)
{
    run_isolated([] {
        ASSERT_NO_FATAL_FAILURE(make_clips());
        rig_config cfg;
        cfg.kbps_main = 512;
        ASSERT_TRUE(rig_start(cfg));
        auto clip = clip_nals("video.h264");
        // The stalled client takes slot 0, the reading one slot 1. It reads
        // like the other until the feed's first unit has reached it, and
        // stalls only then: had it stalled from the start, the own stream
        // could fill it and have it dropped before a slow feed start.
        handoff_client stalled;
        ASSERT_TRUE(stalled.connect_to(SIP_SOCK));
        ASSERT_TRUE(wait_until([] { return sip_slot_taken(0); }, kWait));
        std::vector<std::string> held;
        std::atomic<bool> feed_reached{false};
        std::atomic<bool> reading{true};
        std::thread reader([&] {
            std::string nal;
            while (reading && !feed_reached) {
                if (stalled.read_sip(&nal, 2000)) {
                    held.push_back(nal);
                    feed_reached = nal == clip.at(0);
                } else if (stalled.wait_hangup(1)) {
                    break;
                }
            }
        });
        sip_reader a;
        ASSERT_TRUE(a.start());
        camera cam;
        bool cam_started = cam.start();
        console_capture console;
        if (cam_started)
            start_feed(url_of("/video"));
        bool reached = wait_until([&] { return feed_reached.load(); }, kWait);
        reading = false;
        reader.join();
        ASSERT_TRUE(cam_started);
        ASSERT_TRUE(reached) << "the feed's first unit reached the client that stalls";
        EXPECT_TRUE(feed_idle(kClipEndMs));
        EXPECT_TRUE(has_talk_line(console.text(), "afterGettingFrame", "close sock to room="));
        // What the stalled client holds: its whole messages are a prefix of
        // what the reader got, and the reader got more (the failing frame).
        std::string nal;
        while (stalled.read_sip(&nal, 500))
            held.push_back(nal);
        auto got = a.nals();
        feed_run r_held = find_run(held, clip);
        feed_run r_got = find_run(got, clip);
        EXPECT_GT(r_held.length, 0u);
        EXPECT_GT(r_got.length, r_held.length);
        EXPECT_LT(r_got.length, clip.size()) << "the feed ended early";
    });
}

// Appends what the connection gives within its receive time-out to req;
// false once the peer has closed it.
bool read_more(int c, std::string* req)
{
    char buf[4096];
    ssize_t n = read(c, buf, sizeof(buf));
    if (n > 0)
        req->append(buf, (size_t)n);
    return n != 0;
}

// The CSeq value of a request head, "1" when it has none.
std::string cseq_of(const std::string& head)
{
    size_t cs = head.find("CSeq: ");
    return cs == std::string::npos ? "1" : head.substr(cs + 6, head.find('\r', cs) - cs - 6);
}

// A camera that answers OPTIONS and then DESCRIBE with a body of the
// announced length, which it streams as fast as the connection takes it.
void huge_body_camera(int fd, long long announced, std::atomic<bool>* stop)
{
    struct timeval tv = {0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<int> conns;
    int c = -1;
    while (!*stop && c < 0)
        c = accept(fd, nullptr, nullptr);
    if (c >= 0) {
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    std::string req;
    const std::string filler = "a=x-filler:" + std::string(1000, 'x') + "\r\n";
    while (c >= 0 && !*stop) {
        if (!read_more(c, &req))
            break;
        size_t end = req.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        std::string head = req.substr(0, end);
        req.erase(0, end + 4);
        std::string cseq = cseq_of(head);
        if (head.rfind("DESCRIBE", 0) != 0) {
            std::string ok = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nPublic: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
            if (write(c, ok.data(), ok.size()) < 0)
                break;
            continue;
        }
        std::string answer = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nContent-Type: application/sdp\r\nContent-Length: " +
                             std::to_string(announced) + "\r\n\r\nv=0\r\n";
        long long sent = -(long long)answer.size();
        if (write(c, answer.data(), answer.size()) < 0)
            break;
        while (!*stop && sent < announced) {
            ssize_t w = send(c, filler.data(), filler.size(), MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            sent += w > 0 ? w : 0;
        }
        break;
    }
    while (c >= 0 && !*stop) {
        char buf[4096];
        if (read(c, buf, sizeof(buf)) == 0)
            break;
    }
    if (c >= 0)
        close(c);
    close(fd);
}

// Resident memory of this process in KiB.
long long rss_kib()
{
    std::string status = read_file("/proc/self/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atoll(status.c_str() + at + 6);
}

// Number of open descriptors of this process.
int open_fds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the directory's own
}

// The resident memory (KiB) and open descriptors of this process when it is
// made, and their peaks, sampled every 5 ms until stop().
class peak_watch {
public:
    peak_watch() = default;
    ~peak_watch() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    const long long rss_before = rss_kib();
    const int fds_before = open_fds();
    long long rss_peak() const { return rss_peak_; }
    int fds_peak() const { return fds_peak_; }

private:
    template <typename T>
    static void raise(std::atomic<T>& peak, T now)
    {
        if (now > peak)
            peak = now;
    }
    std::atomic<long long> rss_peak_{rss_before};
    std::atomic<int> fds_peak_{fds_before};
    std::atomic<bool> stop_{false};
    std::thread thread_{[this] {
        while (!stop_) {
            raise(rss_peak_, rss_kib());
            raise(fds_peak_, open_fds());
            usleep(5000);
        }
    }};
};

TEST(rtsp_feed, a_camera_announcing_a_huge_description_is_refused_before_its_body_is_read)
{
    run_isolated([] {
        sip_reader a;
        start_rig(a);
        std::atomic<bool> stop{false};
        int fd = listen_on(8557);
        ASSERT_GE(fd, 0);
        std::thread peer(huge_body_camera, fd, 1500000000LL, &stop);
        console_capture console;
        peak_watch watch;
        ASSERT_GT(watch.rss_before, 0);
        const std::string url = "rtsp://127.0.0.1:8557/cam";
        request_feed(url);
        EXPECT_TRUE(wait_until([&] { return console.text().find("Closing the stream.") != std::string::npos; }, 30000));
        EXPECT_TRUE(feed_idle());
        watch.stop();
        EXPECT_LT(watch.rss_peak() - watch.rss_before, 16 * 1024)
            << "resident memory grew from " << watch.rss_before << " KiB to " << watch.rss_peak() << " KiB";
        EXPECT_NE(console.text().find("[URL:\"" + url +
                                      "\"]: Failed to get a SDP description: the camera announced a message body of "
                                      "1500000000 bytes, over 65536\n"),
                  std::string::npos);
        size_t count = a.count();
        EXPECT_TRUE(wait_until([&] { return a.count() > count + 5; }, kWait)) << "own stream goes on";
        stop = true;
        peer.join();
    });
}

// A datagram socket bound to a loopback port; -1 on failure.
int udp_on(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A camera that sets up a video and an audio subsession, plays, and then
// sends only what the test tells it to: pictures on the video subsession
// and RTCP BYEs. It keeps the client_port pair of each SETUP.
class quiet_camera {
public:
    static const int kRtspPort = 8558;
    static const int kServerPort = 8560;  // video RTP; 8561 its RTCP, 8562-8563 audio

    // When set before start(): the description lists this many H.264 video
    // subsessions and nothing else.
    int video_sections = 0;

    bool start()
    {
        listen_fd_ = listen_on(kRtspPort);
        for (int i = 0; i < 4; i++)
            udp_[i] = udp_on(kServerPort + i);
        if (listen_fd_ < 0 || std::find(udp_, udp_ + 4, -1) != udp_ + 4)
            return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }

    ~quiet_camera()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : udp_)
            if (fd >= 0)
                close(fd);
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }

    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(kRtspPort) + "/quiet"; }

    std::vector<std::string> setup_ports()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return ports_;
    }

    // A datagram from the camera's port of subsession index (0 video, 1
    // audio) to the client's, their RTCP ports when rtcp is set.
    bool send_to_client(size_t index, bool rtcp, const std::string& dgram)
    {
        auto ports = setup_ports();
        if (index >= ports.size())
            return false;
        const std::string& pair = ports[index];
        int port = rtcp ? atoi(pair.c_str() + pair.find('-') + 1) : atoi(pair.c_str());
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int fd = udp_[2 * index + (rtcp ? 1 : 0)];
        return sendto(fd, dgram.data(), dgram.size(), 0, (struct sockaddr*)&a, sizeof(a)) == (ssize_t)dgram.size();
    }

    // An RTCP BYE with a reason on subsession index.
    bool send_bye(const std::string& reason, size_t index = 0)
    {
        std::string bye("\x81\xcb\x00\x00\x11\x22\x33\x44", 8);
        bye += (char)reason.size() + reason;
        bye.append((4 - bye.size() % 4) % 4, '\0');
        bye[3] = (char)(bye.size() / 4 - 1);
        return send_to_client(index, true, bye);
    }

    // The RTP datagrams of one H.264 picture at time stamp ts on subsession
    // index (0 or 1), each subsession with its own source and sequence
    // numbers: a unit of up to 1000 bytes whole, a longer one in fragments;
    // the last marked.
    std::vector<std::string> picture(const std::vector<std::string>& units, uint32_t ts, size_t index = 0)
    {
        std::vector<std::string> out;
        auto header = [&](bool marker) {
            uint16_t seq = seq_[index]++;
            char h[12] = {'\x80', (char)(96 | (marker ? 0x80 : 0)), (char)(seq >> 8), (char)seq,
                          (char)(ts >> 24), (char)(ts >> 16), (char)(ts >> 8), (char)ts,
                          '\x55', '\x66', '\x77', (char)(0x88 + index)};
            return std::string(h, 12);
        };
        for (size_t u = 0; u < units.size(); u++) {
            const std::string& nal = units[u];
            bool last_unit = u + 1 == units.size();
            if (nal.size() <= 1000) {
                out.push_back(header(last_unit) + nal);
                continue;
            }
            for (size_t at = 1; at < nal.size(); at += 1000) {
                bool first = at == 1, last = at + 1000 >= nal.size();
                char fu[2] = {(char)((nal[0] & 0xe0) | 28),
                              (char)((first ? 0x80 : 0) | (last ? 0x40 : 0) | (nal[0] & 0x1f))};
                out.push_back(header(last_unit && last) + std::string(fu, 2) + nal.substr(at, 1000));
            }
        }
        return out;
    }

private:
public:
    // The camera's description.
    std::string sdp() const
    {
        std::string out =
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=quiet\r\nt=0 0\r\na=control:*\r\n"
            "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LADdoFB+wEQAAAAwBAAAAMg8UKqA==,aM4PyA==\r\n"
            "a=control:stream=0\r\n";
        if (video_sections == 0)
            return out + "m=audio 0 RTP/AVP 8\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:8 PCMA/8000\r\na=control:stream=1\r\n";
        for (int i = 1; i < video_sections; i++)
            out += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:" + std::to_string(i) + "\r\n";
        return out;
    }

private:
    std::string answer(const std::string& head)
    {
        std::string ok = "RTSP/1.0 200 OK\r\nCSeq: " + cseq_of(head) + "\r\n";
        if (head.rfind("DESCRIBE", 0) == 0) {
            const std::string sdp = this->sdp();
            return ok + "Content-Base: " + url() + "/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                   std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        }
        if (head.rfind("SETUP", 0) == 0) {
            size_t cp = head.find("client_port=");
            std::string ports = cp == std::string::npos ? "" : head.substr(cp + 12, head.find_first_of(";\r", cp) - cp - 12);
            size_t n;
            {
                std::lock_guard<std::mutex> guard(lock_);
                ports_.push_back(ports);
                n = ports_.size();
            }
            int server = kServerPort + (n > 1 ? 2 : 0);
            return ok + "Session: 4711;timeout=60\r\nTransport: RTP/AVP/UDP;unicast;client_port=" + ports +
                   ";server_port=" + std::to_string(server) + "-" + std::to_string(server + 1) + "\r\n\r\n";
        }
        if (head.rfind("OPTIONS", 0) == 0)
            return ok + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n\r\n";
        return ok + "Session: 4711\r\n\r\n";
    }

    void serve()
    {
        struct timeval tv = {0, 100000};
        setsockopt(listen_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        int c = -1;
        while (!stop_ && c < 0)
            c = accept(listen_fd_, nullptr, nullptr);
        if (c < 0)
            return;
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string req;
        while (!stop_ && read_more(c, &req)) {
            for (size_t end; (end = req.find("\r\n\r\n")) != std::string::npos;) {
                std::string reply = answer(req.substr(0, end + 2));
                req.erase(0, end + 4);
                if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) != (ssize_t)reply.size())
                    break;
            }
        }
        close(c);
    }

    int listen_fd_ = -1;
    int udp_[4] = {-1, -1, -1, -1};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> ports_;
    uint16_t seq_[2] = {1000, 30000};
};

// True once the feed has said that its session plays.
bool session_plays(console_capture& console)
{
    return wait_until([&] { return console.text().find("Started playing session") != std::string::npos; }, kWait);
}

// The rig with a reading SIP client, and the quiet camera.
struct quiet_rig : camera_rig<quiet_camera> {
    // Starts both and a feed of the camera, until its session plays.
    void start_playing(console_capture& console)
    {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(start_feed(cam.url()));
        ASSERT_TRUE(session_plays(console));
    }
    // The same with a camera of two video subsessions.
    void start_playing_two_videos(console_capture& console)
    {
        cam.video_sections = 2;
        ASSERT_NO_FATAL_FAILURE(start_playing(console));
        ASSERT_EQ(cam.setup_ports().size(), 2u);
    }
    // Then ends the audio subsession, so that a video BYE is the last, and
    // has the first picture, first, reach the client.
    void start_playing_video_alone(console_capture& console, const std::vector<std::string>& first);
};

// The ports are checked while another thread opens and closes datagram
// sockets, as the LAN listener or the broadcast receiver may. The camera
// sends no media, so its BYE is the one datagram the library reads: the
// feed sees it waiting before the library takes it. (While media flows the
// library may take a BYE that came in after the feed last looked, and the
// line then goes without the reason.)
TEST(rtsp_feed, the_logged_client_ports_are_those_of_the_setup_requests_and_a_bye_gives_its_reason)
{
    run_isolated([] {
        quiet_rig q;
        ASSERT_NO_FATAL_FAILURE(q.start());
        quiet_camera& cam = q.cam;
        console_capture console;
        std::atomic<bool> churning{true};
        std::thread churn([&] {
            for (int k = 0; churning; k = (k + 1) % 500) {
                int pair[2];
                for (int i = 0; i < 2; i++) {
                    pair[i] = socket(AF_INET, SOCK_DGRAM, 0);
                    struct sockaddr_in a = {};
                    a.sin_family = AF_INET;
                    a.sin_port = htons((uint16_t)(40000 + 2 * k + i));
                    bind(pair[i], (struct sockaddr*)&a, sizeof(a));
                }
                usleep(1000);
                close(pair[0]);
                close(pair[1]);
            }
        });
        ASSERT_NO_FATAL_FAILURE(start_feed(cam.url()));
        EXPECT_TRUE(session_plays(console));
        churning = false;
        churn.join();
        auto ports = cam.setup_ports();
        ASSERT_EQ(ports.size(), 2u);
        const std::string prefix = "[URL:\"" + cam.url() + "\"]: ";
        ASSERT_TRUE(cam.send_bye("going away"));
        EXPECT_TRUE(wait_until(
            [&] {
                return console.text().find(prefix + "Received RTCP \"BYE\" (reason:\"going away\") on \"video/H264\" "
                                                    "subsession\n") != std::string::npos;
            },
            kWait))
            << console.text();
        rtsp_feed_stop();
        EXPECT_TRUE(feed_idle());
        std::string log = console.text();
        const char* labels[] = {"video/H264", "audio/PCMA"};
        for (size_t i = 0; i < 2; i++)
            for (const char* verb : {"Initiated", "Set up"})
                EXPECT_NE(log.find(prefix + verb + " the \"" + labels[i] + "\" subsession (client ports " + ports[i] + ")\n"),
                          std::string::npos)
                    << verb << " " << labels[i] << " " << ports[i];
    });
}

// Random bytes behind a NAL header, without emulated start codes.
std::string nal_unit(uint8_t header, size_t size, unsigned seed)
{
    std::string out(1, (char)header);
    for (size_t i = 1; i < size; i++) {
        seed = seed * 1103515245u + 12345u;
        out += (char)(1 + (seed >> 16) % 255);
    }
    return out;
}

// Sends each datagram from the camera's RTP port of subsession index.
void send_all(quiet_camera& cam, const std::vector<std::string>& dgrams, size_t index = 0)
{
    for (const auto& d : dgrams)
        ASSERT_TRUE(cam.send_to_client(index, false, d));
}

// True once the client got units, one after another.
bool got_run(sip_reader& sip, const std::vector<std::string>& units, int timeout_ms = kWait)
{
    return wait_until([&] { return find_run(sip.nals(), units).length == units.size(); }, timeout_ms);
}

void quiet_rig::start_playing_video_alone(console_capture& console, const std::vector<std::string>& first)
{
    ASSERT_NO_FATAL_FAILURE(start_playing(console));
    ASSERT_TRUE(cam.send_bye("done", 1));
    ASSERT_TRUE(wait_until(
        [&] { return console.text().find("on \"audio/PCMA\" subsession\n") != std::string::npos; }, kWait));
    ASSERT_NO_FATAL_FAILURE(send_all(cam, cam.picture(first, 90000)));
    ASSERT_TRUE(got_run(sip, first));
}

// A datagram for the feed: the index of the video subsession it goes to,
// and the datagram.
using sub_dgram = std::pair<size_t, std::string>;

// The datagrams of one picture on each of two video subsessions, taken in
// turn, datagram by datagram.
std::vector<sub_dgram> interleaved(const std::vector<std::string>& first, const std::vector<std::string>& second)
{
    std::vector<sub_dgram> out;
    for (size_t i = 0; i < first.size() || i < second.size(); i++) {
        if (i < first.size())
            out.emplace_back(0, first[i]);
        if (i < second.size())
            out.emplace_back(1, second[i]);
    }
    return out;
}

// The feed's RTP socket of a subsession, by the client port of its SETUP.
int feed_rtp_fd(quiet_camera& cam, size_t index)
{
    auto ports = cam.setup_ports();
    return index < ports.size() ? udp_fd_of_port(atoi(ports[index].c_str())) : -1;
}

// True once the feed has read every datagram that waited on its socket fd.
bool all_read(int fd)
{
    return wait_until(
        [&] {
            int waiting = -1;
            return ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
        },
        kWait);
}

// Sends each datagram once the feed has read the one before it, so that it
// reads them in this order whatever sockets they go to.
void send_in_order(quiet_camera& cam, const std::vector<sub_dgram>& dgrams)
{
    int fds[2] = {feed_rtp_fd(cam, 0), feed_rtp_fd(cam, 1)};
    for (const auto& d : dgrams) {
        ASSERT_GE(fds[d.first], 0);
        ASSERT_TRUE(cam.send_to_client(d.first, false, d.second));
        ASSERT_TRUE(all_read(fds[d.first]));
    }
}

// Sends dgrams, then an RTCP BYE on each subsession of byes, while the feed
// is held inside the slot mutex on held, a unit of video subsession 0 that
// it has read: all of them wait on its sockets when it reads on, and the
// library reads a BYE before the RTP datagrams beside it.
bool send_while_held(quiet_camera& cam, const std::string& held, const std::vector<sub_dgram>& dgrams,
                     const std::vector<size_t>& byes)
{
    int rtp_fd = feed_rtp_fd(cam, 0);
    if (rtp_fd < 0)
        return false;
    video_sock_mutex_lock();
    bool sent = cam.send_to_client(0, false, held);
    // Once that datagram is read the feed waits for the mutex to relay it.
    bool taken = sent && all_read(rtp_fd);
    for (const auto& d : dgrams)
        sent = sent && cam.send_to_client(d.first, false, d.second);
    for (size_t index : byes)
        sent = sent && cam.send_bye("done", index);
    video_sock_mutex_unlock();
    return sent && taken;
}

// The last picture before the camera's BYE still reaches the clients, and
// the stream then shuts without waiting for the camera to fall quiet: a
// picture sent once the last one has arrived is never relayed. The feed is
// held inside the slot mutex while the last picture and the BYE come in, so
// that both wait when it reads on: the library takes the BYE first.
TEST(rtsp_feed, the_last_picture_before_the_cameras_bye_arrives_and_the_stream_then_shuts_at_once)
{
    run_isolated([] {
        quiet_rig q;
        console_capture console;
        const std::vector<std::string> first = {nal_unit(0x65, 3500, 1)};
        ASSERT_NO_FATAL_FAILURE(q.start_playing_video_alone(console, first));
        quiet_camera& cam = q.cam;
        sip_reader& a = q.sip;
        const std::string prefix = "[URL:\"" + cam.url() + "\"]: ";

        const std::vector<std::string> held = {nal_unit(0x41, 300, 2)};
        const std::vector<std::string> last = {nal_unit(0x41, 2500, 3), nal_unit(0x41, 300, 4)};
        std::vector<sub_dgram> last_dgrams;
        for (const auto& d : cam.picture(last, 97200))
            last_dgrams.emplace_back(0, d);
        ASSERT_TRUE(send_while_held(cam, cam.picture(held, 93600).at(0), last_dgrams, {0}));

        std::vector<std::string> all = first;
        all.insert(all.end(), held.begin(), held.end());
        all.insert(all.end(), last.begin(), last.end());
        EXPECT_TRUE(got_run(a, all)) << "a run of " << find_run(a.nals(), all).length << " of " << all.size() << " units";
        const std::vector<std::string> late = {nal_unit(0x41, 400, 5)};
        ASSERT_NO_FATAL_FAILURE(send_all(cam, cam.picture(late, 100800)));
        EXPECT_TRUE(feed_idle());
        expect_own_stream_after(a, all);
        EXPECT_EQ(find_run(a.nals(), late).length, 0u) << "a picture sent after the last one arrived was relayed";
        std::string log = console.text();
        size_t bye = log.find(prefix + "Received RTCP \"BYE\" (reason:\"done\") on \"video/H264\" subsession\n");
        size_t closing = log.find(prefix + "Closing the stream.\n");
        ASSERT_NE(bye, std::string::npos) << log;
        ASSERT_NE(closing, std::string::npos) << log;
        EXPECT_LT(bye, closing) << log;
    });
}

// The feed's delay, plain build: a picture reaches the SIP clients about
// 9 ms after its last datagram left the camera (bench/rtsp_feed), 8 of them
// the pause inside the slot mutex; a loaded machine adds its wake-ups. A
// picture relayed 100 ms late is far beyond it.
const int kFeedDelayBaseMs = 50;

// Twenty-five pictures at the camera's pace, each a unit of three fragments:
// each reaches the SIP client within milliseconds of its last datagram.
TEST(rtsp_feed, each_picture_reaches_the_sip_clients_within_milliseconds_of_leaving_the_camera)
{
    run_isolated([] {
        quiet_rig q;
        console_capture console;
        const std::vector<std::string> first = {nal_unit(0x65, 3500, 1)};
        ASSERT_NO_FATAL_FAILURE(q.start_playing_video_alone(console, first));
        std::vector<std::string> units;
        std::vector<long long> sent;
        for (unsigned i = 0; i < 25; i++) {
            units.push_back(nal_unit(0x41, 2500, 100 + i));
            std::vector<std::string> dgrams = q.cam.picture({units.back()}, 93600 + 3600 * i);
            sent.push_back(mono_ms());
            ASSERT_NO_FATAL_FAILURE(send_all(q.cam, dgrams));
            usleep(40000);
        }
        ASSERT_TRUE(got_run(q.sip, units)) << "a run of " << find_run(q.sip.nals(), units).length << " of "
                                           << units.size() << " units";
        std::vector<long long> delays;
        for (size_t i = 0; i < units.size(); i++)
            delays.push_back(q.sip.arrival_of(units[i]) - sent[i]);
        std::sort(delays.begin(), delays.end());
        const long long median = delays[delays.size() / 2];
        printf("feed: %zu pictures relayed in %lld ms at the median, %lld ms at most\n", delays.size(), median,
               delays.back());
        EXPECT_LE(median, slowed_ms(kFeedDelayBaseMs)) << "the pictures reached the client " << median
                                                       << " ms at the median after the camera sent them";
        rtsp_feed_stop();
        EXPECT_TRUE(feed_idle());
    });
}

// Sixty units of 3001 bytes, each in three fragments; four of them lose one:
// the middle of two, the first of one, the last of another. Those four are
// dropped with one line each; every other unit arrives whole, in order.
TEST(rtsp_feed, a_unit_that_lost_a_fragment_is_dropped_and_the_units_around_it_arrive_whole)
{
    run_isolated([] {
        quiet_rig q;
        console_capture console;
        ASSERT_NO_FATAL_FAILURE(q.start_playing(console));
        quiet_camera& cam = q.cam;
        sip_reader& a = q.sip;
        // Unit index -> the fragment it loses.
        const std::pair<int, int> losses[] = {{10, 1}, {20, 1}, {30, 0}, {40, 2}};
        std::vector<std::string> whole;
        for (int k = 0; k < 60; k++) {
            std::vector<std::string> unit = {nal_unit(k == 0 ? 0x65 : 0x41, 3001, 100 + k)};
            std::vector<std::string> dgrams = cam.picture(unit, 90000 + 3600 * (uint32_t)k);
            ASSERT_EQ(dgrams.size(), 3u);
            bool broken = false;
            for (const auto& l : losses)
                if (l.first == k) {
                    dgrams.erase(dgrams.begin() + l.second);
                    broken = true;
                }
            ASSERT_NO_FATAL_FAILURE(send_all(cam, dgrams));
            // Paced by what arrives, so that no socket overflows.
            if (!broken) {
                whole.push_back(unit[0]);
                ASSERT_TRUE(got_run(a, {unit[0]})) << "unit " << k;
            }
        }
        EXPECT_EQ(find_run(a.nals(), whole).length, whole.size()) << "the whole units, one after another";
        std::string log = console.text();
        const std::string prefix = "[URL:\"" + cam.url() + "\"]: Dropped a NAL unit that lost ";
        EXPECT_EQ(count_in(log, prefix), 4) << log;
        EXPECT_EQ(count_in(log, prefix + "a fragment (RTP packet "), 2) << log;
        EXPECT_EQ(count_in(log, prefix + "its first fragment\n"), 1) << log;
        EXPECT_EQ(count_in(log, prefix + "its last fragment\n"), 1) << log;
        rtsp_feed_stop();
        EXPECT_TRUE(feed_idle());
    });
}

// What a client got from the first to the last unit of two video
// subsessions: each message must be one whole unit of one of them, and each
// subsession's units must come in their order, none missing.
void expect_units_of_both(const std::vector<std::string>& got, const std::vector<std::string> (&units)[2])
{
    auto subsession_of = [&](const std::string& m) {
        for (int i = 0; i < 2; i++)
            if (std::find(units[i].begin(), units[i].end(), m) != units[i].end())
                return i;
        return -1;
    };
    size_t first = got.size(), last = 0;
    for (size_t k = 0; k < got.size(); k++)
        if (subsession_of(got[k]) >= 0) {
            first = std::min(first, k);
            last = k;
        }
    std::vector<std::string> of[2];
    for (size_t k = first; k < got.size() && k <= last; k++) {
        int i = subsession_of(got[k]);
        EXPECT_GE(i, 0) << "message " << k << " of " << got[k].size() << " bytes is no whole unit of either subsession";
        if (i >= 0)
            of[i].push_back(got[k]);
    }
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(of[i].size(), units[i].size()) << "subsession " << i;
        EXPECT_EQ(find_run(of[i], units[i]).length, units[i].size()) << "subsession " << i;
    }
}

// A camera that sends on two video subsessions, each unit in three
// fragments, and the feed reads the fragments of the two in turn: each
// subsession has a relay of its own, so every unit of each reaches the
// clients whole and none is dropped.
TEST(rtsp_feed, fragmented_units_of_two_video_subsessions_sent_in_turn_each_arrive_whole)
{
    run_isolated([] {
        quiet_rig q;
        console_capture console;
        ASSERT_NO_FATAL_FAILURE(q.start_playing_two_videos(console));
        quiet_camera& cam = q.cam;
        sip_reader& a = q.sip;
        std::vector<std::string> units[2];
        for (int k = 0; k < 12; k++) {
            uint32_t ts = 90000 + 3600 * (uint32_t)k;
            std::vector<std::string> dgrams[2];
            for (size_t i = 0; i < 2; i++) {
                units[i].push_back(nal_unit(k == 0 ? 0x65 : 0x41, 3001, 200 + 100 * (unsigned)i + (unsigned)k));
                dgrams[i] = cam.picture({units[i].back()}, ts, i);
                ASSERT_EQ(dgrams[i].size(), 3u);
            }
            ASSERT_NO_FATAL_FAILURE(send_in_order(cam, interleaved(dgrams[0], dgrams[1])));
        }
        for (size_t i = 0; i < 2; i++)
            EXPECT_TRUE(got_run(a, {units[i].back()})) << "the last unit of subsession " << i;
        expect_units_of_both(a.nals(), units);
        EXPECT_EQ(count_in(console.text(), "Dropped a NAL unit"), 0) << console.text();
        rtsp_feed_stop();
    });
}

// The last picture of each of two video subsessions, sent in turn, waits on
// its socket when the library reads the camera's last BYE: each is relayed
// by its own subsession's relay and arrives whole.
TEST(rtsp_feed, the_last_pictures_of_two_video_subsessions_waiting_at_the_bye_arrive_whole)
{
    run_isolated([] {
        quiet_rig q;
        console_capture console;
        ASSERT_NO_FATAL_FAILURE(q.start_playing_two_videos(console));
        quiet_camera& cam = q.cam;
        sip_reader& a = q.sip;
        const std::string prefix = "[URL:\"" + cam.url() + "\"]: ";
        std::vector<std::string> units[2];
        std::vector<std::string> dgrams[2];
        for (size_t i = 0; i < 2; i++) {
            units[i] = {nal_unit(0x65, 3001, 300 + (unsigned)i)};
            dgrams[i] = cam.picture(units[i], 90000, i);
        }
        for (size_t i = 0; i < 2; i++) {
            ASSERT_NO_FATAL_FAILURE(send_all(cam, dgrams[i], i));
            ASSERT_TRUE(got_run(a, units[i]));
        }

        const std::string held = nal_unit(0x41, 300, 302);
        for (size_t i = 0; i < 2; i++) {
            units[i].push_back(nal_unit(0x41, 2500, 310 + (unsigned)i));
            dgrams[i] = cam.picture({units[i].back()}, 97200, i);
        }
        units[0].insert(units[0].end() - 1, held);
        ASSERT_TRUE(
            send_while_held(cam, cam.picture({held}, 93600, 0).at(0), interleaved(dgrams[0], dgrams[1]), {0, 1}));
        EXPECT_TRUE(feed_idle());
        for (size_t i = 0; i < 2; i++)
            EXPECT_TRUE(got_run(a, {units[i].back()})) << "the last unit of subsession " << i;
        expect_units_of_both(a.nals(), units);
        std::string log = console.text();
        EXPECT_EQ(count_in(log, prefix + "Received RTCP \"BYE\" (reason:\"done\") on \"video/H264\" subsession\n") +
                      count_in(log, prefix + "Received RTCP \"BYE\" on \"video/H264\" subsession\n"),
                  2)
            << log;
        EXPECT_EQ(count_in(log, "Dropped a NAL unit"), 0) << log;
    });
}

// A stop while the pictures that waited at the camera's BYE are relayed ends
// the relaying there: every further picture would cost the pause inside the
// slot mutex though nothing goes out any more. Each picture is a unit of its
// own, then the last fragment of a unit whose start never came: the line
// that drops that fragment tells each picture that the feed looked at.
TEST(rtsp_feed, a_stop_while_the_pictures_waiting_at_the_bye_are_relayed_ends_the_relaying)
{
    run_isolated([] {
        quiet_rig q;
        console_capture console;
        const std::vector<std::string> first = {nal_unit(0x65, 300, 400)};
        ASSERT_NO_FATAL_FAILURE(q.start_playing_video_alone(console, first));
        quiet_camera& cam = q.cam;
        sip_reader& a = q.sip;
        const std::string prefix = "[URL:\"" + cam.url() + "\"]: ";

        const size_t pictures = 100;
        std::vector<std::string> units;
        std::vector<sub_dgram> waiting;
        for (size_t k = 0; k < pictures; k++) {
            uint32_t ts = 97200 + 3600 * (uint32_t)k;
            units.push_back(nal_unit(0x41, 100, 1000 + (unsigned)k));
            waiting.emplace_back(0, cam.picture({units.back()}, ts).at(0));
            waiting.emplace_back(0, cam.picture({nal_unit(0x41, 1100, 2000 + (unsigned)k)}, ts).back());
        }
        ASSERT_TRUE(send_while_held(cam, cam.picture({nal_unit(0x41, 300, 401)}, 93600).at(0), waiting, {0}));
        ASSERT_TRUE(got_run(a, {units[0], units[1]})) << "the waiting pictures are relayed";
        rtsp_feed_stop();
        EXPECT_TRUE(wait_until(
            [&] { return console.text().find(prefix + "Closing the stream.\n") != std::string::npos; }, kWait));
        expect_own_stream_after(a, first);
        auto got = a.nals();
        int sent = (int)std::count_if(got.begin(), got.end(), [&](const std::string& m) {
            return std::find(units.begin(), units.end(), m) != units.end();
        });
        int looked_at = count_in(console.text(), prefix + "Dropped a NAL unit that lost its first fragment\n");
        printf("of %zu waiting pictures, %d were sent and %d looked at\n", pictures, sent, looked_at);
        EXPECT_GE(looked_at, 1);
        // At most the picture in hand when the stop came is looked at past
        // those that went out.
        EXPECT_LE(looked_at, sent + 1);
    });
}

// Sanitizer builds keep shadow memory for what the process touches and for
// each thread: a bound on the daemon's memory holds on the plain build, and
// three times it there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const long long kMemoryScale = 3;
#else
const long long kMemoryScale = 1;
#endif

// A camera whose description lists a thousand video subsessions, just under
// the message bound, and answers every SETUP: the feed sets up only the
// first ones, logs the others, and the first one plays.
TEST(rtsp_feed, a_description_with_a_thousand_subsessions_sets_up_only_the_first_ones)
{
    run_isolated([] {
        quiet_rig q;
        q.cam.video_sections = 1000;
        ASSERT_LT(q.cam.sdp().size(), (size_t)RTSP_FEED_MESSAGE_MAX);
        ASSERT_NO_FATAL_FAILURE(q.start());
        quiet_camera& cam = q.cam;
        sip_reader& a = q.sip;
        console_capture console;
        peak_watch watch;
        ASSERT_GT(watch.rss_before, 0);
        ASSERT_GT(watch.fds_before, 0);
        ASSERT_NO_FATAL_FAILURE(start_feed(cam.url()));
        bool plays = session_plays(console);
        // A client that connects during the session still gets a slot.
        sip_reader b;
        bool b_started = b.start() && wait_until([] { return sip_slot_taken(1); }, kWait);
        const std::vector<std::string> units = {nal_unit(0x65, 2500, 7), nal_unit(0x41, 500, 8)};
        if (plays)
            send_all(cam, cam.picture(units, 90000));
        bool a_got = plays && got_run(a, units);
        bool b_got = plays && b_started && got_run(b, units);
        watch.stop();
        long long rss_grew = watch.rss_peak() - watch.rss_before;
        int fds_grew = watch.fds_peak() - watch.fds_before;
        printf("during the session: resident memory grew by %lld KiB, descriptors by %d\n", rss_grew, fds_grew);
        EXPECT_TRUE(plays);
        EXPECT_TRUE(a_got);
        EXPECT_TRUE(b_got);
        EXPECT_LT(rss_grew, 16 * 1024 * kMemoryScale)
            << "resident memory grew from " << watch.rss_before << " KiB to " << watch.rss_peak() << " KiB";
        EXPECT_LT(fds_grew, 64) << "descriptors grew from " << watch.fds_before << " to " << watch.fds_peak();
        EXPECT_EQ(cam.setup_ports().size(), (size_t)RTSP_FEED_SUBSESSION_MAX);
        rtsp_feed_stop();
        EXPECT_TRUE(feed_idle());
        expect_own_stream_after(a, units);
        std::string log = console.text();
        const std::string prefix = "[URL:\"" + cam.url() + "\"]: ";
        EXPECT_EQ(count_in(log, prefix + "Set up the \"video/H264\" subsession (client ports "), RTSP_FEED_SUBSESSION_MAX);
        EXPECT_EQ(count_in(log, prefix + "Failed to initiate the \"video/H264\" subsession: only the first " +
                                    std::to_string(RTSP_FEED_SUBSESSION_MAX) + " subsessions are set up\n"),
                  1000 - RTSP_FEED_SUBSESSION_MAX);
    });
}

TEST(rtsp_feed, with_an_empty_url_row_the_feed_thread_ends_without_a_line)
{
    run_isolated([] {
        console_capture console;
        Global_usr_data.rtsp_feed_url[0].set("");
        Global_usr_data.rtsp_feed_device = 2;
        Global_usr_data.rtsp_feed_state = 1;
        std::thread t([] { get_rtsp_feed_video_stream_loop(nullptr); });
        t.join();
        EXPECT_EQ(Global_usr_data.rtsp_feed_state, 0);
        EXPECT_EQ(console.text(), "");
    });
}

}  // namespace
