// Start and run time, interface queries, route and name-server readers, the
// eth0/wlan0 choice and small system helpers; see sysutil.h.
#include "sysutil.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/sysutil_internal.h"
#include "control/usr_data.h"

// Answers questions about run time and the IPv4 network setup, and picks between eth0 and wlan0.
// The interface queries open a short-lived socket, fill an ifreq by name and go through ioctl,
// while routes, name servers and the eth0 carrier are read from text files. The two choosing
// functions build on get_if_addr and combine its answers with flags in Global_usr_data. Return
// conventions differ between the functions: some give 0 for success and -1 for failure, others 1
// and 0, and the choosers give an interface index, so check each one before testing its result.
#define SYS_LINE_SIZE 256      // one read of a table line: at most 255 characters
#define TIME_TEXT_SIZE 32
#define MKDIR_PATH_MAX 1023    // longest path mkdir_parents takes
#define MKDIR_MODE 0777

static const char route_path[] = "/proc/net/route";
static const char resolv_path[] = "/etc/resolv.conf";
static const char eth0_carrier_path[] = "/sys/class/net/eth0/carrier";

// The wall time is kept for display and the monotonic time for measuring. Until set_start_time or
// record_start_time has run both are 0, and the run time then counts from the zero point of the
// monotonic clock.
static time_t start_wall;
static time_t start_mono;

static time_t mono_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

void record_start_time(void)
{
    set_start_time(time(nullptr), mono_seconds());
}

void set_start_time(time_t wall_start, time_t mono_start)
{
    start_wall = wall_start;
    start_mono = mono_start;
}

void format_start_time(char* start_text, char* run_text, int size)
{
    // Taking the difference on the monotonic clock keeps the run time right when the wall clock is
    // set after the start.
    long long run = (long long)(mono_seconds() - start_mono);
    // Hours are not folded into days: 93784 seconds give 26 hours, 3 minutes and 4 seconds,
    // printed as 26:03:04.
    int hours = (int)(run / 3600);
    int minutes = (int)((run % 3600) / 60);
    int seconds = (int)(run % 60);
    if (start_text && size > 0) {
        char text[TIME_TEXT_SIZE] = "";
        struct tm tm_local;
        time_t wall = start_wall;
        if (localtime_r(&wall, &tm_local))
            strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm_local);
        snprintf(start_text, (size_t)size, "%s", text);
    }
    if (run_text && size > 0)
        snprintf(run_text, (size_t)size, "%02d:%02d:%02d", hours, minutes, seconds);
}

// Socket of one query, closed on every way out.
struct query_socket {
    int fd;
    // The socket serves only as a handle for ioctl and is never connected, so the callers' choice
    // of stream or datagram makes no difference to the query. A failed open leaves fd at -1, which
    // callers test before use.
    explicit query_socket(int type) : fd(socket(AF_INET, type, 0)) {}
    ~query_socket()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same descriptor a second time, possibly after it had been reused
    // elsewhere.
    query_socket(const query_socket&) = delete;
    query_socket& operator=(const query_socket&) = delete;
};

// Cleared request with at most IFNAMSIZ - 1 characters of the name.
static void prepare_request(struct ifreq* ifr, const char* ifname)
{
    // strncpy adds no terminator when the name fills its limit, so the cleared last byte is what
    // ends a long name.
    memset(ifr, 0, sizeof(*ifr));
    strncpy(ifr->ifr_name, ifname, IFNAMSIZ - 1);
}

// Asks for the address (SIOCGIFADDR) or netmask (SIOCGIFNETMASK) of the
// request's interface and hands back its IPv4 address field.
static bool query_in_addr(int fd, struct ifreq* ifr, unsigned long request, struct in_addr* out)
{
    ifr->ifr_addr.sa_family = AF_INET;
    if (ioctl(fd, request, ifr) < 0)
        return false;
    struct sockaddr_in sin;
    // The generic address is copied into a sockaddr_in rather than read through a cast pointer,
    // which avoids aliasing trouble.
    memcpy(&sin, &ifr->ifr_addr, sizeof(sin));
    *out = sin.sin_addr;
    return true;
}

int get_if_addr(const char* ifname, struct sockaddr_in* addr)
{
    if (!ifname)
        return -1;
    query_socket sock(SOCK_DGRAM);
    if (sock.fd < 0) {
        fputs("Could not open socket\n", stderr);
        return -1;
    }
    struct ifreq ifr;
    prepare_request(&ifr, ifname);
    struct in_addr found;
    if (!query_in_addr(sock.fd, &ifr, SIOCGIFADDR, &found))
        return -1;
    // A null addr turns the call into a plain test for an IPv4 address. Otherwise only sin_addr is
    // written, so the caller must set the family and port itself.
    if (addr)
        addr->sin_addr = found;
    return 0;
}

int get_if_addr_mask(const char* ifname, struct sockaddr_in* addr, struct sockaddr_in* mask)
{
    if (!ifname || !addr || !mask)
        return 0;
    query_socket sock(SOCK_STREAM);
    if (sock.fd < 0)
        return 0;
    struct ifreq ifr;
    prepare_request(&ifr, ifname);
    if (!query_in_addr(sock.fd, &ifr, SIOCGIFADDR, &addr->sin_addr))
        return 0;
    // The request can be used again because the ioctl overwrites the address part and leaves the
    // name alone. If this second query fails, addr has already been filled although the result is
    // 0.
    if (!query_in_addr(sock.fd, &ifr, SIOCGIFNETMASK, &mask->sin_addr))
        return 0;
    return 1;
}

int get_if_mac_mask(const char* ifname, unsigned char* mac, unsigned char* mask)
{
    if (!ifname)
        return -1;
    query_socket sock(SOCK_STREAM);
    if (sock.fd < 0)
        return -1;
    struct ifreq ifr;
    if (mac) {
        prepare_request(&ifr, ifname);
        if (ioctl(sock.fd, SIOCGIFHWADDR, &ifr) < 0)
            return -1;
        // A hardware address is six bytes, so mac must have room for six.
        memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    }
    if (mask) {
        prepare_request(&ifr, ifname);
        struct in_addr netmask;
        if (!query_in_addr(sock.fd, &ifr, SIOCGIFNETMASK, &netmask))
            return -1;
        memcpy(mask, &netmask, 4);
    }
    return 0;
}

int read_eth0_carrier(void)
{
    FILE* file = fopen(eth0_carrier_path, "r");
    if (!file)
        return 0;
    int carrier = 0;
    // Reading the carrier fails while the interface is down, and that counts as no carrier.
    if (fscanf(file, "%d", &carrier) != 1)
        carrier = 0;
    fclose(file);
    return carrier;
}

int get_active_if_addr(struct sockaddr_in* addr)
{
    // A plugged cable is not enough: if eth0 has a carrier but no address yet, the query falls
    // through to wlan0.
    if (read_eth0_carrier() != 0 && get_if_addr("eth0", addr) == 0)
        return 0;
    return get_if_addr("wlan0", addr);
}

void mkdir_parents(const char* path)
{
    if (!path || strlen(path) > MKDIR_PATH_MAX)
        return;
    char work[MKDIR_PATH_MAX + 1];
    memcpy(work, path, strlen(path) + 1);
    // "/" plus every component with its separator fits in one more byte than the path.
    char dir[MKDIR_PATH_MAX + 3] = "/";
    size_t dir_len = 1;
    bool first = true;
    char* save = nullptr;
    for (char* part = strtok_r(work, "/", &save); part; part = strtok_r(nullptr, "/", &save)) {
        // A dot in any component after the first marks it as the file name and ends the walk:
        // "/data/log/app.txt" creates /data and /data/log. A directory with a dot in its name
        // stops it too, and a path without dots has its last component created as a directory.
        if (!first && strchr(part, '.'))
            break;
        // dir starts as "/", so the first component needs no separator and a relative path is also
        // created from the root.
        int n = snprintf(dir + dir_len, sizeof(dir) - dir_len, "%s%s", first ? "" : "/", part);
        if (n < 0 || (size_t)n >= sizeof(dir) - dir_len)
            break;
        dir_len += (size_t)n;
        first = false;
        struct stat st;
        if (stat(dir, &st) != 0)
            mkdir(dir, MKDIR_MODE);
    }
}

static void copy_net_text(char* out, const char* text)
{
    char padded[NET_TEXT_SIZE] = "";
    snprintf(padded, sizeof(padded), "%s", text);
    // The whole field is written, with zeros after the text, so out must be at least NET_TEXT_SIZE
    // bytes even for a short address.
    memcpy(out, padded, NET_TEXT_SIZE);
}

int read_default_gateway_from(const char* path, char* gateway)
{
    FILE* file = fopen(path, "r");
    if (!file)
        return 0;
    char line[SYS_LINE_SIZE];
    while (fgets(line, sizeof(line), file)) {
        char iface[12], destination[12], gw[12], flags[128];
        if (sscanf(line, "%11s %11s %11s %127s", iface, destination, gw, flags) < 4)
            continue;
        // An all-zero destination is the default route. This test also drops the table's heading
        // line, which has enough words to pass the scan above.
        if (strcmp(destination, "00000000") != 0)
            continue;
        unsigned int raw;
        if (sscanf(gw, "%x", &raw) != 1)
            continue;
        // The kernel writes the address in memory order of the network bytes.
        struct in_addr in;
        // On a little-endian machine the text 0100007F becomes the bytes 7F 00 00 01, which
        // inet_ntop prints as 127.0.0.1.
        in.s_addr = raw;
        char text[NET_TEXT_SIZE] = "";
        inet_ntop(AF_INET, &in, text, sizeof(text));
        copy_net_text(gateway, text);
    }
    fclose(file);
    // The result says only that the table could be opened. Without a default route gateway keeps
    // its old content, and with several the last one read stays.
    return 1;
}

int read_default_gateway(char* gateway)
{
    return read_default_gateway_from(route_path, gateway);
}

int read_nameserver_from(const char* path, char* nameserver)
{
    FILE* file = fopen(path, "r");
    if (!file)
        return 0;
    char line[SYS_LINE_SIZE];
    int found = 0;
    // The first name server ends the search; unlike the gateway reader, finding none gives 0.
    while (!found && fgets(line, sizeof(line), file)) {
        char keyword[NET_TEXT_SIZE], server[NET_TEXT_SIZE];
        if (sscanf(line, "%19s %19s", keyword, server) == 2 && strcmp(keyword, "nameserver") == 0) {
            copy_net_text(nameserver, server);
            found = 1;
        }
    }
    fclose(file);
    return found;
}

int read_nameserver(char* nameserver)
{
    return read_nameserver_from(resolv_path, nameserver);
}

int get_net_info(const char* ifname, char* addr, char* netmask, char* gateway, char* nameserver)
{
    if (!ifname || !addr || !netmask || !gateway || !nameserver)
        return 0;
    {
        query_socket sock(SOCK_STREAM);
        if (sock.fd < 0)
            return 0;
        struct ifreq ifr;
        prepare_request(&ifr, ifname);
        struct in_addr found;
        char text[NET_TEXT_SIZE] = "";
        if (!query_in_addr(sock.fd, &ifr, SIOCGIFADDR, &found))
            return 0;
        inet_ntop(AF_INET, &found, text, sizeof(text));
        copy_net_text(addr, text);
        if (!query_in_addr(sock.fd, &ifr, SIOCGIFNETMASK, &found))
            return 0;
        inet_ntop(AF_INET, &found, text, sizeof(text));
        copy_net_text(netmask, text);
    }
    // The name server is read only after the route table could be opened. Any failure gives 0, but
    // fields filled before it keep their new values.
    return read_default_gateway(gateway) == 1 && read_nameserver(nameserver) == 1 ? 1 : 0;
}

int autoselect_network(struct sockaddr_in* addr)
{
    if (!addr) {
        TALK_LOG(LOG_RED, "Please check addr!!!");
        return -1;
    }
    struct sockaddr_in eth0 = {}, wlan0 = {};
    bool has_eth0 = get_if_addr("eth0", &eth0) == 0;
    bool has_wlan0 = get_if_addr("wlan0", &wlan0) == 0;
    if (has_wlan0)
        TALK_VALUE(LOG_YELLOW, "Wifi", Global_usr_data.wifi_connected.load());
    // The preference matters only when both interfaces have an address; a lone one is taken
    // regardless. The Wifi connection flag is logged above but plays no part in this choice.
    if (has_eth0 && (!has_wlan0 || !Global_usr_data.prefer_wlan)) {
        TALK_LOG(LOG_GREEN, "eth0");
        addr->sin_addr = eth0.sin_addr;
        return 0;
    }
    if (has_wlan0) {
        TALK_LOG(LOG_GREEN, "wlan0");
        addr->sin_addr = wlan0.sin_addr;
        return 1;
    }
    TALK_LOG(LOG_GREEN, "NULL");
    return -1;
}

int get_talk_network_addr(struct sockaddr_in* addr, int preferred_only)
{
    if (!addr) {
        TALK_LOG(LOG_RED, "invalid paramter addr!!!");
        return -1;
    }
    // Index 0 is eth0 and index 1 is wlan0, in both arrays and in the returned value.
    struct sockaddr_in found[2] = {};
    bool has[2];
    has[0] = get_if_addr("eth0", &found[0]) == 0;
    has[1] = get_if_addr("wlan0", &found[1]) == 0;
    // Here a wlan0 address counts only while Wifi is reported connected, unlike in
    // autoselect_network.
    if (has[1] && !Global_usr_data.wifi_connected) {
        has[1] = false;
        TALK_LOG(LOG_CYAN, "Wifi is disconnected!");
    }
    if (!has[0] && !has[1])
        return -1;
    int preferred = Global_usr_data.prefer_wlan ? 1 : 0;
    // At least one entry is usable at this point, so the fallback index is valid. With wlan0
    // preferred but disconnected and eth0 up, preferred is 1 and chosen is 0; the caller gets 0,
    // or -1 when preferred_only is set.
    int chosen = has[preferred] ? preferred : 1 - preferred;
    if (chosen != preferred && preferred_only)
        return -1;
    addr->sin_addr = found[chosen].sin_addr;
    return chosen;
}

void normalize_sip_uri(const char* input, char* output)
{
    if (!input || !output)
        return;
    char user[48], host[24];
    // Input with the scheme and a user is copied whole, keeping whatever follows the host, while
    // "sip:host" gains the default user and becomes "sip:10001@host". If neither pattern matches,
    // as for a bare "sip:", output is left untouched.
    if (strstr(input, "sip:")) {
        if (sscanf(input, "sip:%47[^@]@%23s", user, host) == 2)
            snprintf(output, SIP_URI_SIZE, "%s", input);
        else if (sscanf(input, "sip:%23s", host) == 1)
            snprintf(output, SIP_URI_SIZE, "sip:10001@%s", host);
        return;
    }
    // Without the scheme, "bob@host" becomes "sip:bob@host" and "host" becomes "sip:10001@host".
    // output must hold SIP_URI_SIZE bytes in every case.
    if (strchr(input, '@') && sscanf(input, "%47[^@]@%23s", user, host) == 2)
        snprintf(output, SIP_URI_SIZE, "sip:%s@%s", user, host);
    else
        snprintf(output, SIP_URI_SIZE, "sip:10001@%s", input);
}
