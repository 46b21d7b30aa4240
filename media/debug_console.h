// Debug console of tamzu_main: a thread that reads single keys from
// standard input and prints settings, the PCM queue and network data, or
// switches the microphone's echo canceller. Nothing in the daemon starts it.
#pragma once

// Starts input_thread detached; 0 when it was created and detached.
int myinput_thread_create(void);
