// Helpers shared by the video hand-offs and the encoder stream loops: worker
// thread start and naming, accepting a hand-off client, the client's send
// bound and its queue of bytes not yet taken, and the reusable per-thread
// pack buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/imp.h"

// Longest thread name the kernel keeps (16 bytes with the terminating zero).
#define MEDIA_THREAD_NAME_MAX 15
// Upper bound of one whole-buffer send to a hand-off client.
#define HANDOFF_SEND_TIMEOUT_MS 2000
// Most bytes held back for one hand-off client that cannot take them at once;
// a client further behind is closed.
#define HANDOFF_QUEUE_MAX (1024 * 1024)
// Pause after an accept failure that may clear up (out of descriptors, memory).
#define HANDOFF_ACCEPT_BACKOFF_MS 100

typedef void* (*media_thread_fn)(void*);

// Names the calling thread after its function (cut to 15 characters), logs
// "Create thread successfully! tid" with the kernel thread id and gives the
// thread an alternate signal stack.
void media_thread_begin(const char* name);
// The same in two steps, for a thread that may end at once without a line:
// naming and signal stack, then the log line when it goes on.
void media_thread_begin_quiet(const char* name);
void media_thread_announce(const char* name);
// Starts fn(arg) as a detached thread; 0, or -1 when it could not be created.
int media_thread_start(media_thread_fn fn, void* arg);

// Waits for the next client on listen_fd and returns its descriptor (always
// greater than 0, with the send bound set). An interrupted or aborted accept
// is retried at once and a shortage of descriptors or memory after a pause;
// -1 means the listening socket itself is unusable.
int handoff_accept(int listen_fd, const char* who);

// What one hand-off client has not taken yet: whole messages, the first of
// them perhaps partly sent, so the client's stream is never cut inside a
// message. Guarded by the lock of the client's descriptor. All zero is an
// empty queue; the bytes are malloc'ed and freed by handoff_queue_reset.
struct handoff_queue {
    uint8_t* data;
    size_t head;            // first byte not yet sent
    size_t len;             // end of the queued bytes
    size_t cap;
    int fd;                 // the client the bytes are for (0: none yet)
    int64_t waiting_since;  // last progress while bytes waited (monotonic ms)
};

// Sends len bytes to fd after whatever is queued for it, without ever
// waiting: what the socket does not take at once is queued and goes out on
// a later call. 0, or -1 when the client is to be closed: a send error, more
// than HANDOFF_QUEUE_MAX bytes behind, or nothing taken for
// HANDOFF_SEND_TIMEOUT_MS while bytes waited. A queue met with another fd
// than its own is emptied first (the client was replaced).
int handoff_queue_send(handoff_queue* q, int fd, const void* msg, size_t len);
// Drops what is queued and frees it.
void handoff_queue_reset(handoff_queue* q);
// Test hook: the monotonic millisecond clock of the send bound; null puts
// back the real one.
void handoff_queue_set_clock(int64_t (*clock)(void));
// Bytes queued and not yet sent.
static inline size_t handoff_queue_pending(const handoff_queue* q)
{
    return q->len - q->head;
}

// Monotonic milliseconds.
int64_t media_mono_ms(void);

// Copies the bytes of one pack out of the encoder's ring to dst (pack length
// bytes), in two pieces when the pack wraps at the end of the ring.
void media_copy_pack(const encoder_stream* stream, const encoder_pack* pack, uint8_t* dst);

// Writes the 4-byte Annex-B start code 00 00 00 01 at p.
static inline void put_start_code(uint8_t* p)
{
    p[0] = 0;
    p[1] = 0;
    p[2] = 0;
    p[3] = 1;
}

// Buffer of at least size bytes owned by the calling thread and reused for
// every pack it handles; null when it cannot grow.
uint8_t* media_pack_buffer(size_t size);

// Test hook: the next n pack-buffer requests fail as an exhausted heap would.
void media_pack_buffer_fail_next(int n);
