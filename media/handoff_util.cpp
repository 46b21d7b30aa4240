// Thread, accept and buffer helpers of the video hand-offs; see handoff_util.h.
#include "media/handoff_util.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "common/log.h"
#include "common/signal_stack.h"

void media_thread_announce(const char* name)
{
    log_talk_value(LOG_GREEN, name, __LINE__, "Create thread successfully! tid", (int)syscall(SYS_gettid));
}

void media_thread_begin(const char* name)
{
    media_thread_announce(name);
    media_thread_begin_quiet(name);
}

void media_thread_begin_quiet(const char* name)
{
    char cut[MEDIA_THREAD_NAME_MAX + 1];
    size_t n = strnlen(name, MEDIA_THREAD_NAME_MAX);
    memcpy(cut, name, n);
    cut[n] = '\0';
    pthread_setname_np(pthread_self(), cut);
    // The fault handler needs a stack of its own after a stack overflow.
    signal_stack_install();
}

int media_thread_start(media_thread_fn fn, void* arg)
{
    pthread_t tid;
    if (pthread_create(&tid, nullptr, fn, arg) != 0)
        return -1;
    pthread_detach(tid);
    return 0;
}

int64_t media_mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A client descriptor of 0 would read as "no connection" everywhere in the
// hand-offs, so it is moved up when stdin was closed.
static int move_off_zero(int fd)
{
    if (fd != 0)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

int handoff_accept(int listen_fd, const char* who)
{
    for (;;) {
        struct sockaddr peer;  // 16 bytes; a unix peer's name is not needed
        socklen_t peer_len = sizeof(peer);
        int fd = accept4(listen_fd, &peer, &peer_len, SOCK_CLOEXEC);
        if (fd >= 0) {
            fd = move_off_zero(fd);
            if (fd < 0)
                continue;
            // A client that stops reading fails its send after this long
            // instead of holding up every other consumer of the stream.
            struct timeval tv = {HANDOFF_SEND_TIMEOUT_MS / 1000, (HANDOFF_SEND_TIMEOUT_MS % 1000) * 1000};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            return fd;
        }
        switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPERM:
            TALK_ERROR("%s accept: %s", who, strerror(errno));
            usleep(HANDOFF_ACCEPT_BACKOFF_MS * 1000);
            continue;
        default:
            TALK_ERROR("%s accept: %s", who, strerror(errno));
            return -1;
        }
    }
}

// One send without waiting: the bytes taken (0 when the socket is full), or
// -1 on an error.
static ssize_t send_now(int fd, const uint8_t* p, size_t n)
{
    for (;;) {
        ssize_t sent = send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

void handoff_queue_reset(handoff_queue* q)
{
    free(q->data);
    *q = handoff_queue{};
}

// Appends n bytes; false when that would put the client too far behind.
static bool queue_append(handoff_queue* q, const uint8_t* p, size_t n)
{
    size_t pending = handoff_queue_pending(q);
    if (pending + n > HANDOFF_QUEUE_MAX)
        return false;
    if (q->head > 0) {
        memmove(q->data, q->data + q->head, pending);
        q->head = 0;
        q->len = pending;
    }
    if (q->len + n > q->cap) {
        size_t want = (q->len + n + 0xFFFF) & ~(size_t)0xFFFF;
        void* grown = realloc(q->data, want);
        if (!grown)
            return false;
        q->data = (uint8_t*)grown;
        q->cap = want;
    }
    memcpy(q->data + q->len, p, n);
    q->len += n;
    return true;
}

static std::atomic<int64_t (*)(void)> queue_clock{media_mono_ms};

void handoff_queue_set_clock(int64_t (*clock)(void))
{
    queue_clock = clock ? clock : media_mono_ms;
}

int handoff_queue_send(handoff_queue* q, int fd, const void* msg, size_t len)
{
    if (q->fd != fd) {
        handoff_queue_reset(q);
        q->fd = fd;
    }
    int64_t now = queue_clock.load()();
    if (handoff_queue_pending(q) > 0) {
        ssize_t n = send_now(fd, q->data + q->head, handoff_queue_pending(q));
        if (n < 0)
            return -1;
        if (n > 0) {
            q->head += (size_t)n;
            q->waiting_since = now;
        }
        if (q->head == q->len)
            q->head = q->len = 0;
    }
    const uint8_t* p = (const uint8_t*)msg;
    if (handoff_queue_pending(q) == 0 && len > 0) {
        ssize_t n = send_now(fd, p, len);
        if (n < 0)
            return -1;
        p += n;
        len -= (size_t)n;
        q->waiting_since = now;
    }
    if (len > 0 && !queue_append(q, p, len))
        return -1;
    if (handoff_queue_pending(q) > 0 && now - q->waiting_since >= HANDOFF_SEND_TIMEOUT_MS)
        return -1;
    return 0;
}

void media_copy_pack(const encoder_stream* stream, const encoder_pack* pack, uint8_t* dst)
{
    const uint8_t* ring = (const uint8_t*)stream->ring_base;
    uint32_t rem = stream->ring_size - pack->offset;
    if (rem < pack->length) {
        memcpy(dst, ring + pack->offset, rem);
        memcpy(dst + rem, ring, pack->length - rem);
    } else {
        memcpy(dst, ring + pack->offset, pack->length);
    }
}

namespace {
struct pack_buffer {
    uint8_t* data = nullptr;
    size_t size = 0;
    ~pack_buffer() { free(data); }
};
thread_local pack_buffer tls_pack_buffer;
std::atomic<int> pack_buffer_failures{0};
}  // namespace

uint8_t* media_pack_buffer(size_t size)
{
    if (pack_buffer_failures.load(std::memory_order_relaxed) > 0 &&
        pack_buffer_failures.fetch_sub(1, std::memory_order_relaxed) > 0)
        return nullptr;
    pack_buffer& buf = tls_pack_buffer;
    if (size > buf.size) {
        // Grow in 64 KiB steps: a stream's packs settle to a few sizes.
        size_t want = (size + 0xFFFF) & ~(size_t)0xFFFF;
        void* grown = realloc(buf.data, want);
        if (!grown)
            return nullptr;
        buf.data = (uint8_t*)grown;
        buf.size = want;
    }
    return buf.data;
}

void media_pack_buffer_fail_next(int n)
{
    pack_buffer_failures.store(n, std::memory_order_relaxed);
}
