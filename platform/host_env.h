/*
 * The stand-in's environment: settings read from environment variables, the
 * call trace, fault injection and the stand-in's own error lines. Every
 * platform call goes through run_call, which traces it and fails it on
 * request.
 */
#ifndef TAMZU_PLATFORM_HOST_ENV_H
#define TAMZU_PLATFORM_HOST_ENV_H

#include <cstdint>
#include <string>

namespace imp_host {

enum class picture_mode { fit, stretch, centre };

struct host_config {
    std::string picture_path; // empty: test pattern
    picture_mode mode = picture_mode::fit;
    uint32_t ring_size = 0;   // 0: the channel's default
    std::string speaker_path; // empty: what the speaker plays is not kept
};

// The settings in force; read at the first use and by reload_config.
host_config config();
void reload_config();

// printf into a std::string.
std::string strf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One error or notice line of the stand-in itself, on standard error.
void host_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Microseconds of the monotonic clock.
int64_t monotonic_us();

// True when the environment asks this call (with this channel or group,
// or -1 for calls without one) to fail.
bool fault_requested(const char *name, int key);

// Appends "name args -> result" to the trace file, if one was asked for,
// with " @<monotonic microseconds>" when TAMZU_PLATFORM_TRACE_TIME is 1.
void trace_call(const char *name, const std::string &args, int result, bool injected);

// Runs one platform call: injected faults return -1 without running body.
template <class Body>
int run_call(const char *name, int key, const std::string &args, Body &&body)
{
    if (fault_requested(name, key)) {
        host_log("%s(%s): failing on request", name, args.c_str());
        trace_call(name, args, -1, true);
        return -1;
    }
    int result = body();
    trace_call(name, args, result, false);
    return result;
}

} // namespace imp_host

#endif
