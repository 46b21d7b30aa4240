// The video hand-offs end to end inside the sandbox: the platform stand-in
// and the video port brought up in this process, the hand-off threads
// running, and clients on the real unix sockets under /var/run.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/handoff_client.h"
#include "media/handoff_slots.h"
#include "media/handoff_util.h"
#include "media/rtsp_handoff.h"
#include "media/video_rig.h"
#include "support/proc.h"
#include "support/slowdown.h"
#include "t31_video_port/t31_video.h"

namespace {

// Reads every added client in the background, as a healthy peer would, and
// keeps what arrived with its arrival times.
class drainer {
public:
    drainer() : thread_([this] { run(); }) {}
    ~drainer()
    {
        stop_ = true;
        thread_.join();
        for (auto& p : peers_)
            if (p.client)
                p.client->before_close = nullptr;
    }
    // The client, when it closes, first waits until this drainer has let go
    // of its descriptor, so that no read runs on a closed (or reused) one.
    int add(handoff_client& c)
    {
        std::lock_guard<std::mutex> g(lock_);
        peer p;
        p.fd = c.fd();
        p.client = &c;
        peers_.push_back(p);
        int i = (int)peers_.size() - 1;
        c.before_close = [this, i] { forget(i); };
        return i;
    }
    size_t bytes(int i)
    {
        std::lock_guard<std::mutex> g(lock_);
        return peers_[i].data.size();
    }
    bool closed(int i)
    {
        std::lock_guard<std::mutex> g(lock_);
        return peers_[i].closed;
    }
    std::string data(int i)
    {
        std::lock_guard<std::mutex> g(lock_);
        return peers_[i].data;
    }
    // Longest time without new bytes for peer i between from_ms and now.
    long long max_gap(int i, long long from_ms)
    {
        std::lock_guard<std::mutex> g(lock_);
        long long last = from_ms, gap = 0;
        for (const auto& a : peers_[i].arrivals) {
            if (a.first < from_ms)
                continue;
            gap = std::max(gap, a.first - last);
            last = a.first;
        }
        return std::max(gap, mono_ms() - last);
    }
    // Arrival time of the byte at offset of peer i.
    long long time_of(int i, size_t offset)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& a : peers_[i].arrivals)
            if (a.second > offset)
                return a.first;
        return -1;
    }
    // Leaves peer i alone from now on (its bytes stay unread).
    void pause(int i)
    {
        std::lock_guard<std::mutex> g(lock_);
        peers_[i].paused = true;
    }

private:
    // Stops reading peer i: returns once a whole round of the reading thread
    // has run without its descriptor.
    void forget(int i)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            peers_[i].paused = true;
            peers_[i].client = nullptr;
        }
        unsigned start = rounds_.load();
        while (!stop_ && rounds_.load() - start < 2)
            usleep(1000);
    }
    struct peer {
        handoff_client* client = nullptr;
        int fd = -1;
        std::string data;
        std::vector<std::pair<long long, size_t>> arrivals;  // time, size after the read
        bool closed = false;
        bool paused = false;
    };
    void run()
    {
        char buf[65536];
        for (; !stop_; rounds_++) {
            std::vector<struct pollfd> fds;
            std::vector<int> idx;
            {
                std::lock_guard<std::mutex> g(lock_);
                for (size_t i = 0; i < peers_.size(); i++) {
                    if (!peers_[i].closed && !peers_[i].paused) {
                        fds.push_back({peers_[i].fd, POLLIN, 0});
                        idx.push_back((int)i);
                    }
                }
            }
            if (fds.empty()) {
                usleep(10000);
                continue;
            }
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (size_t k = 0; k < fds.size(); k++) {
                if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = read(fds[k].fd, buf, sizeof(buf));
                std::lock_guard<std::mutex> g(lock_);
                peer& p = peers_[idx[k]];
                if (n <= 0) {
                    p.closed = true;
                } else {
                    p.data.append(buf, (size_t)n);
                    p.arrivals.push_back({mono_ms(), p.data.size()});
                }
            }
        }
    }
    std::mutex lock_;
    std::vector<peer> peers_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> rounds_{0};
    std::thread thread_;
};

struct sip_msg {
    size_t end;  // offset just past the message in the stream
    std::string nal;
};

// Splits a SIP-client byte stream into its messages; checks the framing of
// every complete message on the way.
std::vector<sip_msg> parse_sip(const std::string& s)
{
    std::vector<sip_msg> out;
    size_t pos = 0;
    while (pos + 4 <= s.size()) {
        uint32_t len = (uint8_t)s[pos] | (uint32_t)(uint8_t)s[pos + 1] << 8 | (uint32_t)(uint8_t)s[pos + 2] << 16 |
                       (uint32_t)(uint8_t)s[pos + 3] << 24;
        if (pos + 4 + len > s.size())
            break;
        EXPECT_GE(len, 2u) << "at " << pos;
        EXPECT_EQ(s[pos + 4], '{') << "at " << pos;
        if (len < 2 || s[pos + 4] != '{')
            break;
        std::string nal = s.substr(pos + 5, len - 1);
        EXPECT_EQ((uint8_t)nal[0] & 0x80, 0) << "forbidden bit at " << pos;
        pos += 4 + len;
        out.push_back({pos, nal});
    }
    return out;
}

std::vector<std::string> nals_of(const std::vector<sip_msg>& msgs)
{
    std::vector<std::string> out;
    for (const auto& m : msgs)
        out.push_back(m.nal);
    return out;
}

// Offsets just past each picture's slice in a SIP-client byte stream.
std::vector<size_t> sip_picture_ends(const std::string& s)
{
    std::vector<size_t> out;
    for (const sip_msg& m : parse_sip(s))
        if (is_picture(m.nal))
            out.push_back(m.end);
    return out;
}

// The same in an RTSP hand-off's Annex-B stream, for the slices whose next
// start code has come (each pack goes out with a 4-byte start code).
std::vector<size_t> annexb_picture_ends(const std::string& s)
{
    std::vector<size_t> out;
    const std::string code("\0\0\0\1", 4);
    size_t unit = std::string::npos;
    for (size_t at = s.find(code); at != std::string::npos; at = s.find(code, at + 4)) {
        if (unit != std::string::npos && unit < at && is_picture(s.substr(unit, 1)))
            out.push_back(at);
        unit = at + 4;
    }
    return out;
}

// NAL units from the first SPS on (a decoder can start there).
std::vector<std::string> from_first_sps(const std::vector<std::string>& nals)
{
    for (size_t i = 0; i < nals.size(); i++)
        if (nal_type(nals[i]) == NAL_SPS)
            return std::vector<std::string>(nals.begin() + (long)i, nals.end());
    return {};
}

// Decodes the NAL units up to the last whole picture: a collection that was
// cut off may end in the parameter sets of a picture that did not come.
probe_result probe_nals(std::vector<std::string> nals, const std::string& path)
{
    while (!nals.empty() && nal_type(nals.back()) != NAL_SLICE && nal_type(nals.back()) != NAL_IDR)
        nals.pop_back();
    write_file(path, join_annexb(nals));
    return probe_h264(path);
}

// Names of this process's threads.
std::map<std::string, int> thread_names()
{
    std::map<std::string, int> names;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return names;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        names[comm] = atoi(e->d_name);
    }
    closedir(d);
    return names;
}

// Bytes waiting in a socket's receive queue, -1 on error.
int unread_bytes(int fd)
{
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

size_t flush_count(int chn)
{
    size_t n = 0;
    for (const auto& a : trace_calls("IMP_Encoder_FlushStream"))
        if (trace_channel(a) == chn)
            n++;
    return n;
}

// Monotonic milliseconds of the calls of one name on encoder channel chn, at
// or after from_ms, from the timed trace; failed calls left out.
std::vector<long long> traced_on_channel(const std::string& call, int chn, long long from_ms)
{
    return traced_ms_on_channel(rig_trace_path(), call, chn, from_ms);
}

// The IDR requests of channel chn since from_ms.
std::vector<long long> flushes_since(int chn, long long from_ms)
{
    return traced_on_channel("IMP_Encoder_FlushStream", chn, from_ms);
}

const int kWait = 10000;
const int kPicturesMs = 60000;  // a few dozen pictures on a loaded sanitizer build
// A new SIP client's IDR request: the accept thread makes it as soon as the
// client has its slot, after waiting at most for one message's fan-out.
const int kSipIdrBaseMs = 100;
// An H.264 loop that idles tests its start condition every 150 ms.
const int kLoopIdleMs = 150;
const int kLoopWakeBaseMs = 100;
// The hand-off's delay from the encoder to a client: well under a
// millisecond (bench/video), a few with a loaded machine's wake-ups. One
// picture period (40 ms at 25 pictures a second) is far beyond it.
const int kHandOffBaseMs = 15;
// The stream loop sends a stream to every client without waiting for any of
// them: about a millisecond a stream, tens of milliseconds when two loaded
// cores leave it waiting for its turn. A loop that waited behind a client
// that stopped reading would hold streams for hundreds of milliseconds.
// This is the plain build's bound, both on how long the loop holds one
// stream and on how much longer than the loop's own longest pause a healthy
// client may go without bytes; slower builds widen it by their factor.
const int kHoldBaseMs = 200;
// Bytes of the stream that go by before a client that stopped reading is
// hung up on: far more than its socket and its queue in the daemon
// (HANDOFF_QUEUE_MAX) hold, so only a client that is never dropped sees
// them all pass, however slowly the camera delivers them.
const size_t kDropWithinBytes = 8 * HANDOFF_QUEUE_MAX;
// The bytes decide; this only ends the wait. A test of three rows stays
// below the per-test timeout with it, so a run too slow for it fails with
// its own message.
const int kDropDeadlineMs = 60000;

// One stream that the stream loop of a channel took and gave back, as the
// platform trace tells it (the rig traces the time of each call).
struct loop_stream {
    long long taken_ms;
    long long released_ms;
};

std::vector<loop_stream> loop_streams(int chn)
{
    std::vector<loop_stream> out;
    long long taken = -1;
    for (const traced_call& c : read_traced_calls(rig_trace_path())) {
        if (c.result < 0 || trace_channel(c.args) != chn)
            continue;
        if (c.name == "IMP_Encoder_GetStream") {
            taken = c.us / 1000;
        } else if (c.name == "IMP_Encoder_ReleaseStream" && taken >= 0) {
            out.push_back({taken, c.us / 1000});
            taken = -1;
        }
    }
    return out;
}

// A healthy client of the stream of encoder channel chn waited behind
// nobody since from_ms, however slowly the camera delivered: the stream loop
// sent every stream it took in that time within the hold bound, and the
// client's longest pause is the loop's own between two streams, give or take
// that bound. Fails when the trace shows no stream of the channel taken
// since from_ms: there was nothing to judge.
void expect_no_wait(drainer& d, int peer, int chn, long long from_ms, const std::string& who)
{
    const int allowance = slowed_ms(kHoldBaseMs);
    long long got = d.max_gap(peer, from_ms);
    long long now = mono_ms(), last = from_ms, own = 0, held = 0;
    size_t streams = 0;
    for (const loop_stream& st : loop_streams(chn)) {
        if (st.taken_ms < from_ms)
            continue;
        streams++;
        own = std::max(own, st.taken_ms - last);
        held = std::max(held, st.released_ms - st.taken_ms);
        last = st.taken_ms;
    }
    ASSERT_GT(streams, 0u) << who << ": the timed trace shows no stream of channel " << chn
                           << " taken and given back since the watch began";
    own = std::max(own, now - last);
    printf("%s: the stream loop of channel %d held a stream at most %lld ms over %zu streams; the client paused at "
           "most %lld ms, the loop %lld ms\n",
           who.c_str(), chn, held, streams, got, own);
    EXPECT_LT(held, allowance) << "the stream loop of channel " << chn << " held a stream " << held
                               << " ms while sending it (" << streams << " streams)";
    EXPECT_LT(got, own + allowance) << who << " paused " << got << " ms where the stream loop paused " << own
                                    << " ms";
}

// Waits for c to be hung up on while the healthy peer reads on: false when
// the peer got kDropWithinBytes since from_bytes first, or at deadline.
bool dropped_within_bytes(handoff_client& c, drainer& d, int peer, size_t from_bytes, long long deadline)
{
    while (!c.wait_hangup(100)) {
        if (d.bytes(peer) - from_bytes > kDropWithinBytes || mono_ms() > deadline)
            return false;
    }
    return true;
}

TEST(video_handoff, the_three_sockets_exist)
{
    run_isolated([] {
        ASSERT_TRUE(rig_start(rig_config()));
        for (const char* path : {SIP_SOCK, MAIN_SOCK, SUB_SOCK}) {
            struct stat st;
            ASSERT_EQ(stat(path, &st), 0) << path;
            EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
        }
    });
}

TEST(video_handoff, worker_threads_carry_their_names_cut_to_15)
{
    run_isolated([] {
        ASSERT_TRUE(rig_start(rig_config()));
        for (const char* n : {"video_accept_th", "get_264_video_s", "get_265_video_s", "trtsp_video_acc",
                              "trtsp_subvideo_"})
            EXPECT_TRUE(wait_until([&] { return thread_names().count(n) == 1; }, kWait)) << n;
        // Both H.264 loops cut to the same 15 characters.
        EXPECT_TRUE(wait_until(
            [] {
                int n = 0;
                for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
                    n += read_file(e.path().string() + "/comm") == "get_264_video_s\n";
                return n == 2;
            },
            kWait));
    });
}

TEST(video_handoff, sip_framing_is_exact_and_the_stream_decodes_at_the_main_size)
{
    run_isolated([] {
        rig_config cfg;
        cfg.res_main = 2;  // 1280 x 720
        ASSERT_TRUE(rig_start(cfg));
        handoff_client c;
        ASSERT_TRUE(c.connect_to(SIP_SOCK));
        std::vector<std::string> nals;
        // Read 30 pictures, however slowly a loaded machine encodes them,
        // within the per-test timeout.
        long long end = mono_ms() + 2 * kPicturesMs;
        int pictures = 0;
        std::string nal, raw;
        while (pictures < 30 && mono_ms() < end && c.read_sip(&nal, kWait, &raw)) {
            uint32_t len = (uint8_t)raw[0] | (uint32_t)(uint8_t)raw[1] << 8 | (uint32_t)(uint8_t)raw[2] << 16 |
                           (uint32_t)(uint8_t)raw[3] << 24;
            ASSERT_EQ(len + 4, raw.size());
            ASSERT_EQ(raw[4], '{');
            ASSERT_FALSE(nal.size() >= 3 && nal[0] == 0 && nal[1] == 0 && (nal[2] == 1 || nal[2] == 0))
                << "a start code was left in the message";
            if (nal_type(nal) == NAL_IDR || nal_type(nal) == NAL_SLICE)
                pictures++;
            nals.push_back(nal);
        }
        ASSERT_EQ(pictures, 30);
        // The new client starts with an IDR picture: SPS, PPS, then the
        // IDR slices before any other slice.
        EXPECT_EQ(nal_type(nals[0]), NAL_SPS);
        EXPECT_EQ(nal_type(nals[1]), NAL_PPS);
        auto first_slice = std::find_if(nals.begin(), nals.end(), [](const std::string& n) {
            return nal_type(n) == NAL_IDR || nal_type(n) == NAL_SLICE;
        });
        ASSERT_NE(first_slice, nals.end());
        EXPECT_EQ(nal_type(*first_slice), NAL_IDR);
        probe_result r = probe_nals(nals, "/tmp/sip_main.h264");
        EXPECT_EQ(r.codec, "h264");
        EXPECT_EQ(r.width, 1280);
        EXPECT_EQ(r.height, 720);
        EXPECT_GE(r.frames, 25);
        EXPECT_EQ(r.errors, "");
    });
}

// Each stream reaches every client within milliseconds of leaving the
// encoder: from the stream loop's take of it (timed trace) to the arrival of
// its picture's last byte. At 10 pictures a second a stream handed off even
// a whole 25-fps picture period late cannot pass for the next one.
TEST(video_handoff, each_stream_reaches_its_clients_within_milliseconds_of_leaving_the_encoder)
{
    run_isolated([] {
        rig_config cfg;
        cfg.fps_main = 10;
        ASSERT_TRUE(rig_start(cfg));
        drainer d;
        handoff_client sip, rtsp;
        ASSERT_TRUE(sip.connect_to(SIP_SOCK));
        d.add(sip);
        ASSERT_TRUE(rtsp.connect_to(MAIN_SOCK));
        d.add(rtsp);
        ASSERT_TRUE(wait_until([&] { return d.bytes(0) > 0 && d.bytes(1) > 0; }, kWait));
        const long long from = mono_ms();
        const size_t kPictures = 30;
        struct row {
            int peer;
            const char* who;
            std::vector<size_t> (*ends)(const std::string&);
        } rows[] = {{0, "the SIP client", sip_picture_ends}, {1, "the main RTSP client", annexb_picture_ends}};
        // When the pictures that ended after from arrived.
        auto arrivals = [&](const row& r) {
            std::vector<long long> out;
            for (size_t end : r.ends(d.data(r.peer))) {
                long long t = d.time_of(r.peer, end - 1);
                if (t > from)
                    out.push_back(t);
            }
            return out;
        };
        // Judged once the loop has taken enough streams: parsing all the
        // clients got at every look would keep a loaded machine from
        // reading them.
        const long long end = mono_ms() + kPicturesMs;
        while (traced_on_channel("IMP_Encoder_GetStream", 2, from).size() <= kPictures && mono_ms() < end)
            usleep(200000);
        for (const row& r : rows)
            ASSERT_TRUE(wait_until([&] { return arrivals(r).size() >= kPictures; }, kWait))
                << r.who << " got " << arrivals(r).size() << " pictures";
        const std::vector<long long> taken = traced_on_channel("IMP_Encoder_GetStream", 2, 0);
        for (const row& r : rows) {
            // Each picture against the last stream taken before it came.
            std::vector<long long> delays;
            for (long long a : arrivals(r)) {
                auto next = std::upper_bound(taken.begin(), taken.end(), a);
                if (next != taken.begin())
                    delays.push_back(a - *(next - 1));
            }
            ASSERT_GE(delays.size(), kPictures) << r.who;
            std::sort(delays.begin(), delays.end());
            const long long median = delays[delays.size() / 2];
            printf("%s: %zu pictures, from the encoder in %lld ms at the median, %lld ms at most\n", r.who,
                   delays.size(), median, delays.back());
            EXPECT_LE(median, slowed_ms(kHandOffBaseMs))
                << r.who << " got its pictures " << median << " ms at the median after the stream loop took them";
        }
    });
}

// The first SIP client wakes both H.264 loops from their idle pause; each
// new one has its IDR requested as it takes its slot, and gets an IDR
// picture before the GOP would bring one.
TEST(video_handoff, an_idr_reaches_each_new_sip_client_at_once)
{
    run_isolated([] {
        ASSERT_TRUE(rig_start(rig_config()));
        // Once the loops have found nobody at their start and idle.
        ASSERT_TRUE(wait_until([] { return !traced_on_channel("IMP_Encoder_StopRecvPic", 2, 0).empty() &&
                                           !traced_on_channel("IMP_Encoder_StopRecvPic", 0, 0).empty(); },
                               kWait));
        drainer d;
        handoff_client first;
        long long came = mono_ms();
        ASSERT_TRUE(first.connect_to(SIP_SOCK));
        long long connected = mono_ms();
        d.add(first);
        ASSERT_TRUE(wait_until([&] { return d.bytes(0) > 0; }, kWait));
        for (int chn : {2, 0}) {
            std::vector<long long> starts = traced_on_channel("IMP_Encoder_StartRecvPic", chn, came);
            ASSERT_FALSE(starts.empty()) << "channel " << chn << " did not start for the SIP client";
            EXPECT_LE(starts[0] - connected, kLoopIdleMs + slowed_ms(kLoopWakeBaseMs))
                << "channel " << chn << " started late";
        }
        // Without the request a client would wait up to a GOP (25 pictures).
        for (int round = 0; round < 3; round++) {
            usleep(330000 + round * 170000);
            handoff_client c;
            long long before = mono_ms();
            ASSERT_TRUE(c.connect_to(SIP_SOCK));
            long long after = mono_ms();
            std::string nal;
            int slices_before = 0;
            bool idr = false;
            while (!idr && c.read_sip(&nal, kWait)) {
                if (nal_type(nal) == NAL_IDR)
                    idr = true;
                else if (nal_type(nal) == NAL_SLICE)
                    slices_before++;
            }
            EXPECT_TRUE(idr) << round;
            EXPECT_LE(slices_before, 2) << round;
            std::vector<long long> requests;
            ASSERT_TRUE(wait_until([&] { return !(requests = flushes_since(2, before)).empty(); }, kWait))
                << round << ": no IDR request for the new client";
            EXPECT_LE(requests[0] - after, slowed_ms(kSipIdrBaseMs)) << round << ": IDR requested late";
        }
    });
}

TEST(video_handoff, a_twelfth_client_is_closed_and_a_freed_slot_is_reused)
{
    run_isolated([] {
        rig_config cfg;
        cfg.kbps_main = 512;
        ASSERT_TRUE(rig_start(cfg));
        drainer d;
        handoff_client c[VIDEO_SWAP_SLOTS];
        for (auto& k : c) {
            ASSERT_TRUE(k.connect_to(SIP_SOCK));
            int i = d.add(k);
            ASSERT_TRUE(wait_until([&] { return d.bytes(i) > 0; }, kWait)) << i;
        }
        handoff_client extra;
        ASSERT_TRUE(extra.connect_to(SIP_SOCK));
        EXPECT_TRUE(extra.wait_closed(kWait)) << "the 12th client must be closed";

        c[4].close_now();
        // The slot is freed when the daemon next sends to it.
        ASSERT_TRUE(wait_until([] { return sip_slots_taken() == VIDEO_SWAP_SLOTS - 1; }, kWait))
            << "the closed client's slot was not freed";
        handoff_client again;
        ASSERT_TRUE(again.connect_to(SIP_SOCK));
        // It may first get the picture the stream loop held as it came.
        std::string nal;
        int slices_before = 0;
        while (again.read_sip(&nal, kWait) && nal_type(nal) != NAL_SPS)
            slices_before += is_picture(nal);
        EXPECT_EQ(nal_type(nal), NAL_SPS) << "a freed slot takes the next client";
        EXPECT_LE(slices_before, 2);
        // It goes on reading like the others: left unread it would lose its
        // slot to the send bound if the checks below ran long.
        const int ai = d.add(again);
        ASSERT_EQ(ai, VIDEO_SWAP_SLOTS);
        size_t before[VIDEO_SWAP_SLOTS + 1];
        for (int i = 0; i <= ai; i++)
            before[i] = d.bytes(i);
        for (int i = 0; i <= ai; i++) {
            if (i == 4)
                continue;
            EXPECT_TRUE(wait_until([&] { return d.bytes(i) > before[i] || d.closed(i); }, kWait)) << i;
            EXPECT_FALSE(d.closed(i)) << i;
            EXPECT_GT(d.bytes(i), before[i]) << i;
        }
        EXPECT_EQ(sip_slots_taken(), VIDEO_SWAP_SLOTS);
    });
}

TEST(video_handoff, a_killed_client_frees_its_slot_while_the_others_keep_streaming)
{
    run_isolated([] {
        rig_config cfg;
        cfg.kbps_main = 512;
        ASSERT_TRUE(rig_start(cfg));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            handoff_client k;
            if (!k.connect_to(SIP_SOCK))
                _exit(1);
            char buf[4096];
            while (read(k.fd(), buf, sizeof(buf)) > 0) {
            }
            _exit(0);
        }
        ASSERT_TRUE(wait_until([] { return sip_slot_taken(0); }, kWait));
        drainer d;
        handoff_client c[VIDEO_SWAP_SLOTS - 1];
        for (auto& k : c) {
            ASSERT_TRUE(k.connect_to(SIP_SOCK));
            int i = d.add(k);
            ASSERT_TRUE(wait_until([&] { return d.bytes(i) > 0; }, kWait)) << i;
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        long long killed_at = mono_ms();
        handoff_client newcomer;
        ASSERT_TRUE(wait_until(
            [&] {
                if (!newcomer.connect_to(SIP_SOCK))
                    return false;
                std::string nal;
                return newcomer.read_sip(&nal, 2000);
            },
            kWait))
            << "the killed client's slot was not freed";
        for (int i = 0; i < VIDEO_SWAP_SLOTS - 1; i++) {
            size_t then = d.bytes(i);
            EXPECT_TRUE(wait_until([&] { return d.bytes(i) > then || d.closed(i); }, kWait)) << i;
            EXPECT_FALSE(d.closed(i)) << i;
            expect_no_wait(d, i, 2, killed_at, "client " + std::to_string(i));
        }
    });
}

TEST(video_handoff, rtsp_byte_streams_decode_at_the_main_and_sub_sizes)
{
    run_isolated([] {
        rig_config cfg;
        cfg.res_main = 2;  // 1280 x 720
        cfg.res_sub = 1;   // 640 x 480
        ASSERT_TRUE(rig_start(cfg));
        drainer d;
        handoff_client m, s;
        ASSERT_TRUE(m.connect_to(MAIN_SOCK));
        ASSERT_TRUE(s.connect_to(SUB_SOCK));
        d.add(m);
        d.add(s);
        // Twenty pictures each, however slowly a loaded machine encodes them.
        const int kPictures = 20;
        for (int peer : {0, 1})
            ASSERT_TRUE(wait_until([&] { return annexb_pictures(d.data(peer)) >= kPictures || d.closed(peer); },
                                   kPicturesMs))
                << peer << ": " << annexb_pictures(d.data(peer)) << " pictures";
        struct row {
            int peer;
            int width, height;
            const char* file;
        } rows[] = {{0, 1280, 720, "/tmp/rtsp_main.h264"}, {1, 640, 480, "/tmp/rtsp_sub.h264"}};
        for (const auto& r : rows) {
            std::string bytes = d.data(r.peer);
            ASSERT_GE(bytes.size(), 4u) << r.file;
            EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0\1", 4)) << r.file;
            // The last unit may have been cut off in the middle.
            std::vector<std::string> nals = split_annexb(bytes);
            if (!nals.empty())
                nals.pop_back();
            probe_result p = probe_nals(from_first_sps(nals), r.file);
            EXPECT_EQ(p.codec, "h264") << r.file;
            EXPECT_EQ(p.width, r.width) << r.file;
            EXPECT_EQ(p.height, r.height) << r.file;
            EXPECT_GE(p.frames, kPictures) << r.file;
            EXPECT_EQ(p.errors, "") << r.file;
        }
    });
}

// The IDR request follows the last connection by 1500 ms: never earlier,
// and later only by the main loop's pass that runs the timer.
TEST(video_handoff, rtsp_idr_is_requested_1500_ms_after_the_last_connection)
{
    struct row {
        const char* path;
        int channel;
        int second_after_ms;  // -1: one connection only
    } rows[] = {{MAIN_SOCK, 2, -1}, {SUB_SOCK, 0, -1}, {MAIN_SOCK, 2, 700}};
    for (const auto& r : rows) {
        run_isolated([&] {
            ASSERT_TRUE(rig_start(rig_config()));
            drainer d;
            handoff_client a, b;
            const long long first = mono_ms();
            long long before = first;
            ASSERT_TRUE(a.connect_to(r.path));
            long long after = mono_ms();
            d.add(a);
            if (r.second_after_ms >= 0) {
                usleep(r.second_after_ms * 1000);
                before = mono_ms();
                ASSERT_TRUE(b.connect_to(r.path));
                after = mono_ms();
                d.add(b);
            }
            std::vector<long long> seen;
            ASSERT_TRUE(wait_until([&] { return !(seen = flushes_since(r.channel, first)).empty(); }, kWait))
                << r.path << ": no IDR request";
            const long long late = soft_timer_deadline_ms(1500);
            printf("%s: IDR requested %lld to %lld ms after the last connection\n", r.path, seen[0] - after,
                   seen[0] - before);
            EXPECT_GE(seen[0] - before, 1500) << r.path << ": requested before the quiet period ended";
            EXPECT_LE(seen[0] - after, late) << r.path << ": requested late";
            usleep(2000000);  // watched for a second request that must not come
            EXPECT_EQ(flushes_since(r.channel, first).size(), 1u) << r.path << ": one request per quiet period";
        });
    }
}

TEST(video_handoff, a_second_rtsp_client_replaces_the_first)
{
    for (const char* path : {MAIN_SOCK, SUB_SOCK}) {
        run_isolated([&] {
            ASSERT_TRUE(rig_start(rig_config()));
            handoff_client a, b;
            ASSERT_TRUE(a.connect_to(path));
            char first;
            ASSERT_TRUE(a.read_exact(&first, 1, kWait)) << path;
            ASSERT_TRUE(b.connect_to(path));
            EXPECT_TRUE(a.wait_closed(kWait)) << path;
            char head[4];
            ASSERT_TRUE(b.read_exact(head, 4, kWait)) << path;
            EXPECT_EQ(std::string(head, 4), std::string("\0\0\0\1", 4)) << path;
        });
    }
}

TEST(video_handoff, a_disabled_streams_client_is_closed_without_data)
{
    for (int sub = 0; sub <= 1; sub++) {
        run_isolated([&] {
            rig_config cfg;
            (sub ? cfg.sub_enable : cfg.main_enable) = 0;
            ASSERT_TRUE(rig_start(cfg));
            handoff_client c;
            ASSERT_TRUE(c.connect_to(sub ? SUB_SOCK : MAIN_SOCK));
            char byte;
            EXPECT_FALSE(c.read_exact(&byte, 1, kWait)) << sub;
            EXPECT_TRUE(c.wait_closed(100)) << sub;
        });
    }
}

TEST(video_handoff, with_a_small_ring_the_socket_bytes_equal_the_encoders_packs)
{
    run_isolated([] {
        rig_config cfg;
        cfg.loops = false;
        cfg.kbps_main = 1024;
        cfg.env = {"TAMZU_PLATFORM_RING_SIZE=100003"};
        ASSERT_TRUE(rig_start(cfg));
        drainer d;
        handoff_client sip, rtsp;
        ASSERT_TRUE(sip.connect_to(SIP_SOCK));
        ASSERT_TRUE(rtsp.connect_to(MAIN_SOCK));
        d.add(sip);
        d.add(rtsp);
        ASSERT_TRUE(wait_until(
            [] {
                bool in = sip_slot_taken(0);
                std::lock_guard<std::mutex> g(g_rtsp_handoff_server.main_peer_lock);
                return in && g_rtsp_handoff_server.main_peer_fd > 0;
            },
            kWait));
        const int chn = 2;
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        std::string reference;
        std::thread ref_reader([&] {
            char buf[65536];
            ssize_t n;
            while ((n = read(pipe_fds[0], buf, sizeof(buf))) > 0)
                reference.append(buf, (size_t)n);
        });
        ASSERT_GE(IMP_Encoder_StartRecvPic(chn), 0);
        int wrapped = 0, packs = 0;
        for (int i = 0; i < 75; i++) {
            ASSERT_GE(IMP_Encoder_PollingStream(chn, kWait), 0);
            encoder_stream s;
            ASSERT_GE(IMP_Encoder_GetStream(chn, &s, true), 0);
            for (uint32_t k = 0; k < s.pack_count; k++) {
                packs++;
                wrapped += s.ring_size - s.packs[k].offset < s.packs[k].length;
            }
            ASSERT_EQ(save_stream(pipe_fds[1], &s), 0);
            EXPECT_EQ(send_stream(&g_video_swap_ctx, &s, VIDEO_STREAM_MAIN), 0);
            IMP_Encoder_ReleaseStream(chn, &s);
        }
        IMP_Encoder_StopRecvPic(chn);
        close(pipe_fds[1]);
        ref_reader.join();
        close(pipe_fds[0]);
        EXPECT_GT(wrapped, 0) << "of " << packs << " packs, " << reference.size() << " bytes";
        ASSERT_TRUE(wait_until([&] { return d.bytes(1) >= reference.size(); }, kWait));
        EXPECT_TRUE(d.data(1) == reference) << "main RTSP bytes differ from the encoder's packs";
        ASSERT_TRUE(wait_until([&] { return join_annexb(nals_of(parse_sip(d.data(0)))).size() >= reference.size(); },
                               kWait));
        EXPECT_TRUE(join_annexb(nals_of(parse_sip(d.data(0)))) == reference)
            << "SIP messages differ from the encoder's packs";
    });
}

// A client that stops reading is dropped once its socket and its queue in
// the daemon are full, or after its send bound without progress; everybody
// else goes on at the camera's pace meanwhile.
TEST(video_handoff, a_reader_that_stops_does_not_stall_the_others)
{
    struct row {
        const char* stalled;
        const char* victim;
    } rows[] = {{SIP_SOCK, SIP_SOCK}, {MAIN_SOCK, SIP_SOCK}, {SIP_SOCK, MAIN_SOCK}};
    for (const auto& r : rows) {
        run_isolated([&] {
            ASSERT_TRUE(rig_start(rig_config()));
            drainer d;
            handoff_client stalled, victim;
            ASSERT_TRUE(stalled.connect_to(r.stalled));
            int si = d.add(stalled);
            ASSERT_TRUE(victim.connect_to(r.victim));
            int vi = d.add(victim);
            ASSERT_TRUE(wait_until([&] { return d.bytes(si) > 0 && d.bytes(vi) > 0; }, kWait));
            d.pause(si);
            long long t0 = mono_ms();
            size_t from = d.bytes(vi);
            EXPECT_TRUE(dropped_within_bytes(stalled, d, vi, from, t0 + kDropDeadlineMs))
                << "the stalled client must be dropped; victim got " << d.bytes(vi) - from << " bytes meanwhile";
            size_t then = d.bytes(vi);
            EXPECT_TRUE(wait_until([&] { return d.bytes(vi) > then || d.closed(vi); }, kWait));
            expect_no_wait(d, vi, 2, t0, std::string(r.victim) + " beside " + r.stalled);
            EXPECT_FALSE(d.closed(vi));
        });
    }
}

// Ten SIP clients that never read, beside a healthy SIP client and a healthy
// RTSP sub-stream client: each never-reader is hung up on by its own bound
// while the healthy ones go on without waiting behind them (they once waited
// about 2 s per never-reader, one after another), and the healthy SIP
// client's stream stays whole messages. The never-readers come once both
// healthy clients are served, so that every hang-up falls in the time
// watched, however long the streams took to start.
TEST(video_handoff, ten_never_readers_hold_up_nobody)
{
    run_isolated([&] {
        ASSERT_TRUE(rig_start(rig_config()));
        handoff_client sip, sub;
        std::vector<handoff_client> never(10);
        drainer d;  // after the clients: it stops before they close
        ASSERT_TRUE(sip.connect_to(SIP_SOCK));
        int si = d.add(sip);
        ASSERT_TRUE(sub.connect_to(SUB_SOCK));
        int bi = d.add(sub);
        ASSERT_TRUE(wait_until([&] { return d.bytes(si) > 0 && d.bytes(bi) > 0; }, kWait));
        long long t0 = mono_ms();
        size_t from = d.bytes(si);
        for (auto& c : never)
            ASSERT_TRUE(c.connect_to(SIP_SOCK));
        for (auto& c : never)
            EXPECT_TRUE(dropped_within_bytes(c, d, si, from, t0 + kDropDeadlineMs))
                << "a never-reader must be dropped; the SIP client got " << d.bytes(si) - from << " bytes meanwhile";
        // Both healthy clients are still served after the last hang-up.
        size_t sip_then = d.bytes(si), sub_then = d.bytes(bi);
        ASSERT_TRUE(wait_until([&] { return d.bytes(si) > sip_then && d.bytes(bi) > sub_then; }, kWait));
        EXPECT_FALSE(d.closed(si));
        EXPECT_FALSE(d.closed(bi));
        expect_no_wait(d, si, 2, t0, "the SIP client");
        expect_no_wait(d, bi, 0, t0, "the sub-stream client");
        EXPECT_FALSE(parse_sip(d.data(si)).empty());
    });
}

TEST(video_handoff, a_failed_get_stream_is_survived_and_restarts_with_an_idr)
{
    run_isolated([] {
        ASSERT_TRUE(rig_start(rig_config()));
        drainer d;
        handoff_client c;
        ASSERT_TRUE(c.connect_to(SIP_SOCK));
        d.add(c);
        ASSERT_TRUE(wait_until([&] { return d.bytes(0) > 0; }, kWait));
        rig_set_faults("IMP_Encoder_GetStream:2");
        // Once the loop has met the failure it sends nothing more: what it
        // sent before is read when the socket holds nothing unread.
        ASSERT_TRUE(wait_until(
            [] { return read_file(rig_trace_path()).find("IMP_Encoder_GetStream chn=2 block=1 -> -1 (injected)") !=
                        std::string::npos; },
            kWait));
        ASSERT_TRUE(wait_until([&] { return unread_bytes(c.fd()) == 0; }, kWait));
        size_t at_clear = d.bytes(0);
        rig_set_faults("");
        ASSERT_TRUE(wait_until([&] { return d.bytes(0) > at_clear + 10000; }, kWait)) << "the video did not come back";
        auto msgs = parse_sip(d.data(0));
        size_t k = 0;
        while (k < msgs.size() && msgs[k].end <= at_clear)
            k++;
        ASSERT_LT(k, msgs.size());
        EXPECT_EQ(nal_type(msgs[k].nal), NAL_SPS) << "the stream resumes with an IDR picture";
        EXPECT_FALSE(d.closed(0));
    });
}

TEST(video_handoff, a_channel_that_refuses_to_start_is_tried_again)
{
    run_isolated([] {
        // Failures are logged in the name of the loop, not of a helper.
        imp_log_options = IMP_LOG_OPTION_TAG | IMP_LOG_OPTION_FILE | IMP_LOG_OPTION_FUNC;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(rig_start(rig_config()));
        // The loops' first start and stop at thread start go by unharmed.
        ASSERT_TRUE(wait_until(
            [] { return read_file(rig_trace_path()).find("IMP_Encoder_StopRecvPic chn=2") != std::string::npos; },
            kWait));
        rig_set_faults("IMP_Encoder_StartRecvPic:2");
        handoff_client c;
        ASSERT_TRUE(c.connect_to(SIP_SOCK));
        EXPECT_TRUE(wait_until(
            [] { return read_file(rig_trace_path()).find("IMP_Encoder_StartRecvPic chn=2 -> -1 (injected)") !=
                        std::string::npos; },
            kWait));
        std::string nal;
        EXPECT_FALSE(c.read_sip(&nal, 1500)) << "no stream while the channel cannot start";
        rig_set_faults("");
        ASSERT_TRUE(c.read_sip(&nal, kWait)) << "the main loop gave up on its channel";
        EXPECT_EQ(nal_type(nal), NAL_SPS);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[Sample-Common] _video_swap_linphone:"), std::string::npos) << out.substr(0, 2000);
        EXPECT_NE(out.find(" get_264_video_stream_loop: h264 IMP_Encoder_StartRecvPic(2) failed\n"), std::string::npos)
            << out.substr(0, 2000);
    });
}

TEST(video_handoff, a_failed_allocation_loses_one_pack_and_asks_for_an_idr)
{
    run_isolated([] {
        ASSERT_TRUE(rig_start(rig_config()));
        drainer d;
        handoff_client c;
        ASSERT_TRUE(c.connect_to(SIP_SOCK));
        d.add(c);
        ASSERT_TRUE(wait_until([&] { return d.bytes(0) > 0; }, kWait));
        // The sub loop runs too while a SIP client is there, and the failures
        // go to whichever loop asks first: the IDR follows on its channel.
        size_t flushes = flush_count(2) + flush_count(0);
        size_t before = d.bytes(0);
        media_pack_buffer_fail_next(2);
        EXPECT_TRUE(wait_until([&] { return flush_count(2) + flush_count(0) > flushes; }, kWait));
        EXPECT_TRUE(wait_until([&] { return d.bytes(0) > before + 20000; }, kWait));
        EXPECT_FALSE(d.closed(0));
    });
}

// With the 265 route, encoder channel 0 goes to the 265 loop or to the sub
// loop, never to both: reception of channel 0 is never started twice
// without a stop in between.
TEST(video_handoff, encoder_channel_0_has_one_consumer_at_a_time)
{
    run_isolated([] {
        rig_config cfg;
        cfg.h265 = 1;
        ASSERT_TRUE(rig_start(cfg));
        drainer d;
        handoff_client rtsp;
        ASSERT_TRUE(rtsp.connect_to(MAIN_SOCK));
        d.add(rtsp);
        ASSERT_TRUE(wait_until([&] { return d.bytes(0) > 0; }, kWait));
        auto chn0_events = [] {
            std::string seen;
            std::istringstream lines(read_file(rig_trace_path()));
            std::string line;
            while (std::getline(lines, line)) {
                bool start = line.rfind("IMP_Encoder_StartRecvPic ", 0) == 0;
                bool stop = line.rfind("IMP_Encoder_StopRecvPic ", 0) == 0;
                if ((start || stop) && trace_channel(line.substr(line.find(' '))) == 0)
                    seen += start ? '+' : '-';
            }
            return seen;
        };
        // The 265 loop holds channel 0 for the RTSP client; a SIP client makes
        // the sub loop take it over.
        size_t sip_gone_at;
        {
            size_t sip_came_at = chn0_events().size();
            handoff_client sip;
            ASSERT_TRUE(sip.connect_to(SIP_SOCK));
            d.add(sip);
            ASSERT_TRUE(wait_until([&] { return d.bytes(1) > 0; }, kWait));
            EXPECT_TRUE(wait_until([&] { return chn0_events().find('+', sip_came_at) != std::string::npos; }, kWait))
                << chn0_events();
            sip_gone_at = chn0_events().size();
        }
        // Once the SIP client is gone the 265 loop takes channel 0 back.
        EXPECT_TRUE(wait_until([&] { return chn0_events().find('+', sip_gone_at) != std::string::npos; }, kWait))
            << chn0_events();
        size_t back_at = d.bytes(0);
        EXPECT_TRUE(wait_until([&] { return d.bytes(0) > back_at || d.closed(0); }, kWait))
            << "the 265 loop sends again";
        EXPECT_FALSE(d.closed(0));
        std::string seen = chn0_events();
        bool receiving = false;
        for (char e : seen) {
            if (e == '+') {
                EXPECT_FALSE(receiving) << "channel 0 started twice: " << seen;
            }
            receiving = e == '+';
        }
    });
}

TEST(video_handoff, accept_threads_survive_interruptions_and_end_on_a_dead_socket)
{
    run_isolated([] {
        ASSERT_TRUE(rig_start(rig_config()));
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART: accept returns EINTR
        struct row {
            const char* thread;
            const char* path;
            int* listen_fd;
        } rows[] = {{"video_accept_th", SIP_SOCK, &g_video_swap_server.m_vserver_fd},
                    {"trtsp_video_acc", MAIN_SOCK, &g_rtsp_handoff_server.main_listen_fd}};
        for (const auto& r : rows) {
            std::map<std::string, int> names;
            ASSERT_TRUE(wait_until(
                [&] {
                    names = thread_names();
                    return names.count(r.thread) > 0;
                },
                kWait))
                << r.thread;
            int tid = names[r.thread];
            for (int i = 0; i < 5; i++) {
                syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
                usleep(20000);
            }
            handoff_client c;
            ASSERT_TRUE(c.connect_to(r.path));
            char first;
            EXPECT_TRUE(c.read_exact(&first, 1, kWait)) << r.thread << " stopped accepting";
            shutdown(*r.listen_fd, SHUT_RDWR);
            EXPECT_TRUE(wait_until([&] { return thread_names().count(r.thread) == 0; }, kWait))
                << r.thread << " goes on after its socket died";
        }
    });
}

}  // namespace
