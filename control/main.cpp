// main of tamzu_main: command line, console greeting, signal handling,
// settings record, apprc, the services in their fixed order, then the main
// loop that runs deferred actions and soft timers every 200 ms.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "common/soft_timer.h"
#include "common/sysutil.h"
#include "control/dialogs.h"
#include "control/lan_discovery.h"
#include "control/settings.h"
#include "control/tamzu_main.h"
#include "control/usr_data.h"
#include "media/pcm_play.h"
#include "t31_audio_port/t31_audio.h"

#define MAIN_LOOP_PERIOD_US 200000
#define CONSOLE_CLEAR "\33[H\33[2J\33[3J"

// Descriptor 0 means "no connection" to the hand-off code, so 0, 1 and 2
// must never be handed out to a socket.
static void ensure_std_fds(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

static void usage(void)
{
    printf("Usage:\n");
    printf("  tamzu_main [-v] [-h]\n");
    printf("  -v : set log level to (0:error,1:warn,2:info,3:debug)\n");
    printf("  -h : print this help message\n");
}

static void run_deferred(std::atomic<deferred_action_fn>& slot)
{
    deferred_action_fn action = slot.exchange(nullptr);
    if (action)
        action();
}

int main(int argc, char** argv)
{
    ensure_std_fds();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    record_start_time();

    int opt;
    while ((opt = getopt(argc, argv, "v:h")) != -1) {
        switch (opt) {
        case 'v':
            log_level = atoi(optarg);
            if (log_level < 0 || log_level > 4)
                log_level = 0;
            break;
        case 'h':
            usage();
            fflush(stdout);
            _exit(0);
        default:
            break;
        }
    }

    fputs(CONSOLE_CLEAR, stdout);
    printf("loglevel [%s], building(%s %s), pid [%d]\n", log_level_name(log_level), __DATE__, __TIME__,
           (int)getpid());

    audio_record_mutex_init();
    if (tamzu_signals_init() != 0)
        TALK_LOG(LOG_RED, "signal setup failed");

    usr_data_reset();
    Global_usr_data.wifi_connected = 1;
    load_app_config();
    soft_timer_set_clock(get_time_ms);
    tamzu_msg_init();
    play_pcm_thread_create();
    get_ip_thread_create();
    dialogs_talk_setid();

    for (;;) {
        run_deferred(deferred_action_a);
        run_deferred(deferred_action_b);
        soft_timer_run();
        usleep(MAIN_LOOP_PERIOD_US);
    }
}
