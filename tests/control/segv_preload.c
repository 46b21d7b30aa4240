/* Preloaded into tamzu_main by a test: a thread that dereferences a null
 * pointer TAMZU_TEST_SEGV_MS milliseconds after start, or as soon as the file
 * TAMZU_TEST_SEGV_AFTER names exists, so the daemon meets a real fault in one
 * of its threads. Like the daemon's own threads it keeps the terminating
 * signals blocked. With TAMZU_TEST_OVERFLOW set, the main thread's first
 * usleep (its main loop) recurses until the stack overflows. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static volatile int overflow_limit = INT_MAX;

__attribute__((noinline)) static int overflow(int n)
{
    volatile char frame[1024];
    frame[n % 1024] = (char)n;
    if (n < overflow_limit)
        return overflow(n + 1) + frame[n % 1024];
    return 0;
}

int usleep(useconds_t us)
{
    if (getenv("TAMZU_TEST_OVERFLOW") && syscall(SYS_gettid) == getpid())
        return overflow(0);
    int (*real)(useconds_t) = (int (*)(useconds_t))dlsym(RTLD_NEXT, "usleep");
    return real ? real(us) : -1;
}

static void* fault_thread(void* arg)
{
    long ms = (long)arg;
    const char* trigger = getenv("TAMZU_TEST_SEGV_AFTER");
    if (trigger) {
        const struct timespec step = {0, 5 * 1000000L};
        while (access(trigger, F_OK) != 0)
            nanosleep(&step, NULL);
    } else {
        struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&ts, NULL);
    }
    volatile int* volatile nowhere = NULL;
    *nowhere = 1;
    return NULL;
}

__attribute__((constructor)) static void start_fault_thread(void)
{
    const char* ms = getenv("TAMZU_TEST_SEGV_MS");
    if (!ms && !getenv("TAMZU_TEST_SEGV_AFTER"))
        return;
    if (!ms)
        ms = "0";
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGSEGV);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_t t;
    if (pthread_create(&t, NULL, fault_thread, (void*)atol(ms)) == 0)
        pthread_detach(t);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}
