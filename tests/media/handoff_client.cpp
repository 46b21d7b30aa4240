// Client side of the video hand-off sockets; see handoff_client.h.
#include "media/handoff_client.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>

#include "support/proc.h"

handoff_client::~handoff_client()
{
    close_now();
}

// Does nothing harmful when already closed, since fd_ is then -1 and the hook is empty; the
// destructor and connect_to both rely on that.
void handoff_client::close_now()
{
    if (before_close) {
        // The hook is taken out and the member cleared before the call, so it runs at most once,
        // even if it calls close_now itself. A later connection needs its hook set anew.
        std::function<void()> hook = std::move(before_close);
        before_close = nullptr;
        hook();
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool handoff_client::connect_to(const char* path, int timeout_ms)
{
    // An earlier connection is given up, and its hook run, even if the new attempt then fails.
    close_now();
    long long end = mono_ms() + timeout_ms;
    // The time is checked after the attempt, so a timeout of 0 still tries once.
    do {
        // Each attempt gets a new socket, because the state of one whose connect failed is not
        // dependable.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
        if (connect(fd, (struct sockaddr*)&addr, sizeof(addr)) == 0) {
            fd_ = fd;
            return true;
        }
        close(fd);
        usleep(20000);
    } while (mono_ms() < end);
    return false;
}

namespace {
// Waits until fd has one of events (or an error or hang-up), retrying
// interrupted waits; false once the monotonic time end_ms has passed.
bool poll_until(int fd, short events, long long end_ms)
{
    for (;;) {
        // Worked out afresh on each pass, so that repeated signals cannot stretch the wait beyond
        // end_ms.
        long long left = end_ms - mono_ms();
        if (left <= 0)
            return false;
        struct pollfd pfd = {fd, events, 0};
        int r = poll(&pfd, 1, (int)left);
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}
}  // namespace

// One deadline covers all the pieces. On false, bytes already taken are gone from the stream, so a
// framed reader can no longer find the next message boundary.
bool handoff_client::read_exact(void* buf, size_t n, int timeout_ms)
{
    char* p = (char*)buf;
    size_t got = 0;
    long long end = mono_ms() + timeout_ms;
    while (got < n) {
        if (!poll_until(fd_, POLLIN, end))
            return false;
        ssize_t k = read(fd_, p + got, n - got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        got += (size_t)k;
    }
    return true;
}

// The condition is asked before each wait and sees everything read so far. The last read may bring
// more than was needed, up to a full buffer, and that surplus is returned too.
std::string handoff_client::read_while(const std::function<bool(const std::string&)>& more, int ms)
{
    std::string out;
    char buf[65536];
    long long end = mono_ms() + ms;
    while (more(out) && poll_until(fd_, POLLIN, end)) {
        ssize_t k = read(fd_, buf, sizeof(buf));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        out.append(buf, (size_t)k);
    }
    return out;
}

std::string handoff_client::read_for(int ms)
{
    return read_while([](const std::string&) { return true; }, ms);
}

std::string handoff_client::read_pictures(int n, int timeout_ms)
{
    annexb_picture_count count;
    // The counter lives across the calls and resumes where it stopped, which works because the
    // text only grows.
    return read_while([&](const std::string& got) { return count.of(got) < n; }, timeout_ms);
}

std::vector<std::string> handoff_client::read_sip_pictures(int n, int timeout_ms)
{
    std::vector<std::string> nals;
    long long end = mono_ms() + timeout_ms;
    std::string nal;
    int pictures = 0;
    while (pictures < n) {
        long long left = end - mono_ms();
        if (left <= 0 || !read_sip(&nal, (int)left))
            break;
        // Adds 1 for a slice and 0 for anything else, so parameter sets are returned but do not
        // count towards n.
        pictures += is_picture(nal);
        nals.push_back(nal);
    }
    return nals;
}

bool handoff_client::wait_closed(int timeout_ms)
{
    char buf[65536];
    long long end = mono_ms() + timeout_ms;
    for (;;) {
        if (!poll_until(fd_, POLLIN, end))
            return false;
        ssize_t k = read(fd_, buf, sizeof(buf));
        // A unix socket reports ECONNRESET when the peer closed with data of ours still unread, so
        // that counts as closed too.
        if (k == 0 || (k < 0 && errno == ECONNRESET))
            return true;
        if (k < 0 && errno != EINTR)
            return false;
    }
}

bool handoff_client::wait_hangup(int timeout_ms)
{
    // Only a hang-up or an error wakes a poll for POLLRDHUP alone.
    return poll_until(fd_, POLLRDHUP, mono_ms() + timeout_ms);
}

bool handoff_client::read_sip(std::string* nal, int timeout_ms, std::string* raw)
{
    uint8_t head[4];
    if (!read_exact(head, 4, timeout_ms))
        return false;
    // For example, bytes 05 01 00 00 give 5 + 256 = 261. The casts keep the shift by 24 out of an
    // int's sign bit.
    uint32_t len = head[0] | (uint32_t)head[1] << 8 | (uint32_t)head[2] << 16 | (uint32_t)head[3] << 24;
    // Checked before allocating. A length of 0 would also make substr(1) below throw.
    if (len == 0 || len > (8u << 20))
        return false;
    std::string body(len, '\0');
    if (!read_exact(&body[0], len, timeout_ms))
        return false;
    if (raw)
        *raw = std::string((const char*)head, 4) + body;
    if (nal)
        *nal = body.substr(1);
    return true;
}

std::vector<std::string> split_annexb(const std::string& s)
{
    std::vector<std::string> out;
    size_t i = 0, start = std::string::npos;
    // Drops bytes before the first start code and empty units between adjacent codes.
    auto flush = [&](size_t end) {
        if (start != std::string::npos && end > start)
            out.push_back(s.substr(start, end - start));
    };
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // In 00 00 00 01 65 the match is at i = 1; the zero before it belongs to the code, so
            // the previous unit ends at 0 and the new one starts at 4.
            size_t code_start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            flush(code_start);
            start = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    if (start != std::string::npos)
        flush(s.size());
    return out;
}

int nal_type(const std::string& nal)
{
    // The type is the low five bits of the first byte: 0x65 gives 5, NAL_IDR.
    return nal.empty() ? -1 : (uint8_t)nal[0] & 0x1F;
}

bool is_picture(const std::string& nal)
{
    return nal_type(nal) == NAL_IDR || nal_type(nal) == NAL_SLICE;
}

int annexb_pictures(const std::string& stream)
{
    return annexb_picture_count().of(stream);
}

int annexb_picture_count::of(const std::string& s)
{
    size_t i = scanned_;
    while (i + 3 <= s.size()) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) {
            i++;
            continue;
        }
        // The unit in hand ends here, before a zero that begins a 4-byte code.
        size_t end = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
        // A unit is judged only once the next code shows its end. In 00 00 01 67 00 00 01 65 00 00
        // 01, the code at 4 closes the SPS and the one at 8 closes the slice, giving 1.
        if (unit_ != std::string::npos && end > unit_) {
            std::string head = s.substr(unit_, 1);
            decodable_ = decodable_ || nal_type(head) == NAL_SPS;
            pictures_ += decodable_ && is_picture(head);
        }
        unit_ = i + 3;
        i += 3;
    }
    // Up to two tail bytes stay unscanned, so a start code split between two reads is still found.
    scanned_ = i;
    return pictures_;
}

std::string join_annexb(const std::vector<std::string>& nals)
{
    std::string out;
    for (const auto& n : nals) {
        // The explicit length is needed because the literal begins with a NUL.
        out.append("\0\0\0\1", 4);
        out += n;
    }
    return out;
}

probe_result probe_h264(const std::string& path)
{
    probe_result r;
    std::string out, err;
    run_process({"/usr/bin/ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0", "-count_frames", "-show_entries",
                 "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", path},
                &out, &err, proc_options(), 120000);
    // Each line is key=value. Keys that are not printed leave the defaults, and a value that is
    // not a number becomes 0.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "codec_name")
            r.codec = v;
        else if (k == "width")
            r.width = atoi(v.c_str());
        else if (k == "height")
            r.height = atoi(v.c_str());
        else if (k == "nb_read_frames")
            r.frames = atoi(v.c_str());
    }
    r.errors = err;
    return r;
}
