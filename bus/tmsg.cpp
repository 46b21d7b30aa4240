// Requesting side of the message bus: the prefix tables, the tmsg.ini
// loader (full variant), and tmsg::request, which sends one datagram to the
// owner of a URL and waits for one reply from 127.0.0.1 until its deadline.
#include "bus/tmsg.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bus/tmsg_internal.h"
#include "common/regular_file.h"

// Turns a URL into a port and trades one datagram with the process behind it. request_with_wait
// asks tmsg_lookup_port for the port, builds the request in the object's buffer, and lets
// wait_reply overwrite that buffer with the answer, which tmsg_parse_reply splits into code and
// body; the body therefore points into the buffer. In the full variant the first lookup fills
// exec_table under exec_lock and publishes it through exec_loaded. Later lookups walk the table
// without the lock, so tmsg_ini_reset must not run alongside them.
#define TMSG_INI_LINE_MAX 256  // 255 characters a read, the rest is the next "line"

struct msg_port_row {
    const char* prefix;
    int16_t port;
};

static const msg_port_row msg_port[] = {
    {"/talk", 9800},  {"/ui", 9801}, {"/monitor", 9802}, {"/upgrade", 9803}, {"/media", 9804},
    {"/nvs", 9805},   {"/wx", 9860}, {"/face", 9861},    {"/dialogs", 9810},
};

fd_guard::~fd_guard()
{
    if (fd >= 0)
        close(fd);
}

size_t tmsg_next_token(const char** text, char* out)
{
    const char* p = *text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f')
        p++;
    size_t n = 0;
    // The test for the terminator comes first because strchr also finds the NUL that ends its own
    // set.
    while (p[n] && !strchr(" \t\r\n\v\f", p[n])) {
        if (n < TMSG_TOKEN_MAX)
            out[n] = p[n];
        n++;
    }
    // A token of 130 characters puts the terminator at index 127, so out must have room for
    // TMSG_TOKEN_MAX + 1 bytes.
    out[n < TMSG_TOKEN_MAX ? n : TMSG_TOKEN_MAX] = '\0';
    *text = p + n;
    return n;
}

// The code is read as "%d" reads it (sign, leading digits); a number outside
// the int range is no number.
int tmsg_parse_reply(const char* text, const char** body)
{
    // The body is set before the code is checked, so it can be non-null even when -1 is returned.
    // "MSG/1.0 200 OK\r\n\r\n{}" gives 200 and "{}".
    const char* sep = strstr(text, "\r\n\r\n");
    *body = sep ? sep + 4 : nullptr;

    char token[TMSG_TOKEN_MAX + 1];
    const char* p = text;
    if (tmsg_next_token(&p, token) == 0)
        return -1;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f')
        p++;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good code.
    errno = 0;
    long code = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || code < INT_MIN || code > INT_MAX)
        return -1;
    return (int)code;
}

#ifdef TMSG_FULL

struct exec_entry {
    char url[TMSG_URL_MAX + 1];
    uint16_t port;
};

static exec_entry exec_table[TMSG_EXEC_MAX];
static int exec_count = 0;
static std::atomic<bool> exec_loaded{false};
static std::mutex exec_lock;
static const char* exec_path = TMSG_INI_PATH;
static char show_buf[TMSG_BUF_SIZE];

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// One line of the file; the caller holds exec_lock.
static void ini_line(char* line, const char* path)
{
    // A line " demo = 9900" becomes the prefix "/demo" with port 9900. Lines without "=", with a
    // blank key or without a usable port are skipped silently.
    char* eq = strchr(line, '=');
    if (!eq)
        return;
    char* key = line;
    char* key_end = eq;
    while (key < key_end && is_blank(*key))
        key++;
    while (key_end > key && is_blank(key_end[-1]))
        key_end--;
    if (key_end == key)
        return;

    const char* value = eq + 1;
    char* digits_end = nullptr;
    errno = 0;
    long port = strtol(value, &digits_end, 10);
    // Port 0 is no destination, and 65536 would turn into 0 in the uint16_t field. Text after the
    // digits is ignored.
    if (digits_end == value || errno == ERANGE || port <= 0 || port >= 65536)
        return;

    char prefix[TMSG_URL_MAX + 1];
    size_t n = 0;
    // The added slash counts towards TMSG_URL_MAX, so a key without one keeps at most 126
    // characters. Both comparisons below see the finished prefix, which makes "ui" clash with
    // "/ui".
    if (*key != '/')
        prefix[n++] = '/';
    for (const char* k = key; k < key_end && n < TMSG_URL_MAX; k++)
        prefix[n++] = *k;
    prefix[n] = '\0';

    for (const auto& row : msg_port) {
        if (strcmp(row.prefix, prefix) == 0) {
            fprintf(stderr, "tmsg: %s url \"%s\" conflict with static msg_port\n", path, prefix);
            return;
        }
    }
    for (int i = 0; i < exec_count; i++) {
        if (strcmp(exec_table[i].url, prefix) == 0) {
            fprintf(stderr, "tmsg: %s url \"%s\" duplicate in exec table\n", path, prefix);
            return;
        }
    }
    // No bounds check here: tmsg_ini_read makes sure a row is free before it passes a line on. The
    // n + 1 bytes include the terminator.
    memcpy(exec_table[exec_count].url, prefix, n + 1);
    exec_table[exec_count].port = (uint16_t)port;
    exec_count++;
}

void tmsg_ini_read(FILE* f, const char* path)
{
    char line[TMSG_INI_LINE_MAX];
    long read = 0;
    while (exec_count < TMSG_EXEC_MAX && fgets(line, sizeof(line), f)) {
        read += (long)strlen(line);
        // The line that crosses the limit is dropped whole; rows added before it stay.
        if (read > CONFIG_FILE_MAX) {
            fprintf(stderr, "tmsg: %s longer than %ld bytes, the rest is ignored\n", path, CONFIG_FILE_MAX);
            return;
        }
        ini_line(line, path);
    }
}

void tmsg_load_ini(void)
{
    // The acquire pairs with the release store at the end, so a thread that sees true also sees
    // the finished rows.
    if (exec_loaded.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard(exec_lock);
    // Another thread may have loaded the file while this one waited for the lock; a second load
    // would report every row as a duplicate.
    if (exec_loaded.load(std::memory_order_relaxed))
        return;
    FILE* f = regular_file_fopen(exec_path, CONFIG_FILE_MAX);
    // A missing file is normal and stays silent; other failures are reported.
    if (!f && errno != ENOENT)
        fprintf(stderr, "tmsg: %s refused: %s\n", exec_path, regular_file_why(errno));
    if (f) {
        tmsg_ini_read(f, exec_path);
        fclose(f);
    }
    // Set even when the file was missing or refused, so it is tried once and not on every lookup.
    exec_loaded.store(true, std::memory_order_release);
}

void tmsg_ini_reset(const char* path)
{
    std::lock_guard<std::mutex> guard(exec_lock);
    exec_count = 0;
    // Only the pointer is kept, so the string must stay valid until the load that uses it is over.
    exec_path = path ? path : TMSG_INI_PATH;
    exec_loaded.store(false, std::memory_order_release);
}

int tmsg_exec_count(void)
{
    tmsg_load_ini();
    return exec_count;
}

const char* tmsg_exec_url(int row)
{
    // tmsg_exec_count loads the table before the row is read; a negative row returns without
    // loading.
    return row >= 0 && row < tmsg_exec_count() ? exec_table[row].url : nullptr;
}

int tmsg_exec_port(int row)
{
    return row >= 0 && row < tmsg_exec_count() ? exec_table[row].port : -1;
}

// Appends to show_buf while room is left; a piece that does not fit is cut
// and everything after it is dropped.
static bool show_append(size_t* used, const char* fmt, const char* text, int port)
{
    if (*used >= sizeof(show_buf) - 1)
        return false;
    size_t room = sizeof(show_buf) - *used;
    // A negative port selects the call without a number, so fmt must then hold a single %s,
    // otherwise %s followed by %d.
    int n = port < 0 ? snprintf(show_buf + *used, room, fmt, text) : snprintf(show_buf + *used, room, fmt, text, port);
    if (n < 0)
        return false;
    *used += (size_t)n < room ? (size_t)n : room - 1;
    // snprintf returns the uncut length: with room 10 and n 12, used grows by 9, up to the
    // terminator, and false ends the listing.
    return (size_t)n < room;
}

static void show_listing(void)
{
    tmsg_load_ini();
    size_t used = 0;
    show_buf[0] = '\0';
    bool room = show_append(&used, "%s", "static:\n", -1);
    for (size_t i = 0; room && i < sizeof(msg_port) / sizeof(msg_port[0]); i++)
        room = show_append(&used, "  %s %d\n", msg_port[i].prefix, msg_port[i].port);
    if (room)
        room = show_append(&used, "%s", "dynamic:\n", -1);
    for (int i = 0; room && i < exec_count; i++)
        room = show_append(&used, "  %s %d\n", exec_table[i].url, exec_table[i].port);
    fprintf(stderr, "tmsg::request show_buf: %s\n", show_buf);
}

#endif  // TMSG_FULL

int tmsg_lookup_port(const char* url)
{
    if (!url)
        return -1;
#ifdef TMSG_FULL
    tmsg_load_ini();
#endif
    // Prefix match over the prefix's own length, no "/" boundary: peers rely
    // on "/uix" reaching "/ui". Static rows win over exec rows.
    for (const auto& row : msg_port)
        if (strncmp(url, row.prefix, strlen(row.prefix)) == 0)
            return row.port;
#ifdef TMSG_FULL
    // The first match wins, not the longest: with rows "/a" and "/ab" in that order, "/abc" goes
    // to the port of "/a".
    for (int i = 0; i < exec_count; i++)
        if (strncmp(url, exec_table[i].url, strlen(exec_table[i].url)) == 0)
            return exec_table[i].port;
#endif
    return -1;
}

// The buffer lives on the heap, so a tmsg declared in a function does not put 32768 bytes on the
// stack.
tmsg::tmsg() : buf(new char[TMSG_BUF_SIZE]), reply_body(nullptr)
{
    buf[0] = '\0';
}

tmsg::~tmsg()
{
    delete[] buf;
    buf = nullptr;
}

// Monotonic time keeps a change of the wall clock from stretching or cutting a wait. 12 s and
// 345678901 ns give 12345.
static long long mono_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static bool is_loopback_peer(const struct sockaddr_in& from, socklen_t len)
{
    return len >= sizeof(from) && from.sin_family == AF_INET && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// Waits until the deadline for one datagram from 127.0.0.1 and reads it into
// buf. Returns its length, 0 for an empty one, -1 when none came in time.
// Datagrams from any other address are dropped; a signal does not end the wait.
static ssize_t wait_reply(int fd, char* buf, long long deadline_ms)
{
    for (;;) {
        // Recomputed on each pass, so signals and dropped datagrams use up the same time-out
        // instead of restarting it.
        long long left = deadline_ms - mono_now_ms();
        if (left <= 0)
            return -1;
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        struct sockaddr_in from = {};
        socklen_t from_len = sizeof(from);
        // poll can announce a datagram that is then gone; without MSG_DONTWAIT the read could
        // block past the deadline. One byte stays free for the terminator the caller adds.
        ssize_t n = recvfrom(fd, buf, TMSG_BUF_SIZE - 1, MSG_DONTWAIT, (struct sockaddr*)&from, &from_len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return -1;
        }
        if (!is_loopback_peer(from, from_len))
            continue;
        return n;
    }
}

static int request_with_wait(char* buf, const char*& reply_body, const char* url, const char* body, int timeout_ms)
{
    // Cleared first, so that body() does not point at an old reply after a failure.
    reply_body = nullptr;
    int port = tmsg_lookup_port(url);
    if (port < 0) {
        fprintf(stderr, "tmsg::request %s not in service!\n", url ? url : "");
#ifdef TMSG_FULL
        // Reached only when no prefix matched, so an exec row such as "/s" takes "/show" over.
        if (url && strcmp(url, "/show") == 0) {
            show_listing();
            return 0;
        }
#endif
        return -1;
    }

    fd_guard sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) {
        fprintf(stderr, "tmsg::request socket error!\n");
        return -1;
    }
    // Bound to loopback so the reply can only come through loopback; never
    // connected, so nobody listening still costs the whole time-out.
    struct sockaddr_in local = {};
    // sin_port stays 0, which lets the kernel pick a free port; the reply is sent back to it.
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock.fd, (struct sockaddr*)&local, sizeof(local)) != 0) {
        fprintf(stderr, "tmsg::request bind error!\n");
        return -1;
    }

    int n = body ? snprintf(buf, TMSG_BUF_SIZE, "POST %s MSG/1.0\r\n\r\n%s", url, body)
                 : snprintf(buf, TMSG_BUF_SIZE, "POST %s MSG/1.0\r\n\r\n", url);
    if (n < 0)
        return -1;
    // snprintf returns the uncut length: a request of 40000 characters is sent as its first 32767.
    size_t len = (size_t)n < TMSG_BUF_SIZE ? (size_t)n : TMSG_BUF_SIZE - 1;

    struct sockaddr_in dest = {};
    dest.sin_family = AF_INET;
    dest.sin_port = htons((uint16_t)port);
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Taken before the send, so the time spent sending counts too.
    long long deadline = mono_now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    sendto(sock.fd, buf, len, 0, (struct sockaddr*)&dest, sizeof(dest));
    // 0 here is no reply code. The guard closes the socket on return, so a later answer finds no
    // receiver.
    if (timeout_ms <= 0)
        return 0;

    ssize_t got = wait_reply(sock.fd, buf, deadline);
    // An empty datagram from loopback ends the wait and counts as a failure.
    if (got < 1)
        return -1;
    buf[got] = '\0';
    return tmsg_parse_reply(buf, &reply_body);
}

#ifdef TMSG_FULL
int tmsg::request(const char* url, const char* body, int timeout_ms)
{
    return request_with_wait(buf, reply_body, url, body, timeout_ms);
}

int tmsg::post(const char* url, const char* body)
{
    return request(url, body, 0);
}
#else
int tmsg::request(const char* url, const char* body)
{
    return request_with_wait(buf, reply_body, url, body, TMSG_WAIT_MS);
}
#endif
