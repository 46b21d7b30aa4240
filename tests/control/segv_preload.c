/* Preloaded into tamzu_main by a test: a thread that dereferences a null
 * pointer TAMZU_TEST_SEGV_MS milliseconds after start, so the daemon meets a
 * real fault in one of its threads. Like the daemon's own threads it keeps
 * the terminating signals blocked. */
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

static void* fault_thread(void* arg)
{
    long ms = (long)arg;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
    volatile int* volatile nowhere = NULL;
    *nowhere = 1;
    return NULL;
}

__attribute__((constructor)) static void start_fault_thread(void)
{
    const char* ms = getenv("TAMZU_TEST_SEGV_MS");
    if (!ms)
        return;
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGSEGV);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_t t;
    if (pthread_create(&t, NULL, fault_thread, (void*)atol(ms)) == 0)
        pthread_detach(t);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}
