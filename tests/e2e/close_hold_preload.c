/* Preloaded into tamzu_main by the LAN tests: every close of a UDP socket
 * bound to the port that TAMZU_TEST_HOLD_PORT names waits
 * TAMZU_TEST_HOLD_MS milliseconds first, so that a socket that sits on a
 * shared port for one send stays there long enough for a datagram meant for
 * the port's listener to land in it. Says once on stderr that it is loaded,
 * and once for every close it held. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int hold_port = -1;
static long hold_ms = 0;
static int (*real_close)(int);

__attribute__((constructor)) static void read_settings(void)
{
    real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    const char* port = getenv("TAMZU_TEST_HOLD_PORT");
    const char* ms = getenv("TAMZU_TEST_HOLD_MS");
    if (!port || !ms)
        return;
    hold_port = atoi(port);
    hold_ms = atol(ms);
    fprintf(stderr, "close_hold: holding closes of UDP sockets on port %d for %ld ms\n", hold_port, hold_ms);
}

static int on_held_port(int fd)
{
    int type = 0;
    socklen_t type_len = sizeof(type);
    struct sockaddr_in local;
    socklen_t local_len = sizeof(local);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM)
        return 0;
    if (getsockname(fd, (struct sockaddr*)&local, &local_len) != 0 || local.sin_family != AF_INET)
        return 0;
    return ntohs(local.sin_port) == hold_port;
}

int close(int fd)
{
    if (!real_close)  /* a close before the constructor ran */
        real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (hold_port > 0 && on_held_port(fd)) {
        struct timespec ts = {hold_ms / 1000, (hold_ms % 1000) * 1000000L};
        nanosleep(&ts, NULL);
        fprintf(stderr, "close_hold: held a close on port %d\n", hold_port);
    }
    return real_close ? real_close(fd) : -1;
}
