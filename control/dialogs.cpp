// The "/dialogs" command endpoint: the command table, joining the bus, the
// start-up announcements, and the handlers that are not about the speaker.
// Every handler runs on the bus receive
// thread, replies 200 first and then does its work, since requesters give up
// after 400 ms.
#include "control/dialogs.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/tmsg.h"
#include "common/log.h"
#include "common/number_text.h"
#include "common/regular_file.h"
#include "common/sysutil.h"
#include "common/xml_doc.h"
#include "control/lan_send.h"
#include "control/settings.h"
#include "control/speaker_commands.h"
#include "control/tamzu_main.h"
#include "control/usr_data.h"
#include "media/persondet.h"
#include "media/snapshot.h"

#define LIMIT_FILE_PATH "/tamzu/etc/limit"
#define LIMIT_TEXT_MAX 63
#define LIMIT_TEXT_SCAN "%63s"  // LIMIT_TEXT_MAX characters
#define RUN_DOT_EVERY 11
#define VERSION_TEXT_SIZE 20  // "1.0.0 yyyymmdd", cut to 19 characters

struct dialogs_command {
    const char* url;
    tmsg_handler_fn handler;
};

// Registered in this order. The rows in comments take their places when the
// snapshot, speaker and person-detection code is built in; until then the
// bus answers those URLs 400 like any URL without a handler.
static const dialogs_command dialogs_commands[] = {
    {"/dialogs/run", talk_run},
    {"/dialogs/vi/snapshot", talk_vi_snapshot},
    {"/dialogs/setid", talk_setid},
    {"/dialogs/version", talk_version},
    {"/dialogs/center/to", talk_center_to},
    {"/dialogs/prompt", talk_prompt},
    {"/dialogs/player/start", talk_player_start},
    {"/dialogs/player/stop", talk_player_stop},
    {"/dialogs/move/start", talk_move_start},
    {"/dialogs/move/stop", talk_move_stop},
    {"/dialogs/broadcast/data", talk_broadcast_data},
    {"/dialogs/status_report", talk_status_report},
    {"/dialogs/sound/test", talk_sound_test},
};
static const int dialogs_command_count = (int)(sizeof(dialogs_commands) / sizeof(dialogs_commands[0]));

static int8_t run_count = 0;  // touched only by the bus receive thread

#define DIALOGS_ENTRY(body)           \
    do {                              \
        TALK_LOG(LOG_RED, "This");    \
        log_body(__func__, (body));   \
    } while (0)

// The limit file holds one integer, read as "%d" reads it: white space and
// blank lines before it are skipped (only the first line was read once, so
// a leading blank line gave 0). Missing or no number prints 0.
static int read_limit(void)
{
    FILE* f = regular_file_fopen(LIMIT_FILE_PATH, CONFIG_FILE_MAX);
    if (!f)
        return 0;
    char text[LIMIT_TEXT_MAX + 1];
    int limit = fscanf(f, LIMIT_TEXT_SCAN, text) == 1 ? text_to_int(text) : 0;
    fclose(f);
    return limit;
}

void tamzu_msg_init(void)
{
    fprintf(stderr, "limit: %d\n", read_limit());
    if (tmsg_init("/dialogs") != 0) {
        perror("tmsg_init");
        fflush(stdout);
        fflush(stderr);
        _exit(255);
    }
    TALK_VALUE(LOG_YELLOW, "dialogs_tmsg_setup count", dialogs_command_count);
    for (const auto& c : dialogs_commands)
        tmsg_register(c.url, c.handler);

    tmsg m;
    TALK_LOG(LOG_RED, "请求/ui/talk/stop");
    m.request("/ui/talk/stop", nullptr);

    xml_doc d;
    xml_doc_set_text(d, "/params/started_app", "dialogs");
    TALK_LOG(LOG_RED, "请求/ui/status_report");
    m.request("/ui/status_report", xml_doc_to_string(d));
}

void talk_run(const char*)
{
    tmsg_reply(200, nullptr);
    if (++run_count >= RUN_DOT_EVERY) {
        printf(".\n");
        run_count = 0;
    }
}

void talk_vi_snapshot(const char* body)
{
    DIALOGS_ENTRY(body);
    tmsg_reply(200, nullptr);
    snapshot_thread_create();
}

void talk_move_start(const char*)
{
    TALK_LOG(LOG_RED, "This");
    tmsg_reply(200, nullptr);
    persondet_thread_create();
}

void talk_move_stop(const char*)
{
    TALK_LOG(LOG_RED, "This");
    tmsg_reply(200, nullptr);
    persondet_thread_stop();
}

void talk_setid(const char* body)
{
    DIALOGS_ENTRY(body);
    deferred_action_b.store(dialogs_talk_setid);
    tmsg_reply(200, nullptr);
}

const char* build_date_from(const char* date, char* out, size_t size)
{
    static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    char month[16] = "";
    int day = 0, year = 0;
    if (!date || sscanf(date, "%15s %d %d", month, &day, &year) != 3)
        return "err";
    for (int i = 0; i < 12; i++) {
        if (strcasecmp(month, months[i]) == 0) {
            snprintf(out, size, "%04d%02d%02d", year, i + 1, day);
            return out;
        }
    }
    return "err";
}

const char* build_date_text(void)
{
    static char text[BUILD_DATE_TEXT_SIZE];
    return build_date_from(__DATE__, text, sizeof(text));
}

void talk_version(const char* body)
{
    DIALOGS_ENTRY(body);
    char version[VERSION_TEXT_SIZE];
    snprintf(version, sizeof(version), "%s %s", DIALOGS_VERSION, build_date_text());
    xml_doc d;
    xml_doc_set_text(d, "/params/version", version);
    const char* text = xml_doc_to_string(d);
    log_body(__func__, text);
    tmsg_reply(200, text);
}

void talk_center_to(const char* body)
{
    DIALOGS_ENTRY(body);
    tmsg_reply(200, nullptr);
}

void talk_broadcast_data(const char* body)
{
    DIALOGS_ENTRY(body);
    tmsg_reply(200, nullptr);

    xml_doc d(body);
    xml_doc_set_text(d, "/event/active", "broadcast_data");
    xml_doc_set_text(d, "/event/type", "req");
    struct sockaddr_in addr = {};
    int net = get_talk_network_addr(&addr, 0);
    if (net == -1) {
        TALK_LOG(LOG_RED, "get talk network failed!");
        return;
    }
    TALK_VALUE(LOG_YELLOW, "get network", net);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof(dotted));
    TALK_LOG(LOG_CYAN, dotted);

    // The /24 broadcast address, whatever the interface's real netmask.
    struct in_addr broadcast;
    broadcast.s_addr = (addr.sin_addr.s_addr & htonl(0xFFFFFF00u)) | htonl(0x000000FFu);
    const char* text = xml_doc_to_string(d);
    log_body(__func__, text);
    send_udp_packet(broadcast, LAN_SERVICE_PORT, text, 1);
}

void talk_status_report(const char* body)
{
    DIALOGS_ENTRY(body);
    tmsg_reply(200, nullptr);
    xml_doc d(body);
    // Low 8 bits as a signed value: 255 is -1 and changes nothing.
    int8_t v = (int8_t)(uint8_t)xml_doc_get_int(d, "/params/wifi_connected", -1);
    if (v == -1)
        return;
    Global_usr_data.wifi_connected = v == 0 ? 0 : 1;
}

void _set_RegisterState(uint8_t state)
{
    xml_doc d;
    tmsg m;
    xml_doc_set_int(d, "/params/register", state);
    const char* text = xml_doc_to_string(d);
    int code = m.request("/ui/sip/register", text);
    log_body(__func__, text);
    if (code != 200) {
        xml_doc_set_int(d, "/params/index", 1);
        text = xml_doc_to_string(d);
        m.request("/ui/sip/oversea/register", text);
        log_body(__func__, text);
    }
}
