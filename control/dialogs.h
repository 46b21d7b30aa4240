// The "/dialogs" command endpoint of tamzu_main: joins the message bus as
// "/dialogs" (port 9810), registers the command handlers, announces the
// daemon to the user-interface process, and reports SIP register states.
#pragma once

#include <cstddef>
#include <cstdint>

#define BUILD_DATE_TEXT_SIZE 16
#define DIALOGS_VERSION "1.0.0"

// Start-up step: prints the limit file, joins the bus (the process ends with
// status 255 when it cannot), registers the commands, announces the start.
void tamzu_msg_init(void);

// The build date as yyyymmdd, or "err"; a static buffer of the process.
const char* build_date_text(void);
// The same conversion of a date text of the "Aug 24 2026" form into out.
const char* build_date_from(const char* date, char* out, size_t size);

// Reports a SIP register state to the user-interface process.
void _set_RegisterState(uint8_t state);

// Handlers of this endpoint; each runs on the bus receive thread and replies 200.
void talk_run(const char* body);
void talk_vi_snapshot(const char* body);
void talk_move_start(const char* body);
void talk_move_stop(const char* body);
void talk_setid(const char* body);
void talk_version(const char* body);
void talk_center_to(const char* body);
void talk_broadcast_data(const char* body);
void talk_status_report(const char* body);
