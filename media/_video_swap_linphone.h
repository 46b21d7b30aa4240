// Video hand-off to the SIP client ("/var/run/LocToLinVideoSock", 11 slots,
// one framed message per encoder pack) and the three encoder stream loops
// that feed it and the RTSP hand-off sockets.
#pragma once

#include <stdint.h>

#include "platform/imp.h"

#define VIDEO_SWAP_SOCK_PATH "/var/run/LocToLinVideoSock"
#define VIDEO_SWAP_SLOTS 11
#define VIDEO_SWAP_BACKLOG 1
#define VIDEO_SWAP_SOCK_BUF_SIZE 2097152
// Byte that follows the length field of every SIP-client message.
#define VIDEO_SWAP_MARK 0x7B

// Writes the 5-byte head of a SIP-client message carrying a NAL unit of
// nal_len bytes: nal_len + 1 as 32-bit little endian, then VIDEO_SWAP_MARK.
static inline void video_swap_put_header(uint8_t* p, uint32_t nal_len)
{
    uint32_t v = nal_len + 1;
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
    p[4] = VIDEO_SWAP_MARK;
}

// Kinds of stream that send_stream distributes.
enum { VIDEO_STREAM_MAIN = 0, VIDEO_STREAM_SUB = 1 };

struct video_slot {
    int fd;             // -1: free
    int key;            // 0: none; set only by video_slot_key_update
    int close_request;  // close before the next send and free the slot
};

struct video_swap_server {
    int m_vserver_fd;  // -1: none
    video_slot slot[VIDEO_SWAP_SLOTS];
    int backlog;
    int sock_buf_size;
};

struct video_swap_ctx {
    int main_streaming;  // each flag is written only by its own loop
    int sub_streaming;
    int h265_streaming;
    video_swap_server* server;
    int fd;  // closed by video_close_connect
};

extern video_swap_server g_video_swap_server;
extern video_swap_ctx g_video_swap_ctx;

// Sets up the SIP-client socket and starts the accept thread and the three
// encoder stream loops. Called once, after a successful video bring-up.
void video_swap_thread_create(void);

int tlocal_unixsock_server_init(const char* path, int buf_size);
// Sends len bytes whole; len, or -1 on an error or when the client takes
// nothing for about 2 s.
int tsend_data_with_try(int fd, const void* buf, unsigned len);
// 1 while some slot holds an open connection; drops dead slots on the way.
// Never waits for a send: while another thread holds video_sock_mutex it
// answers from the last test and the connections accepted since.
int video_client_alive(video_swap_ctx* ctx);
// Sends one whole message to the client of a slot of g_video_swap_server
// without waiting: what the socket cannot take at once is queued behind the
// slot and goes out first on
// the next call, so a slow client never holds up the others and its stream
// is never cut inside a message. Every writer to a slot uses it, under
// video_sock_mutex. 0, or -1 when the client was closed and the slot freed
// (a send error, too far behind, or nothing taken for its send bound); the
// "close sock to room" line of that case names func, the sender.
int video_slot_send(video_slot* slot, const void* msg, unsigned len, const char* func);
// Closes the client of a slot of g_video_swap_server, frees the slot and
// forgets what was queued for it. Caller holds video_sock_mutex.
void video_slot_drop(video_slot* slot);
// Frames every pack of one stream to the SIP clients (kind 0 only) and passes
// it to the matching RTSP socket. 0, or -1 for a null ctx, stream or packs.
int send_stream(video_swap_ctx* ctx, encoder_stream* stream, int kind);
void* video_accept_thread(void* server);

void video_sock_mutex_init(void);
void video_sock_mutex_lock(void);
void video_sock_mutex_unlock(void);

int video_slot_key_update(int mode, int key);
int linphone_recvfrom_LIB(int fd, char** out_buf, int* out_len, int timeout_ms);
int tphone_save_stream(int fd, encoder_stream* stream);
void video_close_connect(void);
void video_swap_server_close(void);

// Encoder stream loops (thread bodies; the argument is a video_swap_ctx).
void* get_264_video_stream_loop(void* ctx);
void* get_264_video_substream_loop(void* ctx);
void* get_265_video_stream_loop(void* ctx);
// Passes every pack of one stream of encoder channel 0 to the main RTSP socket.
int send_265_stream(encoder_stream* stream);
