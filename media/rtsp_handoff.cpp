// RTSP hand-off sockets: set-up, the two accept threads, the per-pack send
// to the one client of each socket (queued, never waiting; see
// handoff_queue_send), its liveness test and the delayed IDR.
#include "media/rtsp_handoff.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/log.h"
#include "control/usr_data.h"
#include "media/_video_swap_linphone.h"
#include "media/handoff_util.h"
#include "media/video_channels.h"
#include "platform/imp.h"

// Two accept threads store the descriptor of a connected client in the server struct, and the send
// and liveness functions find it there when called from other threads. One body of code serves
// both streams, because rtsp_side gathers pointers to the fields of one socket. A peer descriptor
// and its queue are touched together under that side's lock. trtsp_server_resouce_init has to come
// first: it creates the listening sockets and clears the peers before it starts the threads that
// use them.
rtsp_handoff_server g_rtsp_handoff_server;

namespace {
// One socket of the pair: its fields and the values that differ.
struct rtsp_side {
    int* listen_fd;
    int* peer_fd;
    std::mutex* lock;
    int* running;
    handoff_queue* out;
    relaxed<uint8_t>* enable;
    relaxed<uint8_t>* connected;
    soft_timer* idr_timer;
    int channel;
};

// The values are matched to the rtsp_side fields by position, so a new or moved field has to
// change here and in sub_side alike.
rtsp_side main_side(rtsp_handoff_server* s)
{
    return {&s->main_listen_fd,
            &s->main_peer_fd,
            &s->main_peer_lock,
            &s->main_thread_running,
            &s->main_out,
            &Global_usr_data.rtsp_main_enable,
            &Global_usr_data.rtsp_main_connected,
            &Global_usr_data.rtsp_main_idr_timer,
            video_main_channel()};
}

rtsp_side sub_side(rtsp_handoff_server* s)
{
    return {&s->sub_listen_fd,
            &s->sub_peer_fd,
            &s->sub_peer_lock,
            &s->sub_thread_running,
            &s->sub_out,
            &Global_usr_data.rtsp_sub_enable,
            &Global_usr_data.rtsp_sub_connected,
            &Global_usr_data.rtsp_sub_idr_timer,
            video_sub_channel()};
}

// Caller holds the side's lock.
void peer_drop(const rtsp_side& side)
{
    // The server is a global and starts out zeroed, so 0 also means no client; a test for >= 0
    // would close descriptor 0.
    if (*side.peer_fd > 0)
        close(*side.peer_fd);
    *side.peer_fd = -1;
    // Queued bytes belong to the client just closed; left in place, they would reach the next
    // client as the tail of a pack it never saw begin.
    handoff_queue_reset(side.out);
}

void rtsp_send(const rtsp_side& side, const void* data, unsigned len)
{
    std::lock_guard<std::mutex> guard(*side.lock);
    if (*side.enable == 0) {
        // A client of a disabled stream is dropped at its first pack.
        if (*side.peer_fd > 0)
            peer_drop(side);
        return;
    }
    // A full socket is no error here, as the rest is queued; a negative result means the client
    // has to go.
    if (*side.peer_fd > 0 && handoff_queue_send(side.out, *side.peer_fd, data, len) < 0) {
        peer_drop(side);
        *side.connected = 0;
    }
}

// Tests the client by reading one byte without waiting. Silence (EAGAIN) counts as alive, and so
// does a received byte, which is thrown away; 0 means the client closed its end, and another error
// also drops it. The test therefore changes state: a dead peer is closed here, while the connected
// flag is left to the stream loops.
int rtsp_alive(const rtsp_side& side)
{
    std::lock_guard<std::mutex> guard(*side.lock);
    if (*side.peer_fd <= 0)
        return 0;
    char byte;
    ssize_t n = recv(*side.peer_fd, &byte, 1, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
        return 1;
    peer_drop(side);
    return 0;
}

void rtsp_accept_loop(const rtsp_side& side, const char* name)
{
    int listen_fd = *side.listen_fd;
    *side.running = 1;
    while (*side.running) {
        int fd = handoff_accept(listen_fd, name);
        if (fd < 0) {
            TALK_LOG(LOG_RED, "rtsp video client accepted error!\n");
            return;
        }
        {
            // Taken after the accept has returned, so that senders are not held up while the
            // thread waits for a client.
            std::lock_guard<std::mutex> guard(*side.lock);
            peer_drop(side);
            *side.peer_fd = fd;
        }
        *side.connected = 1;
        // The channel number travels in the pointer value itself, so there is no memory to keep
        // alive until the timer fires.
        soft_timer_add(side.idr_timer, RTSP_IDR_DELAY_MS, set_rtsp_IDR_frame, (void*)(intptr_t)side.channel);
        printf("rtsp video client accepted:%d\n", fd);
    }
}
}  // namespace

// For 1024 kbps: 1024 * 1024 / 8 = 131072 bytes per second, times 1.3 is 170393, rounded up to
// three blocks of 65536 = 196608.
int rtsp_buf_size(int kbps)
{
    uint32_t bytes_per_s = ((uint32_t)kbps * 1024u) >> 3;
    int size = (int)((float)bytes_per_s * 1.3f);
    // Adding 65535 and clearing the low 16 bits rounds up; an exact multiple stays as it is, and 0
    // stays 0.
    return (int)(((uint32_t)size + 65535u) & ~65535u);
}

// Returns a socket that is bound and already listening, owned by the caller, or -1 with nothing
// left open.
int rtsp_unix_server_init(const char* path, int buf_size)
{
    struct sockaddr_un addr;
    // A path as long as sun_path is refused too, since the terminating zero needs a place.
    if (!path || strlen(path) >= sizeof(addr.sun_path)) {
        printf("Invalid socket path");
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("open unix socket failed");
        return -1;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof(buf_size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf_size, sizeof(buf_size));
    // Keeps a program started through exec from inheriting the socket and holding it open.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    // The socket's file outlives the process that made it, and bind fails on an existing path, so
    // a leftover from an earlier run has to go first.
    unlink(path);
    if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) < 0) {
        perror("unix socket bind failed");
        close(fd);
        return -1;
    }
    if (listen(fd, RTSP_LISTEN_BACKLOG) < 0) {
        perror("unix socket listen failed");
        close(fd);
        return -1;
    }
    return fd;
}

void rtsp_send_main(const void* data, unsigned len)
{
    rtsp_send(main_side(&g_rtsp_handoff_server), data, len);
}

void rtsp_send_sub(const void* data, unsigned len)
{
    rtsp_send(sub_side(&g_rtsp_handoff_server), data, len);
}

int rtsp_main_alive(void)
{
    return rtsp_alive(main_side(&g_rtsp_handoff_server));
}

int rtsp_sub_alive(void)
{
    return rtsp_alive(sub_side(&g_rtsp_handoff_server));
}

void* trtsp_video_accept_thread(void* arg)
{
    if (!arg)
        return nullptr;
    media_thread_begin("trtsp_video_accept_thread");
    rtsp_accept_loop(main_side((rtsp_handoff_server*)arg), "trtsp_video_accept_thread");
    return nullptr;
}

void* trtsp_subvideo_accept_thread(void* arg)
{
    if (!arg)
        return nullptr;
    media_thread_begin("trtsp_subvideo_accept_thread");
    rtsp_accept_loop(sub_side((rtsp_handoff_server*)arg), "trtsp_subvideo_accept_thread");
    return nullptr;
}

void set_rtsp_IDR_frame(soft_timer* /*timer*/, void* user_data)
{
    TALK_LOG(LOG_YELLOW, "");
    IMP_Encoder_FlushStream((int)(intptr_t)user_data);
}

// The socket listens already, with RTSP_LISTEN_BACKLOG; this second listen replaces that backlog,
// so 3 applies in the end and not 5.
static int listen_or_close(int* fd, int backlog)
{
    if (listen(*fd, backlog) == 0)
        return 0;
    TALK_LOG(LOG_RED, "error rtsp listen m_vserver_fd\n");
    close(*fd);
    *fd = -1;
    return -1;
}

// Without its thread nobody would accept on this socket, so it is closed and its descriptor set to
// -1.
static int start_or_close(media_thread_fn fn, rtsp_handoff_server* s, int* fd)
{
    if (media_thread_start(fn, s) == 0)
        return 0;
    TALK_LOG(LOG_RED, "pthread_create video_accept_thread err!\n");
    close(*fd);
    *fd = -1;
    return -1;
}

int trtsp_server_resouce_init(void)
{
    rtsp_handoff_server* s = &g_rtsp_handoff_server;
    s->backlog = RTSP_BACKLOG;
    int main_size = rtsp_buf_size(Global_usr_data.m_main_bitrate);
    int sub_size = rtsp_buf_size(Global_usr_data.m_sub_bitrate);
    s->main_listen_fd = rtsp_unix_server_init(RTSP_MAIN_SOCK_PATH, main_size);
    s->sub_listen_fd = rtsp_unix_server_init(RTSP_SUB_SOCK_PATH, sub_size);
    {
        // Done before the threads start; later, it could wipe out a client that had just been
        // accepted.
        std::lock_guard<std::mutex> main_guard(s->main_peer_lock);
        std::lock_guard<std::mutex> sub_guard(s->sub_peer_lock);
        s->main_peer_fd = -1;
        s->sub_peer_fd = -1;
    }
    TALK_INFO("m_main_bitrate:%d m_sub_bitrate:%d main_bufsize:%d sub_bufsize:%d", (int)Global_usr_data.m_main_bitrate,
              (int)Global_usr_data.m_sub_bitrate, main_size, sub_size);
    if (s->main_listen_fd < 0 || s->sub_listen_fd < 0) {
        TALK_LOG(LOG_RED, "error  trtsp_tcpsock_server_init\n");
        return -1;
    }
    if (listen_or_close(&s->main_listen_fd, s->backlog) < 0 || listen_or_close(&s->sub_listen_fd, s->backlog) < 0)
        return -1;
    // Started last, because each accept loop copies its listening descriptor once, at its start.
    if (start_or_close(trtsp_video_accept_thread, s, &s->main_listen_fd) < 0 ||
        start_or_close(trtsp_subvideo_accept_thread, s, &s->sub_listen_fd) < 0)
        return -1;
    return 0;
}

// Unlike the unix variant, this returns a socket that is bound but not yet listening.
int trtsp_tcpsock_server_init(int buf_size, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd <= 0) {
        printf("%s:%d open socket failed\n", __func__, __LINE__);
        if (fd == 0)
            close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof(buf_size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf_size, sizeof(buf_size));
    // Lets bind succeed while connections of an earlier run still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)port);
    if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) < 0) {
        close(fd);
        perror("trtsp_tcpsock_server_init bind failed");
        return -1;
    }
    return fd;
}
