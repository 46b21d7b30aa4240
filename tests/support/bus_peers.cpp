// Bus peers for tests; see bus_peers.h.
#include "support/bus_peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/proc.h"

// Plays both ends of the bus over loopback UDP. The fake binds a socket and hands it to serve();
// each datagram then reaches on_datagram, which parses it, picks the scripted answer, records the
// request, wakes waiting tests and replies to the sender. The client works the other way round: it
// sends text exactly as given and reads one reply before a deadline. Answers and log are shared
// between the serving thread and the test, so both are used under lock_.
#define PEER_BUF_SIZE 65536

fake_ui_answer fake_ui_answer::ok(const std::string& body, int code)
{
    fake_ui_answer a;
    a.what = reply;
    a.code = code;
    a.text = body;
    return a;
}

fake_ui_answer fake_ui_answer::naming(const std::string& body_template, int code)
{
    fake_ui_answer a = ok(body_template, code);
    a.names_request = true;
    return a;
}

// The body that a naming() template gives for request r, the n-th received.
static std::string fake_ui_named_body(const std::string& body_template, const bus_request_record& r, size_t n)
{
    const std::pair<std::string, std::string> fields[] = {
        {"{url}", r.url}, {"{body}", r.body}, {"{n}", std::to_string(n)}};
    std::string out;
    // The template is read once from left to right and inserted text is not scanned again, so a
    // request body that itself holds "{n}" stays as it is. For the third request, to /a,
    // "{n}:{url}" gives "3:/a". Unknown names in braces are copied unchanged.
    for (size_t at = 0; at < body_template.size();) {
        bool replaced = false;
        for (const auto& f : fields) {
            if (body_template.compare(at, f.first.size(), f.first) == 0) {
                out += f.second;
                at += f.first.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += body_template[at++];
    }
    return out;
}

fake_ui_answer fake_ui_answer::raw_text(const std::string& datagram)
{
    fake_ui_answer a;
    a.what = raw;
    a.text = datagram;
    return a;
}

fake_ui_answer fake_ui_answer::nothing()
{
    fake_ui_answer a;
    a.what = silent;
    return a;
}

// Returns the next run of characters that are not white space and moves pos just past it. At the
// end of the text it returns an empty string and leaves pos at the size, so further calls are
// harmless.
static std::string next_token(const std::string& s, size_t* pos)
{
    size_t start = s.find_first_not_of(" \t\r\n", *pos);
    if (start == std::string::npos) {
        *pos = s.size();
        return "";
    }
    size_t end = s.find_first_of(" \t\r\n", start);
    if (end == std::string::npos)
        end = s.size();
    *pos = end;
    return s.substr(start, end - start);
}

bus_request_record bus_parse_request(const std::string& datagram)
{
    bus_request_record r;
    r.raw = datagram;
    // The request line is read only up to the first NUL byte. The body is looked for in the whole
    // datagram, so one that follows a NUL is still found.
    std::string head = datagram.substr(0, datagram.find('\0'));
    size_t pos = 0;
    r.method = next_token(head, &pos);
    r.url = next_token(head, &pos);
    r.version = next_token(head, &pos);
    size_t sep = datagram.find("\r\n\r\n");
    if (sep != std::string::npos) {
        // A datagram that ends right after the blank line has a body, which is empty.
        r.has_body = true;
        r.body = datagram.substr(sep + 4);
    }
    return r;
}

bool fake_ui::start()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)want_port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // getsockname reads back the port really bound, which matters when port 0 let the system
    // choose. On failure the socket is closed and port_ stays -1.
    if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0 || getsockname(fd, (struct sockaddr*)&addr, &len) != 0) {
        close(fd);
        return false;
    }
    port_ = ntohs(addr.sin_port);
    serve(fd);
    return true;
}

void fake_ui::answer(const std::string& url, const fake_ui_answer& a)
{
    std::lock_guard<std::mutex> guard(lock_);
    answers_[url] = a;
}

void fake_ui::answer_default(const fake_ui_answer& a)
{
    std::lock_guard<std::mutex> guard(lock_);
    default_answer_ = a;
}

std::vector<bus_request_record> fake_ui::requests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy made under the lock, so the caller can walk it while new requests arrive.
    return log_;
}

std::vector<bus_request_record> fake_ui::requests(const std::string& url) const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<bus_request_record> out;
    for (const auto& r : log_)
        if (r.url == url)
            out.push_back(r);
    return out;
}

bool fake_ui::wait_for(const std::string& url, size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> guard(lock_);
    // The condition is tested before the first wait, so requests already in the log count too. The
    // result is false if the time runs out first.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
        size_t seen = 0;
        for (const auto& r : log_)
            if (url.empty() || r.url == url)
                seen++;
        return seen >= n;
    });
}

void fake_ui::clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Only the log is emptied; the scripted answers stay in force.
    log_.clear();
}

void fake_ui::on_datagram(const char* data, size_t n, const sockaddr_in& from, socklen_t from_len)
{
    bus_request_record r = bus_parse_request(std::string(data, n));
    r.mono_ms = mono_ms();
    r.sender_port = ntohs(from.sin_port);
    fake_ui_answer a;
    size_t number;
    {
        // The answer is copied and the request logged in one locked step. The lock is dropped
        // before the delay and the send, so a slow answer does not block requests() or wait_for().
        // As logging comes first, a client that has its reply can rely on the request being in the
        // log.
        std::lock_guard<std::mutex> guard(lock_);
        auto it = answers_.find(r.url);
        a = it != answers_.end() ? it->second : default_answer_;
        log_.push_back(r);
        number = ++received_;
    }
    changed_.notify_all();
    if (a.what == fake_ui_answer::silent)
        return;
    if (a.delay_ms > 0)
        usleep((useconds_t)a.delay_ms * 1000);
    // A raw answer goes out unchanged. Otherwise the head is built from the code alone, and the
    // word after it is OK even for an error: code 404 gives "MSG/1.0 404 OK".
    std::string out;
    if (a.what == fake_ui_answer::raw)
        out = a.text;
    else
        out = "MSG/1.0 " + std::to_string(a.code) + " OK\r\n\r\n" +
              (a.names_request ? fake_ui_named_body(a.text, r, number) : a.text);
    sendto(fd(), out.data(), out.size(), 0, (const struct sockaddr*)&from, from_len);
}

bus_client::bus_client(const char* from_addr)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, from_addr, &addr.sin_addr) != 1 ||
        bind(fd_, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        // A bad address or a failed bind leaves fd_ at -1. ok() then reports false, and send and
        // receive fail without touching a socket.
        close(fd_);
        fd_ = -1;
        return;
    }
    // Asks for a large receive buffer so that a burst of replies can wait unread. The system may
    // grant less, and the result is not checked.
    int size = 4 * 1024 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

bus_client::~bus_client()
{
    if (fd_ >= 0)
        close(fd_);
}

int bus_client::local_port() const
{
    struct sockaddr_in addr = {};
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || getsockname(fd_, (struct sockaddr*)&addr, &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

bool bus_client::send(int port, const std::string& datagram)
{
    struct sockaddr_in dest = {};
    dest.sin_family = AF_INET;
    dest.sin_port = htons((uint16_t)port);
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // True means that the whole datagram was handed to the system, not that anyone received it.
    return fd_ >= 0 &&
           sendto(fd_, datagram.data(), datagram.size(), 0, (struct sockaddr*)&dest, sizeof(dest)) ==
               (ssize_t)datagram.size();
}

bus_reply bus_client::receive(int timeout_ms)
{
    bus_reply r;
    long long deadline = mono_ms() + timeout_ms;
    // Larger than any UDP payload over IPv4, so a reply is not cut short.
    std::vector<char> buf(PEER_BUF_SIZE);
    for (;;) {
        // The time left is worked out anew on each pass, so an interrupted poll or a failed recv
        // does not extend the deadline.
        long long left = deadline - mono_ms();
        if (fd_ < 0 || left <= 0)
            return r;
        struct pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, (int)left) < 1)
            continue;
        // poll can report a datagram that is then discarded, for instance for a bad checksum.
        // MSG_DONTWAIT keeps recv from blocking past the deadline in that case.
        ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0)
            continue;
        r.received = true;
        r.raw.assign(buf.data(), (size_t)n);
        size_t pos = 0;
        next_token(r.raw, &pos);
        std::string code = next_token(r.raw, &pos);
        char* end = nullptr;
        long v = strtol(code.c_str(), &end, 10);
        // The code is set only if the second token starts with a number: "200" gives 200, while
        // "abc" leaves it at -1.
        if (!code.empty() && end != code.c_str())
            r.code = (int)v;
        size_t sep = r.raw.find("\r\n\r\n");
        if (sep != std::string::npos) {
            r.has_body = true;
            r.body = r.raw.substr(sep + 4);
        }
        return r;
    }
}

bus_reply bus_client::exchange(int port, const std::string& datagram, int timeout_ms)
{
    if (!send(port, datagram))
        return bus_reply();
    // Takes the next datagram that arrives, without matching it to the request. A late reply to an
    // earlier exchange on the same client would be returned here.
    return receive(timeout_ms);
}

std::string bus_request_text(const std::string& url, const std::string& body)
{
    return "POST " + url + " MSG/1.0\r\n\r\n" + body;
}

bus_reply bus_request(int port, const std::string& url, const std::string& body, int timeout_ms)
{
    // A new client has its own port, so replies meant for earlier clients do not get mixed in.
    bus_client c;
    return c.exchange(port, bus_request_text(url, body), timeout_ms);
}
