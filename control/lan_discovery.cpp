// LAN discovery and search. The listener thread get_ip_thread owns the socket
// on port 8400 and runs every handler itself, one datagram at a time; the
// answers leave through that same socket (lan_send.cpp). Every datagram is outside
// input: at most 1023 bytes of it are read and terminated before parsing, and
// a longer one is acted on by what parsed of its first 1023 bytes.
#include "control/lan_discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bus/tmsg.h"
#include "common/log.h"
#include "common/soft_timer.h"
#include "common/sysutil.h"
#include "control/lan_discovery_internal.h"
#include "control/lan_send.h"
#include "control/usr_data.h"
#include "media/handoff_util.h"

// Used by set_option alone; bind is tried once, and its failure is left to the restart timer of
// get_ip_thread.
#define LAN_SETUP_ATTEMPTS 4
#define LAN_SETUP_RETRY_S 1
#define LAN_URL_SIZE 128          // "sip:%s@%s:5060", at most 127 characters
#define LAN_PREFIX_SIZE 32        // "sip:%s@" of the pending id
#define LAN_ADDR_TEXT_SIZE 32
#define NO_ADDRESS_LINE "\33[31m?????????????????????????????\33[0m"

// Empty means that no discover is waiting for an ack. It is cleared by the first ack that matches
// it.
char discover_pending_id[LAN_PENDING_ID_SIZE];
// Row 0 holds the url and row n+1 holds slave n. Read it up to the first empty row, since rows
// behind that may still carry text from an earlier ack.
char discover_slaves[LAN_SLAVE_ROWS][LAN_SLAVE_ROW_SIZE];

static bool tmsg_ui_request(const char* url, const char* body, std::string* reply)
{
    tmsg m;
    m.request(url, body);
    reply->clear();
    if (!m.body())
        return false;
    reply->assign(m.body());
    return true;
}

static void sleep_ms(int ms)
{
    usleep((useconds_t)ms * 1000);
}

static const lan_discovery_ops default_ops = {
    autoselect_network, get_if_addr_mask, send_udp_packet, send_search_ack, tmsg_ui_request, sleep_ms,
};

// Read without a lock on the listener thread, so calls have to be replaced while no datagram is
// being handled.
lan_discovery_ops lan_ops = default_ops;

void lan_ops_reset(void)
{
    lan_ops = default_ops;
}

static void dotted(struct in_addr a, char* out, size_t size)
{
    if (!inet_ntop(AF_INET, &a, out, (socklen_t)size) && size > 0)
        out[0] = '\0';
}

// An interface's address and netmask; false when it has none.
static bool if_net(const char* ifname, struct in_addr* addr, struct in_addr* mask)
{
    struct sockaddr_in a = {}, m = {};
    if (lan_ops.if_addr_mask(ifname, &a, &m) != 1)
        return false;
    *addr = a.sin_addr;
    *mask = m.sin_addr;
    return true;
}

static bool same_subnet(struct in_addr x, struct in_addr addr, struct in_addr mask)
{
    return (x.s_addr & mask.s_addr) == (addr.s_addr & mask.s_addr);
}

// The /24 broadcast address of a sender, whatever the real netmask.
static struct in_addr broadcast_24(struct in_addr sender)
{
    struct in_addr b;
    b.s_addr = (sender.s_addr & htonl(0xFFFFFF00u)) | htonl(0x000000FFu);
    return b;
}

static void copy_text(char* out, size_t size, const char* text)
{
    snprintf(out, size, "%s", text ? text : "");
}

void save_discover_slaves(const char* url, xml_doc& msg)
{
    if (discover_pending_id[0] == '\0')
        return;
    // Ends the wait with the first ack. The answering unit sends its ack three times, and the two
    // repeats then fail the prefix test in process_discover.
    discover_pending_id[0] = '\0';
    copy_text(discover_slaves[0], LAN_SLAVE_ROW_SIZE, url);
    for (int n = 0; n < LAN_SLAVE_ROWS - 1; n++) {
        // The row is emptied before the lookup so that a missing slave ends the list. With slave0
        // and slave1 present, rows 0 to 2 are filled, row 3 is empty and rows 4 to 10 stay as they
        // were.
        discover_slaves[n + 1][0] = '\0';
        char path[32];
        snprintf(path, sizeof(path), "/event/slave%d", n);
        const char* text = xml_doc_get_text(msg, path);
        if (!text)
            break;
        copy_text(discover_slaves[n + 1], LAN_SLAVE_ROW_SIZE, text);
    }
}

static void answer_discover(const char* local_ip, struct in_addr sender)
{
    char room[USR_ROOM_ID_SIZE];
    Global_usr_data.room_id.get(room, sizeof(room));
    xml_doc ack;
    char url[LAN_URL_SIZE];
    snprintf(url, sizeof(url), "sip:%s@%s:5060", room, local_ip);
    xml_doc_set_text(ack, "event/active", "discover");
    xml_doc_set_text(ack, "event/type", "ack");
    xml_doc_set_text(ack, "event/url", url);
    const char* text = xml_doc_to_string(ack);
    char to[INET_ADDRSTRLEN];
    dotted(sender, to, sizeof(to));
    printf("discover response is \n%s\n to %s\n", text, to);
    // UDP reports no loss, so the same ack goes out three times. The pauses hold the listener
    // thread for about 300 ms, and datagrams arriving meanwhile wait in the socket.
    for (int i = 0; i < LAN_ANSWER_REPEAT; i++) {
        // Goes to the service port whatever port the request came from; the last 0 refuses
        // broadcast destinations.
        lan_ops.send_udp(sender, LAN_SERVICE_PORT, text, 0);
        lan_ops.pause_ms(LAN_ANSWER_PAUSE_MS);
    }
}

static void ask_sip_query(const char* url)
{
    xml_doc query;
    xml_doc_set_text(query, "/params/url", url);
    const char* body = xml_doc_to_string(query);
    std::string reply;
    lan_ops.ui_request("/ui/sip/query", body, &reply);
    log_body("process_discover", body);
}

void process_discover(xml_doc& msg, const char* local_ip, struct in_addr sender)
{
    const char* url = xml_doc_get_text(msg, "/event/url");
    const char* type = xml_doc_get_text(msg, "/event/type");
    if (!type)
        return;
    if (strcmp(type, "req") == 0) {
        printf("收到 discover req\n");
        const char* id = xml_doc_get_text(msg, "/event/id");
        char room[USR_ROOM_ID_SIZE];
        Global_usr_data.room_id.get(room, sizeof(room));
        if (!id || strcmp(id, room) != 0)
            return;
        printf("id match successfully\n");
        answer_discover(local_ip, sender);
    } else if (strcmp(type, "ack") == 0) {
        printf("收到 discover ack\n");
        printf("url:%s\n", url ? url : "(null)");
        char prefix[LAN_PREFIX_SIZE];
        // The @ closes the id, so a longer id with the same beginning does not match. A pending id
        // has at most 19 characters, which makes 24 with sip: and @ and fits the buffer. With
        // nothing pending the prefix is sip:@, which a url with an id does not match.
        snprintf(prefix, sizeof(prefix), "sip:%s@", discover_pending_id);
        if (url && strncmp(url, prefix, strlen(prefix)) == 0) {
            save_discover_slaves(url, msg);
            TALK_LOG(LOG_RED, "请求/ui/sip/query");
            ask_sip_query(url);
            // Reached by a matching ack only; an ack for another id leaves the timer running.
            soft_timer_remove(&Global_usr_data.discover_timer);
        }
    }
}

// The interface a search answer leaves on and the address it reports: wlan0
// for a sender in wlan0's subnet, else eth0 (eth0's subnet is not tested).
static uint8_t search_reply_net(struct in_addr sender, char* addr_text, size_t size)
{
    struct in_addr addr, mask;
    if (if_net("wlan0", &addr, &mask) && same_subnet(sender, addr, mask)) {
        dotted(addr, addr_text, size);
        return 1;
    }
    if (if_net("eth0", &addr, &mask))
        dotted(addr, addr_text, size);
    else
        copy_text(addr_text, size, "0.0.0.0");
    return 0;
}

static void build_search_ack(xml_doc& ack, const char* ip, const std::string& model)
{
    char room[USR_ROOM_ID_SIZE], mac[USR_MAC_SIZE], version[USR_FIRMWARE_VERSION_SIZE];
    Global_usr_data.room_id.get(room, sizeof(room));
    Global_usr_data.mac.get(mac, sizeof(mac));
    Global_usr_data.firmware_version.get(version, sizeof(version));
    xml_doc_set_text(ack, "event/active", "search");
    xml_doc_set_text(ack, "event/type", "ack");
    xml_doc_set_text(ack, "event/id", room);
    xml_doc_set_text(ack, "event/ip", ip);
    xml_doc_set_text(ack, "event/version", version);
    xml_doc_set_text(ack, "event/mac", mac);
    xml_doc_set_int(ack, "event/relay_num", 1);
    xml_doc_set_text(ack, "event/model", model.c_str());
}

void process_search(xml_doc& msg, struct in_addr sender, int sender_port)
{
    char ip[LAN_ADDR_TEXT_SIZE];
    uint8_t net = search_reply_net(sender, ip, sizeof(ip));
    const char* type = xml_doc_get_text(msg, "/event/type");
    // Units broadcast their acks to the service port, so other units receive them here. They are
    // printed and dropped; answering them would make units answer each other without end.
    if (type && strcmp(type, "ack") == 0) {
        printf("收到 search ack\n");
        return;
    }
    if (!type || strcmp(type, "req") != 0)
        return;
    printf("收到 search req\n");
    std::string reply;
    lan_ops.ui_request("/ui/talk/model", nullptr, &reply);
    // With no body from the user interface the reply is empty, and the ack goes out with an empty
    // model instead of being held back.
    xml_doc answer(reply.c_str());
    std::string model = xml_doc_get_string(answer, "/params/model", "");

    xml_doc ack;
    build_search_ack(ack, ip, model);
    const char* text = xml_doc_to_string(ack);
    struct in_addr broadcast = broadcast_24(sender);
    struct in_addr everyone;
    everyone.s_addr = htonl(INADDR_BROADCAST);
    char from[INET_ADDRSTRLEN], bcast[INET_ADDRSTRLEN];
    dotted(sender, from, sizeof(from));
    dotted(broadcast, bcast, sizeof(bcast));
    printf("search response is \n%s\nto %s: destip=%s,broadcast=%s and %s\n", text, lan_net_name(net), from, bcast,
           "255.255.255.255");
    for (int pass = 0; pass < LAN_ANSWER_REPEAT; pass++) {
        lan_ops.send_ack(sender, text, net, sender_port);
        lan_ops.pause_ms(LAN_ANSWER_PAUSE_MS);
        lan_ops.send_ack(broadcast, text, net, LAN_SERVICE_PORT);
        lan_ops.pause_ms(LAN_ANSWER_PAUSE_MS);
        lan_ops.send_ack(everyone, text, net, LAN_SERVICE_PORT);
        lan_ops.pause_ms(LAN_ANSWER_PAUSE_MS);
    }
}

// The interface a broadcast_data answer leaves on: eth0 for a sender in
// eth0's subnet, else wlan0 (wlan0's subnet is not tested).
static uint8_t broadcast_reply_net(struct in_addr sender)
{
    struct in_addr addr, mask;
    // The preference is the reverse of search_reply_net: with both interfaces in the sender's
    // subnet this answer leaves on eth0, a search answer on wlan0.
    return if_net("eth0", &addr, &mask) && same_subnet(sender, addr, mask) ? 0 : 1;
}

void process_broadcast(xml_doc& msg, struct in_addr sender)
{
    TALK_LOG(LOG_RED, "请求/ui/broadcast/data");
    // The message is passed on whole, before its mac and type are looked at, so the user interface
    // also gets broadcasts meant for other units.
    const char* text = xml_doc_to_string(msg);
    log_body("process_broadcast", text);
    std::string reply;
    bool has_reply = lan_ops.ui_request("/ui/broadcast/data", text, &reply);
    log_body("process_broadcast", has_reply ? reply.c_str() : nullptr);

    const char* mac = xml_doc_get_text(msg, "/event/mac");
    const char* type = xml_doc_get_text(msg, "/event/type");
    char own_mac[USR_MAC_SIZE];
    Global_usr_data.mac.get(own_mac, sizeof(own_mac));
    // An answer goes out only for a req that names this unit's mac and for which the user
    // interface returned a body.
    if (!has_reply || !mac || strcmp(mac, own_mac) != 0 || !type || strcmp(type, "req") != 0)
        return;
    // Sent once, without the repeats of the other answers, to the sender's /24 on the service port
    // rather than to the sender's own port.
    lan_ops.send_ack(broadcast_24(sender), reply.c_str(), broadcast_reply_net(sender), LAN_SERVICE_PORT);
}

// A datagram from one of this unit's own addresses came back through the
// broadcast or the group.
static bool from_self(struct in_addr sender)
{
    struct in_addr addr, mask;
    if (if_net("eth0", &addr, &mask) && addr.s_addr == sender.s_addr)
        return true;
    return if_net("wlan0", &addr, &mask) && addr.s_addr == sender.s_addr;
}

static void dispatch(xml_doc& msg, struct in_addr local, const struct sockaddr_in& sender)
{
    // A cut or broken text is read as far as it parsed: a message whose fields
    // lie before the damage is handled like a whole one.
    std::string active = xml_doc_get_string(msg, "/event/active", "N/A");
    if (active == "discover") {
        char local_ip[INET_ADDRSTRLEN];
        dotted(local, local_ip, sizeof(local_ip));
        xml_doc copy(msg);
        process_discover(copy, local_ip, sender.sin_addr);
    } else if (active == "search") {
        if (Global_usr_data.is_tamzu_device == 0) {
            printf("非TAmzu设备不支持设备搜索\n");
            return;
        }
        xml_doc copy(msg);
        process_search(copy, sender.sin_addr, ntohs(sender.sin_port));
    } else if (active == "broadcast_data") {
        xml_doc copy(msg);
        process_broadcast(copy, sender.sin_addr);
    } else {
        printf("unprocessed active is %s\n", active.c_str());
    }
}

void lan_handle_datagram(const char* data, size_t size, const struct sockaddr_in& sender)
{
    char text[LAN_DATAGRAM_MAX + 1];
    size_t n = size < LAN_DATAGRAM_MAX ? size : LAN_DATAGRAM_MAX;
    if (n > 0)
        memcpy(text, data, n);
    text[n] = '\0';

    struct sockaddr_in local = {};
    // Looked up for each datagram, so a discover answer carries the address in use now, not the
    // one from start-up. Without an address the datagram is dropped.
    if (lan_ops.select_network(&local) < 0) {
        printf(NO_ADDRESS_LINE "\n");
        return;
    }
    char from[INET_ADDRSTRLEN];
    dotted(sender.sin_addr, from, sizeof(from));
    // The time prefix with its text, and "收到消息:" with the body dump after
    // it, are each written under one hold of stdout, so that no other
    // thread's output lands inside a line.
    flockfile(stdout);
    log_timestamp();
    printf("recvfrom address: %s:%d\n", from, ntohs(sender.sin_port));
    funlockfile(stdout);
    if (from_self(sender.sin_addr))
        return;
    flockfile(stdout);
    printf("收到消息:");
    log_body("get_ip_thread", text);
    funlockfile(stdout);
    xml_doc msg(text);
    dispatch(msg, local.sin_addr, sender);
}

// Up to four tries of one socket option, a second apart.
static bool set_option(int fd, int level, int name, const void* value, socklen_t size, const char* failed)
{
    for (int attempt = 1; attempt <= LAN_SETUP_ATTEMPTS; attempt++) {
        if (setsockopt(fd, level, name, value, size) == 0)
            return true;
        perror(failed);
        // No wait follows the last attempt, so an option that keeps failing costs three seconds.
        if (attempt < LAN_SETUP_ATTEMPTS)
            sleep(LAN_SETUP_RETRY_S);
    }
    return false;
}

static int open_listener(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket create failed");
        return -1;
    }
    int on = 1;
    if (!set_option(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on), "setsockopt failed")) {
        close(fd);
        return -1;
    }
    if (!lan_bind_any(fd, LAN_SERVICE_PORT)) {
        perror("get_ip_thread bind failed");
        close(fd);
        return -1;
    }
    struct ip_mreq group = {};
    inet_pton(AF_INET, LAN_GROUP, &group.imr_multiaddr);
    group.imr_interface.s_addr = htonl(INADDR_ANY);
    if (!set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group), "setsockopt IP_ADD_MEMBERSHIP failed")) {
        close(fd);
        return -1;
    }
    return fd;
}

static void receive_loop(int fd)
{
    char buf[LAN_DATAGRAM_MAX + 1];
    for (;;) {
        struct sockaddr_in sender = {};
        socklen_t sender_len = sizeof(sender);
        // The kernel drops what exceeds 1023 bytes of a datagram; it does not show up in the next
        // read. An empty datagram gives 0 and is handled, not taken as an end.
        ssize_t n = recvfrom(fd, buf, LAN_DATAGRAM_MAX, 0, (struct sockaddr*)&sender, &sender_len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        lan_handle_datagram(buf, (size_t)n, sender);
    }
}

static void restart_listener(soft_timer*, void*)
{
    get_ip_thread_create();
}

void* get_ip_thread(void*)
{
    media_thread_begin("get_ip_thread");
    int fd = open_listener();
    if (fd >= 0) {
        // From here the senders use this socket too, and closing it is left to
        // lan_listener_detach, which waits for a running send.
        lan_listener_attach(fd);
        receive_loop(fd);
        // Printed before the detach, whose close could change errno.
        perror("recvfrom failed");
        lan_listener_detach();
    }
    // Both a failed setup and a failed receive end here: this thread finishes and the timer starts
    // a new one, which opens a fresh socket.
    soft_timer_add(&Global_usr_data.discovery_restart_timer, LAN_RESTART_DELAY_MS, restart_listener, nullptr);
    return nullptr;
}

void get_ip_thread_create(void)
{
    if (media_thread_start(get_ip_thread, nullptr) != 0)
        TALK_LOG(LOG_RED, "pthread_create get_ip_thread err!\n");
}
