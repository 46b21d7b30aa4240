// The SIP hand-off's slots as the process that runs the hand-off sees them,
// read under the socket lock: for in-process tests and the hand-off bench.
#pragma once

#include "media/_video_swap_linphone.h"

// How many hand-off slots SIP clients hold.
inline int sip_slots_taken()
{
    int taken = 0;
    video_sock_mutex_lock();
    for (const auto& slot : g_video_swap_server.slot)
        taken += slot.fd != -1;
    video_sock_mutex_unlock();
    return taken;
}
