// Helpers shared by the video hand-offs and the encoder stream loops: worker
// thread start and naming, accepting a hand-off client, the client's send
// bound, and the reusable per-thread pack buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/imp.h"

// Longest thread name the kernel keeps (16 bytes with the terminating zero).
#define MEDIA_THREAD_NAME_MAX 15
// Upper bound of one whole-buffer send to a hand-off client.
#define HANDOFF_SEND_TIMEOUT_MS 2000
// Pause after an accept failure that may clear up (out of descriptors, memory).
#define HANDOFF_ACCEPT_BACKOFF_MS 100

typedef void* (*media_thread_fn)(void*);

// Names the calling thread after its function (cut to 15 characters) and logs
// "Create thread successfully! tid" with the kernel thread id.
void media_thread_begin(const char* name);
// Starts fn(arg) as a detached thread; 0, or -1 when it could not be created.
int media_thread_start(media_thread_fn fn, void* arg);

// Waits for the next client on listen_fd and returns its descriptor (always
// greater than 0, with the send bound set). An interrupted or aborted accept
// is retried at once and a shortage of descriptors or memory after a pause;
// -1 means the listening socket itself is unusable.
int handoff_accept(int listen_fd, const char* who);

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
