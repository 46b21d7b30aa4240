// Broadcast-audio receiver. restart runs on the main thread (settings load);
// the receive loop and the stop and start at its end run on the receiving
// thread; both hold the receiver's lock for their flag changes and the start.
#include "control/broadcast_receiver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/sysutil.h"
#include "control/lan_send.h"
#include "media/g711.h"
#include "media/handoff_util.h"
#include "media/pcm_play.h"
#include "media/speaker_gain.h"

// Receives multicast mu-law audio and queues it as PCM for the speaker. A start opens a socket
// joined to the group and launches a thread, whose process loop polls that socket, decodes
// datagrams and tracks in playing whether a broadcast is on. A restart of a running receiver only
// clears running and sets restart_pending; the loop sees this on its next pass, closes the socket
// and starts its own successor. The _locked functions expect lock_ to be held already, since a
// std::mutex cannot be taken twice by one thread.
#define BCAST_SETUP_ATTEMPTS 4
#define BCAST_SETUP_RETRY_S 1

broadcast_receiver bcast_receiver;

// atexit takes a plain function without arguments, so the handler reaches the receiver through the
// global object.
static void close_at_exit(void)
{
    bcast_receiver.close_socket();
}

broadcast_receiver::broadcast_receiver()
{
    atexit(close_at_exit);
}

void broadcast_receiver::close_socket(void)
{
    // Zero marks no socket, so a repeated close does nothing.
    if (sock != 0)
        close(sock);
    sock = 0;
}

// Up to four tries of one socket option, a second apart; the error line
// names the try.
static bool set_option(int fd, int level, int name, const void* value, socklen_t size, bool membership)
{
    for (int attempt = 1; attempt <= BCAST_SETUP_ATTEMPTS; attempt++) {
        if (setsockopt(fd, level, name, value, size) == 0)
            return true;
        // Saved at once, because the logging calls may overwrite errno.
        int err = errno;
        if (membership)
            TALK_ERROR("setsockopt IP_ADD_MEMBERSHIP error: %s(%d)!", strerror(err), err);
        else
            TALK_ERROR("[cnt %d] setsockopt reuseaddr error: %s(%d)!", attempt, strerror(err), err);
        // No sleep follows the last try, so four failures cost three seconds, spent with lock_
        // held when a start is under way.
        if (attempt < BCAST_SETUP_ATTEMPTS)
            sleep(BCAST_SETUP_RETRY_S);
    }
    return false;
}

static bool join_group(int fd, const char* ifname)
{
    struct ip_mreqn group = {};
    inet_pton(AF_INET, BCAST_GROUP, &group.imr_multiaddr);
    group.imr_address.s_addr = htonl(INADDR_ANY);
    // On Linux a nonzero index picks the interface, which is why the address above can stay
    // INADDR_ANY.
    group.imr_ifindex = (int)if_nametoindex(ifname);
    return set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group), true);
}

static bool make_nonblocking(int fd)
{
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        TALK_ERROR("获取非阻塞模式失败：%s", strerror(errno));
        return false;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        TALK_ERROR("设置非阻塞模式失败：%s", strerror(errno));
        return false;
    }
    return true;
}

// Returns a bound, joined, non-blocking descriptor, or -1 after closing whatever was opened. The
// caller's net is written only on success.
static int open_joined_socket(int* net)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TALK_ERROR("create socket");
        return -1;
    }
    int on = 1;
    // Address reuse has to be set before the bind to have an effect on it.
    if (!set_option(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on), false)) {
        close(fd);
        return -1;
    }
    if (!lan_bind_any(fd, BCAST_PORT)) {
        int err = errno;
        perror("bind");
        TALK_ERROR("bind port %d error: %s(%d)!", BCAST_PORT, strerror(err), err);
        close(fd);
        return -1;
    }
    struct sockaddr_in local = {};
    int chosen = autoselect_network(&local);
    if (chosen < 0) {
        close(fd);
        return -1;
    }
    const char* ifname = lan_net_name(chosen);
    TALK_INFO("broadcast-receiver bind net dev [%s]", ifname);
    // Non-blocking mode matters even after poll: Linux may report a datagram as readable and then
    // drop it for a bad checksum, and a blocking recv would keep the loop from seeing running
    // change.
    if (!join_group(fd, ifname) || !make_nonblocking(fd)) {
        close(fd);
        return -1;
    }
    *net = chosen;
    return fd;
}

int broadcast_receiver::create_socket(void)
{
    if (sock != 0) {
        TALK_INFO("already create socket: %d", sock.load());
        return 0;
    }
    int fd = open_joined_socket(&net);
    if (fd < 0)
        return -1;
    sock = fd;
    return 0;
}

// The log lines name start and stop, whichever path called them.
int broadcast_receiver::start_locked(void)
{
    if (running) {
        log_error("start", __LINE__, "already start broadcast-receiver!!!");
        return -1;
    }
    // Set before the thread exists, because process leaves its loop at once when running is not 1.
    // Both failure paths below take it back.
    running = 1;
    log_info("start", __LINE__, "start broadcast-receiver ...");
    if (create_socket() != 0) {
        log_error("start", __LINE__, "create socket failed!");
        running = 0;
        return -1;
    }
    if (media_thread_start(broadcast_thread, nullptr) != 0) {
        log_error("start", __LINE__, "pthread_create broadcast_thread_create err!");
        running = 0;
        return -1;
    }
    return 0;
}

int broadcast_receiver::start(void)
{
    std::lock_guard<std::mutex> guard(lock_);
    return start_locked();
}

void broadcast_receiver::stop_locked(void)
{
    log_info("stop", __LINE__, "stop broadcast-receiver ...");
    close_socket();
    playing = 0;
    running = 0;
}

int broadcast_receiver::stop(void)
{
    std::lock_guard<std::mutex> guard(lock_);
    stop_locked();
    return 0;
}

int broadcast_receiver::restart(void)
{
    std::lock_guard<std::mutex> guard(lock_);
    TALK_INFO("restart broadcast-receiver ...");
    // A restart already pending covers this one: its thread has not ended
    // yet, and starting here would put a second thread on the old socket.
    if (running || restart_pending) {
        running = 0;
        restart_pending = 1;
    } else {
        start_locked();
    }
    return 0;
}

// One readable datagram: exactly 172 bytes (a longer one is cut there) play
// as one 320-byte frame; anything shorter plays nothing.
static void play_datagram(int fd)
{
    uint8_t in[BCAST_DATAGRAM_BYTES];
    ssize_t n = recv(fd, in, sizeof(in), 0);
    if (n != BCAST_DATAGRAM_BYTES)
        return;
    int16_t pcm[BCAST_SAMPLES];
    // Skips the header: in[12] becomes pcm[0] and in[171] becomes pcm[159].
    for (int i = 0; i < BCAST_SAMPLES; i++)
        pcm[i] = g711_ulaw_to_linear(in[BCAST_HEADER_BYTES + i]);
    pcm_data_fifo.byte_fifo_write(pcm, (int)sizeof(pcm));
}

void broadcast_receiver::process(void)
{
    int idle = 0;
    while (running == 1) {
        struct pollfd pfd = {sock, POLLIN, 0};
        int ready = poll(&pfd, 1, BCAST_WAIT_MS);
        if (ready > 0) {
            idle = 0;
            // The volume is set once per broadcast, on the change from idle to playing, not for
            // each datagram.
            if (playing != 1) {
                _set_music_AO_volume();
                playing = 1;
                TALK_INFO("broadcast start play!");
            }
            play_datagram(sock);
        } else if (playing == 1 && ++idle >= BCAST_IDLE_WAITS) {
            playing = 0;
            idle = 0;
            TALK_INFO("check broadcast idle(%d sec), stop play!", 1);
        }
    }
    // Held from the stop through the new start, so a concurrent restart sees either the pending
    // flag or the finished result.
    std::lock_guard<std::mutex> guard(lock_);
    stop_locked();
    if (restart_pending) {
        // Needs running cleared by stop_locked, or it would refuse. The new thread may begin while
        // this one is still returning, but this one no longer reads the socket.
        start_locked();
        restart_pending = 0;
    }
}

void* broadcast_thread(void*)
{
    media_thread_begin("broadcast_thread");
    bcast_receiver.process();
    return nullptr;
}
