// Start-up helpers, signal handling, termination sequence and apprc of
// tamzu_main. The termination sequence never runs inside an asynchronous
// signal handler: a dedicated thread waits for the terminating signals.
#include "control/tamzu_main.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "common/number_text.h"
#include "common/signal_stack.h"
#include "common/sysutil.h"
#include "control/speaker_commands.h"
#include "control/usr_data.h"
#include "media/handoff_util.h"
#include "media/persondet.h"
#include "media/qrcode.h"
#include "t31_audio_port/t31_audio.h"

#define APP_CONFIG_FILE_PATH "/tamzu/data/apprc"
#define FACTORY_APP_CONFIG_FILE_PATH "/tamzu/config/apprc"
#define START_TEXT_SIZE 32
#define SEGV_FINISH_WAIT_S 5  // a crashed thread waits this long for the sequence

std::atomic<deferred_action_fn> deferred_action_a{nullptr};
std::atomic<deferred_action_fn> deferred_action_b{nullptr};
config_section* app_config = nullptr;

static std::atomic<bool> finish_guard{false};
static pthread_t signal_thread;
static std::atomic<bool> signal_thread_up{false};

// The monotonic clock, not the wall clock: the first time sync after boot
// sets the wall clock back, which would hold every pending timer that long.
uint64_t get_time_ms(void)
{
    return (uint64_t)media_mono_ms();
}

void tamzu_main_finish(int sig)
{
    if (finish_guard.exchange(true))
        return;
    TALK_VALUE(LOG_RED, "error: tamzu_main Terminating...", sig);
    char start_text[START_TEXT_SIZE];
    char run_text[START_TEXT_SIZE];
    format_start_time(start_text, run_text, START_TEXT_SIZE);
    printf("error: tamzu_main_finish process [%s], pid [%d], start_time: %s, runtime: %s\n", "tamzu_main",
           (int)getpid(), start_text, run_text);
    qr_thread_stop();
    persondet_thread_stop();
    audio_play_deinit();
    audio_record_deinit();
    TALK_LOG(LOG_RED, "error: tamzu_main Terminated");
    // app_config is left to the process's end: the main thread may still be
    // building or reading it, and freeing it here raced with that.
    // Other threads still run: end without static destructors.
    fflush(stdout);
    fflush(stderr);
    _exit(sig);
}

void tamzu_raise(int sig)
{
    tamzu_main_finish(sig);
    // Another thread runs the sequence and ends the process.
    for (;;)
        pause();
}

static void* tamzu_signal_thread(void* arg)
{
    const sigset_t* set = (const sigset_t*)arg;
    for (;;) {
        siginfo_t si;
        int sig = sigwaitinfo(set, &si);
        if (sig < 0)
            continue;
        if (sig == SIGALRM) {
            prompt_cutoff_on_signal(sig);
            continue;
        }
        // A crashed thread hands its SIGSEGV over as a queued SIGTERM from ourselves.
        if (sig == SIGTERM && si.si_code == SI_QUEUE && si.si_pid == getpid() &&
            si.si_value.sival_int == SIGSEGV)
            sig = SIGSEGV;
        tamzu_main_finish(sig);
    }
    return nullptr;
}

static void tamzu_segv_handler(int sig, siginfo_t* info, void* context)
{
    (void)sig;
    (void)context;
    // A SIGSEGV sent by kill() interrupted no faulting instruction, and the
    // kernel may hand it to any thread, the signal thread included.
    bool sent = info && info->si_code <= 0;
    if (sent && finish_guard.load())
        return; // the sequence is already under way
    if (finish_guard.load() || !signal_thread_up.load() ||
        (!sent && pthread_equal(pthread_self(), signal_thread)))
        _exit(SIGSEGV);
    union sigval value;
    value.sival_int = SIGSEGV;
    if (sigqueue(getpid(), SIGTERM, value) != 0)
        _exit(SIGSEGV);
    // Sent: this thread goes on (and releases whatever locks it holds, or
    // goes back to its wait if it is the signal thread) while the signal
    // thread ends the process.
    if (sent)
        return;
    // A real fault: never return into the faulting code; end anyway if the
    // sequence stalls on a lock this thread holds.
    struct timespec left = {SEGV_FINISH_WAIT_S, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    _exit(SIGSEGV);
}

int tamzu_signals_init(void)
{
    static sigset_t waited;
    signal(SIGPIPE, SIG_IGN);
    sigemptyset(&waited);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGTSTP);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGALRM);
    if (pthread_sigmask(SIG_BLOCK, &waited, nullptr) != 0)
        return -1;

    // On its own stack, so that a stack overflow still ends through the
    // termination sequence; threads started later install their own.
    if (signal_stack_install() != 0)
        TALK_LOG(LOG_RED, "no alternate signal stack");
    struct sigaction sa = {};
    sa.sa_sigaction = tamzu_segv_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigaction(SIGSEGV, &sa, nullptr);

    if (pthread_create(&signal_thread, nullptr, tamzu_signal_thread, &waited) != 0) {
        TALK_LOG(LOG_RED, "create signal thread failed");
        return -1;
    }
    pthread_detach(signal_thread);
    signal_thread_up = true;
    return 0;
}

// "is_tamzu_device" is a decimal floating number truncated toward zero;
// values outside the int range saturate instead of overflowing.
static int truncate_to_int(const char* text)
{
    double v = atof(text);
    if (std::isnan(v))
        return 0;
    if (v >= (double)INT_MAX)
        return INT_MAX;
    if (v <= (double)INT_MIN)
        return INT_MIN;
    return (int)v;
}

void load_app_config(void)
{
    Global_usr_data.is_tamzu_device = 1;
    app_config = misc_config(APP_CONFIG_FILE_PATH, FACTORY_APP_CONFIG_FILE_PATH);
    if (!app_config) {
        printf("load_app_config: No app config file found!\n");
        return;
    }
    printf("load_app_config: APP_CONFIG_FILE_PATH: %s, FACTORY_APP_CONFIG_FILE_PATH: %s\n", APP_CONFIG_FILE_PATH,
           FACTORY_APP_CONFIG_FILE_PATH);
    const char* level = config_lookup(app_config, "talk", "loglevel");
    if (level) {
        log_level = text_to_int(level);
        printf("loglevel: [%s]\n", log_level_name(log_level));
    }
    const char* device = config_lookup(app_config, "misc", "is_tamzu_device");
    if (device) {
        Global_usr_data.is_tamzu_device = truncate_to_int(device);
        printf("load_app_config: is_tamzu_device : [%d]\n", (int)Global_usr_data.is_tamzu_device);
    }
}
