// Console log lines of tamzu_main: the coloured time prefix, the "[Talk]"
// lines that always print, the "[talk]" lines gated by log_level, body dumps
// and the platform audio call result lines. Everything goes to stdout.
#pragma once

#include <cstdarg>

extern int log_level;  // 0 err .. 4 dump; written only before threads start

enum log_color { LOG_RED = 31, LOG_GREEN = 32, LOG_YELLOW = 33, LOG_CYAN = 36 };

void log_timestamp(void);
const char* log_level_name(int level);

// "[Talk]" line with the time prefix: func:Lline:text between two runs of dots.
void log_talk(log_color color, const char* func, int line, const char* text);
// "[Talk]" value line: as above with "=%d" after the text.
void log_talk_value(log_color color, const char* func, int line, const char* text, int value);
// "[talk]" info line (log_level >= 2) and error line (log_level >= 0).
void log_info(const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void log_error(const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Body dump after a handler's "This" line; a null body prints as an empty one.
void log_body(const char* name, const char* body);
// Result line of one platform audio call, with the call as written in the source.
void log_audio_call(bool ok, const char* call_text, int line);

#define TALK_LOG(color, text) log_talk((color), __func__, __LINE__, (text))
#define TALK_VALUE(color, text, value) log_talk_value((color), __func__, __LINE__, (text), (int)(value))
#define TALK_INFO(...) log_info(__func__, __LINE__, __VA_ARGS__)
#define TALK_ERROR(...) log_error(__func__, __LINE__, __VA_ARGS__)
// Prints the result line of a platform audio call and hands its result back:
//   AUDIO_CALL(IMP_AO_GetGain(AODevID, AO_Chn, &aogain))
// Only 0 counts as success here, although the platform calls any result of 0
// or more a success: the firmware team reads these lines that way.
static inline int log_audio_result(int ret, const char* call_text, int line)
{
    log_audio_call(ret == 0, call_text, line);
    return ret;
}
#define AUDIO_CALL(call) log_audio_result((call), #call, __LINE__)
