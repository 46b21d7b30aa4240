// Serving side of the message bus: one process joins under a URL prefix,
// binds that prefix's port on 127.0.0.1 and runs one receive thread that
// calls the handler registered for each request's exact URL and sends the
// handler's reply back to the request's sender.
#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/tmsg.h"
#include "bus/tmsg_internal.h"
#include "common/signal_stack.h"

struct tmsg_handler {
    char url[TMSG_URL_MAX + 1];
    tmsg_handler_fn handler;
};

// Optional receiver of every request in place of the handler table; nothing
// sets it, so the table decides.
typedef void (*tmsg_catch_all_fn)(const char* url, const char* body);

static int msg_sock = -1;
static char msg_recv_buf[TMSG_BUF_SIZE];
static struct sockaddr_in msg_peer;
static char msg_reply_buf[TMSG_BUF_SIZE];
static tmsg_handler msg_handlers[TMSG_HANDLER_MAX];
static std::atomic<int> msg_url_index{0};
static tmsg_catch_all_fn msg_catch_all = nullptr;
static pthread_t msg_thread;

int tmsg_handler_count(void)
{
    return msg_url_index.load(std::memory_order_acquire);
}

// msg_recv_buf holds the datagram, NUL-terminated. The tokens are read into
// fresh buffers each time, so a datagram without a URL never reuses the URL
// of an earlier one.
static void tmsg_dispatch(void)
{
    char method[TMSG_TOKEN_MAX + 1];
    char url[TMSG_TOKEN_MAX + 1];
    char version[TMSG_TOKEN_MAX + 1];
    const char* p = msg_recv_buf;
    tmsg_next_token(&p, method);
    size_t url_len = tmsg_next_token(&p, url);
    tmsg_next_token(&p, version);
    if (strcmp(method, "POST") != 0)
        return;  // no reply: the requester runs into its time-out

    const char* sep = strstr(msg_recv_buf, "\r\n\r\n");
    const char* body = sep ? sep + 4 : nullptr;
    if (msg_catch_all) {
        msg_catch_all(url, body);
        return;
    }
    // A URL longer than any row can hold matches no row.
    int count = msg_url_index.load(std::memory_order_acquire);
    for (int i = 0; url_len <= TMSG_URL_MAX && i < count; i++) {
        if (strcmp(msg_handlers[i].url, url) == 0 && msg_handlers[i].handler) {
            msg_handlers[i].handler(body);
            return;
        }
    }
    tmsg_reply(400, nullptr);
}

void tmsg_handle_datagram(const char* data, size_t len, const struct sockaddr_in* peer)
{
    // The receive thread owns the buffers once the process has joined.
    if (msg_sock >= 0)
        return;
    if (len > TMSG_BUF_SIZE - 1)
        len = TMSG_BUF_SIZE - 1;
    memcpy(msg_recv_buf, data, len);
    msg_recv_buf[len] = '\0';
    if (peer)
        msg_peer = *peer;
    else
        memset(&msg_peer, 0, sizeof(msg_peer));
    tmsg_dispatch();
}

static void* tmsg_receive_thread(void*)
{
    // The fault handler of the program needs a stack of its own after a stack overflow.
    signal_stack_install();
    for (;;) {
        socklen_t peer_len = sizeof(msg_peer);
        ssize_t n = recvfrom(msg_sock, msg_recv_buf, TMSG_BUF_SIZE - 1, 0, (struct sockaddr*)&msg_peer, &peer_len);
        if (n < 1)
            continue;
        msg_recv_buf[n] = '\0';
        tmsg_dispatch();
    }
    return nullptr;
}

int tmsg_init(const char* url)
{
    int port = tmsg_lookup_port(url);
    if (port < 0) {
        fprintf(stderr, "tmsg_init %s not in service!\n", url ? url : "");
        return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        printf("tmsg_init socket error!\n");
        errno = err;
        return -1;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        int err = errno;
        printf("tmsg_init bind error!\n");
        close(fd);
        errno = err;
        return -1;
    }
    msg_sock = fd;
    int rc = pthread_create(&msg_thread, nullptr, tmsg_receive_thread, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("tmsg_init pthread_create\n");
        return -1;
    }
    return 0;
}

int tmsg_register(const char* url, tmsg_handler_fn handler)
{
    int index = msg_url_index.load(std::memory_order_relaxed);
    if (index >= TMSG_HANDLER_MAX) {
        printf("fatal error msg_url_index overflow:%d\n", index);
        fflush(stdout);
        _exit(255);
    }
    tmsg_handler& row = msg_handlers[index];
    snprintf(row.url, sizeof(row.url), "%s", url ? url : "");
    row.handler = handler;
    msg_url_index.store(index + 1, std::memory_order_release);
    return 0;
}

void tmsg_reply(int code, const char* body)
{
    int n = body ? snprintf(msg_reply_buf, TMSG_BUF_SIZE, "MSG/1.0 %d OK\r\n\r\n%s", code, body)
                 : snprintf(msg_reply_buf, TMSG_BUF_SIZE, "MSG/1.0 %d OK\r\n\r\n", code);
    if (n < 0 || msg_sock < 0)
        return;
    size_t len = (size_t)n < TMSG_BUF_SIZE ? (size_t)n : TMSG_BUF_SIZE - 1;
    sendto(msg_sock, msg_reply_buf, len, 0, (struct sockaddr*)&msg_peer, sizeof(msg_peer));
}
