// Console log line forms; see log.h.
#include "log.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

// Formats console lines and writes them to stdout with ANSI colours. The talk and gated lines put
// log_timestamp in front of their text and hold the stdout lock across both. log_info and
// log_error test log_level first and then share log_gated; the other line functions print whatever
// the level is.
int log_level = 2;

static const char* const level_names[] = {"err", "warn", "info", "debug", "dump"};
static const char unknown_level_name[] = "unknown";

#define DOTS "\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7"

void log_timestamp(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm tm_local;
    char text[80] = "";
    if (localtime_r(&secs, &tm_local))
        strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm_local);
    // The division cuts rather than rounds, so 999999 microseconds print as 999 and the field
    // stays three digits wide. If localtime_r fails, text is still empty and only the milliseconds
    // appear.
    printf("\33[1;35m%s:%03ld\33[0m", text, (long)(tv.tv_usec / 1000));
}

const char* log_level_name(int level)
{
    // The upper bound comes from the table itself: five names allow levels 0 to 4, and anything
    // else gets the fallback name instead of an out-of-range read.
    if (level < 0 || level >= (int)(sizeof(level_names) / sizeof(level_names[0])))
        return unknown_level_name;
    return level_names[level];
}

// A line's time prefix and its text are written under one hold of stdout, so
// that no other thread's output lands between them.
void log_talk(log_color color, const char* func, int line, const char* text)
{
    // The stdout lock counts nested holds by one thread, so the printf calls below, which take it
    // themselves, do not deadlock.
    flockfile(stdout);
    log_timestamp();
    printf("\33[1;32m[Talk]\33[0m\33[%dm" DOTS " %s:L%d:%s " DOTS " \33[0m\n", (int)color, func, line,
           text);
    funlockfile(stdout);
}

void log_talk_value(log_color color, const char* func, int line, const char* text, int value)
{
    flockfile(stdout);
    log_timestamp();
    printf("\33[1;32m[Talk]\33[0m\33[%dm" DOTS " %s:L%d:%s=%d " DOTS " \33[0m\n", (int)color, func, line,
           text, value);
    funlockfile(stdout);
}

static void log_gated(const char* colour, const char* word, const char* func, int line, const char* fmt,
                      va_list ap)
{
    flockfile(stdout);
    log_timestamp();
    // Padding to six characters aligns the columns: "info" gains two spaces, "error:" fills the
    // width.
    printf("%s[talk] %-6s    %s:L%d ", colour, word, func, line);
    vprintf(fmt, ap);
    fputs("\33[0m\n", stdout);
    funlockfile(stdout);
}

void log_info(const char* func, int line, const char* fmt, ...)
{
    if (log_level < 2)
        return;
    va_list ap;
    va_start(ap, fmt);
    log_gated("\33[32m", "info", func, line, fmt, ap);
    va_end(ap);
}

void log_error(const char* func, int line, const char* fmt, ...)
{
    // Level 0 still prints errors; a negative level silences them.
    if (log_level < 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    log_gated("\33[31m", "error:", func, line, fmt, ap);
    va_end(ap);
}

void log_body(const char* name, const char* body)
{
    printf("\33[1;34m%s body:\33[0m\n%s\33[1;34mEND\33[0m\n", name, body ? body : "");
}

void log_audio_call(bool ok, const char* call_text, int line)
{
    if (ok)
        printf("AUDIO [%s %d] exec function successful\n", call_text, line);
    else
        printf("\33[31mAUDIO [%s %d] exec function failed\n\33[0m", call_text, line);
}
