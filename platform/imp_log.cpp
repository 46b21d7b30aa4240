/*
 * The platform's log call: one formatted message to the console, dropped
 * below the progress level, with an optional prefix chosen by the option
 * flags.
 */
#include "platform/imp.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

int imp_log_options = 0;

namespace {

constexpr int kMinLevel = IMP_LOG_LEVEL_INFO;

std::mutex &log_lock()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

} // namespace

void imp_log_write(int level, int option, int out, const char *tag, const char *file, int line,
                   const char *func, const char *fmt, ...)
{
    (void)out; // only standard output exists here
    if (level < kMinLevel || !fmt)
        return;
    std::lock_guard<std::mutex> held(log_lock());
    if ((option & IMP_LOG_OPTION_TAG) && tag)
        std::printf("[%s] ", tag);
    if ((option & IMP_LOG_OPTION_FILE) && file)
        std::printf("%s:%d ", file, line);
    if ((option & IMP_LOG_OPTION_FUNC) && func)
        std::printf("%s: ", func);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}
