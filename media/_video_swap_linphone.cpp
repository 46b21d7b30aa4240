// Video hand-off to the SIP client: the listening socket and its 11 slots,
// the accept thread, the per-pack framing and fan-out, the slot liveness test
// and the bounded whole-buffer send. Sends to the slots never wait: a client
// whose socket is full gets its bytes queued behind its slot, and is closed
// on its own bound, while the others go on.
#include "media/_video_swap_linphone.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "common/log.h"
#include "control/usr_data.h"
#include "media/handoff_util.h"
#include "media/rtsp_feed.h"
#include "media/rtsp_handoff.h"
#include "media/video_channels.h"

// Moves encoded pictures from the encoder to local socket clients and to RTSP. The accept thread
// puts each new connection in a free slot, and send_stream frames every usable pack once, fans
// main-stream packs out to the slots, then turns the same buffer back into a plain pack for RTSP.
// Slots, their keys and their queues are shared between threads under video_sock_mutex, which is
// held for one pack at a time. video_swap_thread_create has to prepare the slots and the listening
// socket before the threads that use them start.
#define LINPHONE_RECV_BUF_SIZE 131072
#define VIDEO_CLOSE_CONNECT_DELAY_US 1100000

video_swap_server g_video_swap_server = {-1, {}, VIDEO_SWAP_BACKLOG, VIDEO_SWAP_SOCK_BUF_SIZE};
video_swap_ctx g_video_swap_ctx = {1, 1, 0, &g_video_swap_server, -1};

static pthread_mutex_t video_sock_mutex = PTHREAD_MUTEX_INITIALIZER;
static uint8_t connect_index;
// Consecutive slot visits that found nobody to send to; changed under
// video_sock_mutex, read after every pack.
static std::atomic<int> no_client_count{0};
// The last answer of the liveness test, raised by each accept; what
// video_client_alive gives while a sender holds the mutex.
static std::atomic<int> clients_seen{0};
// What each slot's client has not taken yet, by slot index; under
// video_sock_mutex like the slots.
static handoff_queue slot_out[VIDEO_SWAP_SLOTS];

// The queue of a slot; every slot is one of g_video_swap_server.
static handoff_queue* slot_queue(video_slot* slot)
{
    return &slot_out[slot - g_video_swap_server.slot];
}


namespace {
struct video_sock_guard {
    video_sock_guard() { pthread_mutex_lock(&video_sock_mutex); }
    ~video_sock_guard() { pthread_mutex_unlock(&video_sock_mutex); }
    video_sock_guard(const video_sock_guard&) = delete;
    video_sock_guard& operator=(const video_sock_guard&) = delete;
};

// Owns a descriptor until release() hands it over, so each early return between opening and
// success closes it.
struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
};
}  // namespace

void video_sock_mutex_init(void)
{
    pthread_mutex_init(&video_sock_mutex, nullptr);
}

// The mutex is not recursive: a thread that holds it through this call must not enter
// video_slot_key_update or a main-stream send_stream, which lock it again.
void video_sock_mutex_lock(void)
{
    pthread_mutex_lock(&video_sock_mutex);
}

void video_sock_mutex_unlock(void)
{
    pthread_mutex_unlock(&video_sock_mutex);
}

// The caller holds video_sock_mutex. Emptying the queue along with the descriptor matters because
// the slot is reused: leftover bytes would otherwise reach the next client in the middle of a
// message.
void video_slot_drop(video_slot* slot)
{
    if (slot->fd >= 0)
        close(slot->fd);
    slot->fd = -1;
    slot->close_request = 0;
    handoff_queue_reset(slot_queue(slot));
}

// The caller holds video_sock_mutex and passes a connected slot. On failure the slot is already
// closed and free when -1 comes back, so fan_out can ignore the result; the log line comes first
// because the drop resets the descriptor it prints.
int video_slot_send(video_slot* slot, const void* msg, unsigned len, const char* func)
{
    if (handoff_queue_send(slot_queue(slot), slot->fd, msg, len) == 0)
        return 0;
    log_talk_value(LOG_YELLOW, func, __LINE__, "close sock to room", slot->fd);
    video_slot_drop(slot);
    return -1;
}

static void no_client_add(int n)
{
    // A separate load and store are enough because writers hold video_sock_mutex. Comparing with
    // INT_MAX - n keeps the test itself from overflowing: at INT_MAX with n = 1, the value stays
    // at INT_MAX.
    int v = no_client_count.load(std::memory_order_relaxed);
    // Saturates: days of streaming with nobody connected must not overflow.
    no_client_count.store(v > INT_MAX - n ? INT_MAX : v + n, std::memory_order_relaxed);
}

// Returns a bound socket that does not listen yet, or -1; the caller owns the descriptor and calls
// listen itself.
int tlocal_unixsock_server_init(const char* path, int buf_size)
{
    if (!path) {
        printf("%s:%d pName should not be NULL!\n", __func__, __LINE__);
        return -1;
    }
    struct sockaddr_un addr;
    // Equal length is refused too, since strcpy below also needs room for the terminating zero.
    if (strlen(path) >= sizeof(addr.sun_path)) {
        printf("%s:%d pName is too long!\n", __func__, __LINE__);
        return -1;
    }
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Descriptor 0 counts as a failure as well, so it is closed here instead of leaking.
    if (fd <= 0) {
        printf("%s:%d open socket failed\n", __func__, __LINE__);
        if (fd == 0)
            close(fd);
        return -1;
    }
    fd_guard guard(fd);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof(buf_size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf_size, sizeof(buf_size));
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path);
    if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) < 0) {
        perror("tlocal_unixsock_server_init bind failed");
        return -1;
    }
    return guard.release();
}

// Returns len once everything is sent, or -1. The time bound covers the whole buffer, not each
// send, and on failure part of the message may already be with the client, so the byte stream
// cannot simply go on with a new message.
int tsend_data_with_try(int fd, const void* buf, unsigned len)
{
    const char* p = (const char*)buf;
    unsigned sent = 0;
    int64_t start = media_mono_ms();
    while (sent < len) {
        ssize_t n = send(fd, p + sent, len - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += (unsigned)n;
            if (sent == len)
                break;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            perror("failed to tsend_data_with_try:");
            return -1;
        }
        // The client took nothing, or only part, within its send bound.
        if (media_mono_ms() - start >= HANDOFF_SEND_TIMEOUT_MS) {
            errno = ETIMEDOUT;
            perror("failed to tsend_data_with_try:");
            return -1;
        }
        if (n <= 0)
            usleep(1000);
    }
    return (int)len;
}

void* video_accept_thread(void* arg)
{
    video_swap_server* server = (video_swap_server*)arg;
    media_thread_begin("video_accept_thread");
    int listen_fd = server ? server->m_vserver_fd : -1;
    if (listen_fd < 0) {
        TALK_LOG(LOG_RED, "video_accept_thread has no listening socket");
        return nullptr;
    }
    for (;;) {
        int fd = handoff_accept(listen_fd, "video_accept_thread");
        if (fd < 0) {
            TALK_LOG(LOG_RED, "video_accept_thread listening socket failed");
            return nullptr;
        }
        connect_index++;
        TALK_VALUE(LOG_YELLOW, "video_accept_thread connect_index", connect_index);
        bool taken = false;
        {
            video_sock_guard guard;
            // The first slot marked -1 takes the connection. Its queue is reset before the
            // descriptor goes in, and all of it happens under the mutex, so a sender never sees a
            // half-filled slot.
            for (auto& slot : server->slot) {
                if (slot.fd == -1) {
                    handoff_queue_reset(slot_queue(&slot));
                    slot.fd = fd;
                    slot.close_request = 0;
                    taken = true;
                    clients_seen = 1;
                    break;
                }
            }
            if (taken) {
                // The new client can decode from the next picture on.
                IMP_Encoder_FlushStream(video_main_channel());
            }
        }
        if (taken) {
            TALK_VALUE(LOG_YELLOW, "video_connect in video_accept_thread", fd);
        } else {
            TALK_LOG(LOG_GREEN, "no valid unix socket");
            close(fd);
        }
    }
}

int video_client_alive(video_swap_ctx* ctx)
{
    if (!ctx || !ctx->server)
        return 0;
    // Never waits for a sender: if the mutex is busy, the last known answer is returned.
    if (pthread_mutex_trylock(&video_sock_mutex) != 0)
        return clients_seen.load();
    int alive = 0;
    for (auto& slot : ctx->server->slot) {
        if (slot.fd == -1)
            continue;
        char byte;
        ssize_t n = recv(slot.fd, &byte, 1, MSG_DONTWAIT);
        // The client is alive if it sent a byte, which is consumed here, or if there is simply
        // nothing to read. A result of 0 means the peer has closed, and that slot is dropped like
        // one with any other error. The search ends at the first live client, so later slots are
        // not tested in this call.
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            alive = 1;
            break;
        }
        video_slot_drop(&slot);
    }
    clients_seen = alive;
    pthread_mutex_unlock(&video_sock_mutex);
    return alive;
}

// One message to every SIP client; caller holds video_sock_mutex.
static void fan_out(video_swap_server* server, const uint8_t* msg, unsigned len)
{
    // Read once, so that all slots get the same treatment for this message. While the state is 1,
    // connected clients are skipped but keep their slots, and close requests are still carried
    // out.
    bool feed_owns_slots = Global_usr_data.rtsp_feed_state == 1;
    for (auto& slot : server->slot) {
        if (slot.close_request) {
            video_slot_drop(&slot);
            no_client_add(1);
        } else if (slot.fd == -1 || feed_owns_slots) {
            no_client_add(1);
        } else {
            no_client_count.store(0, std::memory_order_relaxed);
            video_slot_send(&slot, msg, len, "send_stream");
        }
    }
}

// Builds the message of one pack in the calling thread's buffer: length
// field, the mark and the NAL unit (the start code is written over). Returns
// the buffer (pack length + 1 bytes), or null when no memory was left.
static uint8_t* frame_pack(const encoder_stream* stream, const encoder_pack* pack)
{
    uint8_t* buf = media_pack_buffer((size_t)pack->length + 1);
    if (!buf) {
        TALK_ERROR("no memory malloc for:%d", (int)pack->length);
        return nullptr;
    }
    media_copy_pack(stream, pack, buf + 1);
    // The header covers the first byte and the 4-byte start code behind it. A pack of 100 bytes
    // gives a 101-byte buffer: 5 bytes of header announcing 96, then the 96 bytes of the NAL unit.
    video_swap_put_header(buf, pack->length - 4);
    return buf;
}

int send_stream(video_swap_ctx* ctx, encoder_stream* stream, int kind)
{
    if (!ctx || !stream || !stream->packs)
        return -1;
    bool lost = false;
    for (uint32_t i = 0; i < stream->pack_count; i++) {
        const encoder_pack* pack = &stream->packs[i];
        // Nothing follows the start code in such a pack, and skipping it keeps the announced
        // length, pack->length - 4, at 1 or more.
        if (pack->length <= 4)
            continue;
        uint8_t* buf = frame_pack(stream, pack);
        if (!buf) {
            lost = true;
            continue;
        }
        if (kind == VIDEO_STREAM_MAIN && ctx->server) {
            video_sock_guard guard;
            fan_out(ctx->server, buf, pack->length + 1);
        }
        // Equality limits the message to the moment the count stands at 11: counting from zero
        // with no client, the first main pack brings it to 11 and the second to 22.
        if (no_client_count.load(std::memory_order_relaxed) == VIDEO_SWAP_SLOTS)
            TALK_LOG(LOG_GREEN, "no client connected");
        // RTSP gets the pack with its start code, which shares its bytes with the header. This
        // must therefore stay behind fan_out, which still sends the header.
        put_start_code(buf + 1);
        if (kind == VIDEO_STREAM_MAIN)
            rtsp_send_main(buf + 1, pack->length);
        else
            rtsp_send_sub(buf + 1, pack->length);
    }
    // A lost pack breaks the picture for every consumer: have the encoder
    // start over with an IDR so the decoders recover at once.
    if (lost)
        IMP_Encoder_FlushStream(kind == VIDEO_STREAM_MAIN ? video_main_channel() : video_sub_channel());
    return 0;
}

int video_slot_key_update(int mode, int key)
{
    video_sock_guard guard;
    video_swap_server* server = &g_video_swap_server;
    if (mode == 1) {
        for (auto& slot : server->slot) {
            if (slot.key == key) {
                // Only flagged here; the descriptor is closed by fan_out at the next main-stream
                // pack.
                slot.close_request = 1;
                break;
            }
        }
        // Runs whether or not a key matched, and with video_sock_mutex held, so it must not lock
        // that mutex itself.
        rtsp_feed_stop();
    } else {
        for (auto& slot : server->slot) {
            // Key 0 marks a slot without a key. If every slot has one, the new key is not stored,
            // and the function still returns 0.
            if (slot.key == 0) {
                slot.key = key;
                slot.close_request = 0;
                break;
            }
        }
    }
    return 0;
}

// Waits up to timeout_ms for data and returns -1 on a timeout or error before the read. On 0 the
// caller owns the allocated buffer and must free it, even when out_len is 0 (peer closed) or
// negative (read failed).
int linphone_recvfrom_LIB(int fd, char** out_buf, int* out_len, int timeout_ms)
{
    if (fd <= 0) {
        printf("%s:%d input parameter error! sockfd<=0.\n", __func__, __LINE__);
        return -1;
    }
    if (!out_buf) {
        printf("%s:%d input parameter error! ppFrameBuf=NULL.\n", __func__, __LINE__);
        return -1;
    }
    if (!out_len) {
        printf("%s:%d input parameter error! pFrameLen=NULL.\n", __func__, __LINE__);
        return -1;
    }
    if (timeout_ms < 0) {
        printf("%s:%d input parameter error! iTimeouts shouldn't less than 0.\n", __func__, __LINE__);
        return -1;
    }
    // FD_SET with such a descriptor would write outside the set.
    if (fd >= FD_SETSIZE)
        return -1;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (select(fd + 1, &readable, nullptr, nullptr, &tv) <= 0)
        return -1;
    char* buf = (char*)malloc(LINPHONE_RECV_BUF_SIZE);
    if (!buf) {
        printf("%s:%d request memory failed!(%d)\n", __func__, __LINE__, LINPHONE_RECV_BUF_SIZE);
        return -1;
    }
    *out_buf = buf;
    *out_len = (int)read(fd, buf, LINPHONE_RECV_BUF_SIZE);
    return 0;
}

// Sends the framed packs to one descriptor and stops at the first failure. The result is that of
// the last send, not a total: packs of 100 and 50 bytes return 51, and 0 means nothing was sent.
int tphone_save_stream(int fd, encoder_stream* stream)
{
    if (!stream || !stream->packs)
        return 0;
    int ret = 0;
    for (uint32_t i = 0; i < stream->pack_count; i++) {
        const encoder_pack* pack = &stream->packs[i];
        if (pack->length <= 4)
            continue;
        uint8_t* buf = frame_pack(stream, pack);
        if (!buf)
            continue;
        ret = tsend_data_with_try(fd, buf, pack->length + 1);
        if (ret < 0)
            break;
    }
    return ret;
}

void video_close_connect(void)
{
    // Blocks the calling thread for 1.1 s before the descriptor is looked at.
    usleep(VIDEO_CLOSE_CONNECT_DELAY_US);
    if (g_video_swap_ctx.fd != -1) {
        close(g_video_swap_ctx.fd);
        g_video_swap_ctx.fd = -1;
        TALK_LOG(LOG_RED, "close video_connect ");
    }
}

void video_swap_server_close(void)
{
    if (g_video_swap_server.m_vserver_fd != -1)
        close(g_video_swap_server.m_vserver_fd);
    // With -1 stored, the repeated calls from several failed thread starts do not close the
    // descriptor twice.
    g_video_swap_server.m_vserver_fd = -1;
}

void video_swap_thread_create(void)
{
    video_swap_server* server = &g_video_swap_server;
    for (auto& slot : server->slot) {
        // Must be done before the accept thread starts: it fills only slots that read -1, and
        // fan_out takes any other value for a connected client.
        slot.fd = -1;
        slot.key = 0;
        slot.close_request = 0;
    }
    server->backlog = VIDEO_SWAP_BACKLOG;
    server->sock_buf_size = VIDEO_SWAP_SOCK_BUF_SIZE;
    server->m_vserver_fd = tlocal_unixsock_server_init(VIDEO_SWAP_SOCK_PATH, server->sock_buf_size);
    // When the socket could not be made, listen is skipped but the threads still start: the accept
    // thread returns at once, while the stream loops run without it.
    if (server->m_vserver_fd >= 0 && listen(server->m_vserver_fd, server->backlog) < 0) {
        perror("listen m_vserver_fd");
        video_swap_server_close();
        return;
    }
    if (media_thread_start(video_accept_thread, server) != 0) {
        TALK_LOG(LOG_RED, "pthread_create video_accept_thread err!\n");
        video_swap_server_close();
    }
    if (media_thread_start(get_264_video_stream_loop, &g_video_swap_ctx) != 0) {
        TALK_LOG(LOG_RED, "pthread_create get_264_video_stream_loop err!\n");
        video_swap_server_close();
    }
    if (media_thread_start(get_264_video_substream_loop, &g_video_swap_ctx) != 0) {
        TALK_LOG(LOG_RED, "pthread_create get_264_video_substream_loop err!\n");
        video_swap_server_close();
    }
    if (media_thread_start(get_265_video_stream_loop, &g_video_swap_ctx) != 0)
        TALK_LOG(LOG_RED, "pthread_create get_265_video_stream_loop err!\n");
}
