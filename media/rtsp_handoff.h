// RTSP hand-off sockets: "/var/run/main_video" and "/var/run/sub_video",
// one client each (a new one replaces the old), a raw Annex-B byte stream,
// and an IDR request 1500 ms after a client connects.
#pragma once

#include <mutex>

#include "common/soft_timer.h"
#include "media/handoff_util.h"

#define RTSP_MAIN_SOCK_PATH "/var/run/main_video"
#define RTSP_SUB_SOCK_PATH "/var/run/sub_video"
#define RTSP_BACKLOG 3
#define RTSP_LISTEN_BACKLOG 5
#define RTSP_IDR_DELAY_MS 1500

struct rtsp_handoff_server {
    int main_listen_fd;
    int sub_listen_fd;
    int backlog;
    int main_peer_fd;  // 0 or less: no client
    int sub_peer_fd;
    std::mutex main_peer_lock;  // held to test, use, close or replace the peer
    std::mutex sub_peer_lock;
    handoff_queue main_out;  // what the peer has not taken yet, under its lock
    handoff_queue sub_out;
    int main_thread_running;
    int sub_thread_running;
};

extern rtsp_handoff_server g_rtsp_handoff_server;

// Socket buffer size for a stream of kbps: about 1.3 s of it, in whole 64 KiB.
int rtsp_buf_size(int kbps);

// Sets up both sockets and starts both accept threads; 0, or -1 on any failure.
int trtsp_server_resouce_init(void);
int rtsp_unix_server_init(const char* path, int buf_size);
// Never wait for the client: what its socket cannot take at once is queued
// and goes out first with the next pack; a client too far behind, or that
// takes nothing for its send bound, is closed.
void rtsp_send_main(const void* data, unsigned len);
void rtsp_send_sub(const void* data, unsigned len);
int rtsp_main_alive(void);
int rtsp_sub_alive(void);
void* trtsp_video_accept_thread(void* server);
void* trtsp_subvideo_accept_thread(void* server);
// Soft-timer callback: user_data is the encoder channel number.
void set_rtsp_IDR_frame(soft_timer* timer, void* user_data);
int trtsp_tcpsock_server_init(int buf_size, int port);
