#include "support/slowdown.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#if __has_feature(thread_sanitizer) && !defined(__SANITIZE_THREAD__)
#define __SANITIZE_THREAD__ 1
#endif
#endif

// Measured against the plain build on the same cores: the product's own
// work (XML parsing, the bus under a flood of datagrams, the stand-in's
// encoder) costs 1.3 to 2 times as much CPU with AddressSanitizer, 2.3 to 4
// times with ThreadSanitizer and 2.7 to 5 times under qemu-user; the factors
// round those up, as a slower build also waits longer for its turn on
// loaded cores.
double build_slowdown_factor()
{
#if defined(TAMZU_TEST_EMULATED)
    // The cross build's tests run under qemu-user.
    return 5;
#elif defined(__SANITIZE_THREAD__)
    return 5;
#elif defined(__SANITIZE_ADDRESS__)
    return 3;
#else
    return 1;
#endif
}

namespace {

double environment_factor()
{
    const char* s = getenv("TAMZU_TEST_SLOWDOWN");
    if (!s || !*s)
        return 1;
    char* end = nullptr;
    double f = strtod(s, &end);
    if (*end != '\0' || !std::isfinite(f) || f <= 0) {
        fprintf(stderr, "TAMZU_TEST_SLOWDOWN=%s is no positive number: ignored\n", s);
        return 1;
    }
    return f;
}

}  // namespace

double test_slowdown_factor()
{
    static const double factor = build_slowdown_factor() * environment_factor();
    return factor;
}

int slowed_ms(int base_ms)
{
    return (int)std::ceil(base_ms * test_slowdown_factor());
}

int soft_timer_deadline_ms(int delay_ms)
{
    const int main_loop_pass_ms = 200, late_base_ms = 150;
    return delay_ms + main_loop_pass_ms + slowed_ms(late_base_ms);
}
