// Debug console: input_thread reads one byte at a time from standard input
// and ends at the end of input. Keys: a volumes, b motion settings, d bytes
// queued for the speaker, f/g echo canceller off/on, h network, x clear.
#include "media/debug_console.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/sysutil.h"
#include "control/usr_data.h"
#include "media/handoff_util.h"
#include "media/pcm_play.h"
#include "platform/imp.h"
#include "t31_audio_port/t31_audio.h"

#define CONSOLE_RULE_WIDTH 75
#define CONSOLE_SEPARATOR_WIDTH 81
#define NET_ADDR_TEXT 32
#define NET_DNS_TEXT 64

// The console's lines carry the name of its thread function, whichever
// helper prints them.
#define CONSOLE_NAME "input_thread"
#define CONSOLE_LOG(color, text) log_talk((color), CONSOLE_NAME, __LINE__, (text))
#define CONSOLE_VALUE(color, text, value) log_talk_value((color), CONSOLE_NAME, __LINE__, (text), (int)(value))

static std::string repeat(const char* s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

static void show_volumes(void)
{
    printf("%s\n", repeat("=", CONSOLE_RULE_WIDTH).c_str());
    std::string head = repeat("↓", 3) + repeat("-", 32) + "Show info" + repeat("-", 33) + repeat("↓", 3) + " ";
    CONSOLE_LOG(LOG_CYAN, head.c_str());
    CONSOLE_VALUE(LOG_YELLOW, "volume_talk", Global_usr_data.volume_talk);
    CONSOLE_VALUE(LOG_YELLOW, "volume_music", Global_usr_data.volume_music);
    CONSOLE_VALUE(LOG_YELLOW, "call_device_type", Global_usr_data.call_device_type);
    std::string foot = repeat("↑", 3) + repeat("-", 84) + repeat("↑", 3);
    CONSOLE_LOG(LOG_CYAN, foot.c_str());
}

static void show_motion(void)
{
    const usr_data_t& u = Global_usr_data;
    printf("motion_enable=%d,sx=%d,sy=%d,ex=%d,ey=%d,sensitivity=%d,timeout=%d\n", u.motion_enable.load(),
           u.sx.load(), u.sy.load(), u.ex.load(), u.ey.load(), u.sensitivity.load(), u.timeout.load());
}

static void show_network(void)
{
    for (const char* ifname : {"eth0", "wlan0"}) {
        char addr[NET_ADDR_TEXT], mask[NET_ADDR_TEXT], gateway[NET_ADDR_TEXT], dns[NET_DNS_TEXT];
        memset(addr, 0, sizeof(addr));
        memset(mask, 0, sizeof(mask));
        memset(gateway, 0, sizeof(gateway));
        memset(dns, 0, sizeof(dns));
        get_net_info(ifname, addr, mask, gateway, dns);
        printf("%s,%s,%s,%s\n", addr, mask, gateway, dns);
    }
}

static void console_key(char key)
{
    switch (key) {
    case 'a':
        show_volumes();
        break;
    case 'b':
        show_motion();
        break;
    case 'd':
        CONSOLE_VALUE(LOG_YELLOW, "cnt", pcm_data_fifo.byte_fifo_used());
        break;
    case 'f':
        AUDIO_CALL(IMP_AI_DisableAec(AIDevID, AI_Chn));
        break;
    case 'g':
        AUDIO_CALL(IMP_AI_EnableAec(AIDevID, AI_Chn, 0, 0));
        break;
    case 'h':
        show_network();
        break;
    case 'x':
        if (system("clear") != 0) {
            // no terminal: nothing to clear
        }
        CONSOLE_LOG(LOG_RED, (" " + repeat("=", CONSOLE_SEPARATOR_WIDTH) + " ").c_str());
        break;
    default:
        break;
    }
}

static void* input_thread(void*)
{
    media_thread_begin(CONSOLE_NAME);
    for (;;) {
        // The prompt's time prefix and text are written under one hold of
        // stdout, so that no other thread's output lands between them.
        flockfile(stdout);
        log_timestamp();
        printf("\33[1;32m[Talk]\33[0m>\n");
        fflush(stdout);
        funlockfile(stdout);
        char key;
        ssize_t n;
        do
            n = read(STDIN_FILENO, &key, 1);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            break;
        console_key(key);
    }
    return nullptr;
}

int myinput_thread_create(void)
{
    if (media_thread_start(input_thread, nullptr) != 0) {
        TALK_LOG(LOG_RED, "pthread_create myinput_thread_create err!\n");
        return -1;
    }
    return 0;
}
