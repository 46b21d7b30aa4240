// QR scanning on IVS group 0, channel 1 (frame-source channel 1, 1280 x 720):
// a thread polls the code-scanning results and reports each new QR code text
// to the user-interface process as "/ui/qrcode/result". Whatever ends the
// thread, it journals the end in "/var/talk.txt" and a 5-second soft timer
// starts a fresh one.
#pragma once

#include <atomic>

#include "platform/imp.h"

#define QR_GROUP 0
#define QR_CHN 1
#define QR_JOURNAL_PATH "/var/talk.txt"
#define QR_RESULT_URL "/ui/qrcode/result"
#define QR_TEXT_KEEP 512        // bytes of a text that are stored and compared
#define QR_REPEAT_S 2           // a repeat is dropped below this many whole seconds
#define QR_RESTART_DELAY_MS 5000

// 1 from qr_thread_create until qr_thread_stop; the thread loops while set.
extern std::atomic<int> qr_running;

void scancode_fill_param(scancode_param* param);
int sample_ivs_scancode_start(int grp_num, int chn_num, IMPIVSInterface** interface);
int sample_ivs_scancode_stop(int chn_num, IMPIVSInterface* interface);

// qr_thread_create and qr_thread_stop are serialised, so at most one QR
// thread exists: a create first joins a thread that has ended by itself.
void qr_thread_create(void);
void qr_thread_stop(void);

// -1 when the code is not taken (no text, shorter than 3 bytes, type other
// than "QRCODE"), 0 when it was reported or dropped as a repeat.
int qr_check_and_send(const char* type_name, const char* text);
void tamzu_send_qr_result(const char* text);
