// The broadcast-audio receiver: joins the multicast group 224.0.2.1 on UDP
// port 50001 on the interface autoselect_network prefers, expands each
// datagram's 160 G.711 mu-law samples and queues them in pcm_data_fifo for
// the speaker. One object, bcast_receiver, with at most one receiving thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/relaxed.h"

#define BCAST_GROUP "224.0.2.1"
#define BCAST_PORT 50001
#define BCAST_DATAGRAM_BYTES 172  // a 12-byte header, then the samples
#define BCAST_HEADER_BYTES 12
#define BCAST_SAMPLES 160         // 20 ms at 8 kHz
#define BCAST_WAIT_MS 1000        // one wait for data; also bounds a restart
#define BCAST_IDLE_WAITS 2        // empty waits that end a broadcast

struct broadcast_receiver {
    relaxed<int> sock;  // 0: none
    int net = 0;   // 0 eth0, 1 wlan0: where the group was joined
    relaxed<uint8_t> playing;
    relaxed<uint8_t> running;
    relaxed<uint8_t> restart_pending;

    broadcast_receiver();

    // 0 with a joined non-blocking socket held (or one already held), -1
    // with none held.
    int create_socket(void);
    // Socket and receiving thread; 0 when a thread was started.
    int start(void);
    // Closes the socket and clears playing and running; 0.
    int stop(void);
    // A running receiver starts afresh within about a second (new socket, new
    // thread, the interface chosen then); a stopped one starts now. 0.
    int restart(void);
    // The receive loop of the receiving thread.
    void process(void);
    void close_socket(void);

private:
    int start_locked(void);
    void stop_locked(void);
    // Serialises start, stop, restart and the end of the receive loop, so
    // that at most one receiving thread exists and no restart is lost.
    std::mutex lock_;
};

extern broadcast_receiver bcast_receiver;

void* broadcast_thread(void* arg);
