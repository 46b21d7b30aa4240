/*
 * Environment of the stand-in: settings, call trace and fault injection.
 * The trace and fault settings are guarded by one small lock that is never
 * held while anything else is called.
 */
#include "platform/host_env.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace imp_host {
namespace {

// Reads the settings from environment variables, decides which calls are to fail, and writes the
// trace lines and error lines. One environment object holds everything under one mutex, and it is
// filled at the first use through loaded_env or again by reload_config. run_call asks
// fault_requested before a call and hands the result to trace_call afterwards, each taking the
// lock for itself, so no lock is held while the call's body runs. host_log stays outside the lock
// because the loading code calls it with the lock held.
constexpr uint32_t kMinRingSize = 64;
constexpr uint32_t kMaxRingSize = 64u << 20;

// key counts only while any_key is false.
struct fault_entry {
    std::string name;
    bool any_key = true;
    int key = -1;
};

struct environment {
    std::mutex lock;
    bool loaded = false;
    host_config cfg;
    std::vector<fault_entry> faults;
    FILE *trace = nullptr;
    bool trace_time = false; // each trace line ends with " @<monotonic microseconds>"
};

// Never destroyed: workers may still trace while the process exits.
environment &env()
{
    static environment *e = new environment;
    return *e;
}

// Unset and empty variables look the same to callers, and the result is never null, so it can go
// straight into a std::string.
const char *getenv_or_empty(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

// Splits a comma-separated list of name or name:key. "A:3, B" gives A failing for key 3 only and B
// failing for every key.
std::vector<fault_entry> parse_faults(const std::string &list)
{
    std::vector<fault_entry> out;
    for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        // The last item ends at list.size(), which puts start one past it and ends the loop.
        if (comma == std::string::npos)
            comma = list.size();
        std::string item = list.substr(start, comma - start);
        start = comma + 1;
        while (!item.empty() && item.front() == ' ')
            item.erase(item.begin());
        while (!item.empty() && item.back() == ' ')
            item.pop_back();
        if (item.empty())
            continue;
        fault_entry f;
        size_t colon = item.find(':');
        if (colon == std::string::npos) {
            f.name = item;
        } else {
            f.name = item.substr(0, colon);
            char *end = nullptr;
            long key = std::strtol(item.c_str() + colon + 1, &end, 10);
            // Refuses a key without digits ("A:") or with text after them ("A:3x"); only that
            // entry is dropped.
            if (end == item.c_str() + colon + 1 || *end != '\0') {
                host_log("TAMZU_PLATFORM_FAIL: bad entry \"%s\" ignored", item.c_str());
                continue;
            }
            f.any_key = false;
            f.key = static_cast<int>(key);
        }
        out.push_back(f);
    }
    return out;
}

// Caller holds e.lock.
void load_locked(environment &e)
{
    if (e.trace) {
        std::fclose(e.trace);
        e.trace = nullptr;
    }
    // Starts from the defaults, so a variable removed since the last load loses its effect.
    e.cfg = host_config();
    e.cfg.picture_path = getenv_or_empty("TAMZU_FRAME_PICTURE");
    std::string mode = getenv_or_empty("TAMZU_FRAME_PICTURE_MODE");
    if (mode == "stretch")
        e.cfg.mode = picture_mode::stretch;
    else if (mode == "centre" || mode == "center")
        e.cfg.mode = picture_mode::centre;
    else if (!mode.empty() && mode != "fit")
        host_log("TAMZU_FRAME_PICTURE_MODE: unknown mode \"%s\", using fit", mode.c_str());

    std::string ring = getenv_or_empty("TAMZU_PLATFORM_RING_SIZE");
    if (!ring.empty()) {
        char *end = nullptr;
        // Base 0 also takes hexadecimal and octal: "0x10000" is 65536, while "010" is 8 and falls
        // below the minimum.
        unsigned long v = std::strtoul(ring.c_str(), &end, 0);
        if (*end != '\0' || v < kMinRingSize || v > kMaxRingSize)
            host_log("TAMZU_PLATFORM_RING_SIZE: \"%s\" is not a size from %u to %u; ignored",
                     ring.c_str(), kMinRingSize, kMaxRingSize);
        else
            e.cfg.ring_size = static_cast<uint32_t>(v);
    }

    e.cfg.speaker_path = getenv_or_empty("TAMZU_PLATFORM_SPEAKER");
    e.faults = parse_faults(getenv_or_empty("TAMZU_PLATFORM_FAIL"));

    e.trace_time = std::string(getenv_or_empty("TAMZU_PLATFORM_TRACE_TIME")) == "1";
    std::string trace = getenv_or_empty("TAMZU_PLATFORM_TRACE");
    if (!trace.empty()) {
        // Appending keeps the lines written before a reload that names the same file.
        e.trace = std::fopen(trace.c_str(), "a");
        if (!e.trace)
            host_log("TAMZU_PLATFORM_TRACE: cannot open %s: %s", trace.c_str(), std::strerror(errno));
    }
    e.loaded = true;
}

// The lock passes to the caller through held, which must outlive every use of the returned
// reference.
environment &loaded_env(std::unique_lock<std::mutex> &held)
{
    environment &e = env();
    held = std::unique_lock<std::mutex>(e.lock);
    if (!e.loaded)
        load_locked(e);
    return e;
}

} // namespace

host_config config()
{
    std::unique_lock<std::mutex> held;
    // The copy is made before held unlocks, so a later reload cannot change it.
    return loaded_env(held).cfg;
}

void reload_config()
{
    environment &e = env();
    std::lock_guard<std::mutex> held(e.lock);
    load_locked(e);
}

// Text beyond 511 characters is cut off.
std::string strf(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

void host_log(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "[IMP] %s\n", buf);
}

int64_t monotonic_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so a 32-bit tv_sec cannot overflow.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool fault_requested(const char *name, int key)
{
    std::unique_lock<std::mutex> held;
    for (const fault_entry &f : loaded_env(held).faults)
        if (f.name == name && (f.any_key || f.key == key))
            return true;
    return false;
}

void trace_call(const char *name, const std::string &args, int result, bool injected)
{
    std::unique_lock<std::mutex> held;
    environment &e = loaded_env(held);
    if (!e.trace)
        return;
    // The line is written in pieces, and the lock keeps those of other threads out of it.
    std::fprintf(e.trace, "%s %s -> %d%s", name, args.c_str(), result, injected ? " (injected)" : "");
    if (e.trace_time)
        std::fprintf(e.trace, " @%lld", static_cast<long long>(monotonic_us()));
    std::fputc('\n', e.trace);
    // Flushed per line, so the trace survives a process that dies abruptly.
    std::fflush(e.trace);
}

} // namespace imp_host
