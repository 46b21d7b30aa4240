// LAN discovery and search of tamzu_main: one detached thread listens on UDP
// port 8400 (and the group 238.9.9.1) for the discover, search and
// broadcast_data messages of the other devices, and answers them.
#pragma once

#define LAN_GROUP "238.9.9.1"
#define LAN_RESTART_DELAY_MS 5000

// Starts the listener thread; a failed creation is printed and not retried.
void get_ip_thread_create(void);
// The listener; restarts itself through a 5 s soft timer when it fails.
void* get_ip_thread(void* arg);
