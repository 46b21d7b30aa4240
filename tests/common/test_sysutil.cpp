// System utilities that need no private network: start and run time, the
// route and name-server readers on fixture files, SIP address texts,
// mkdir_parents and the loopback interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "capture.h"
#include "common/sysutil.h"
#include "common/sysutil_internal.h"
#include "support/proc.h"

namespace {

// Checks the system helpers on inputs the tests control: a start time set by hand, small table
// files, address texts and the loopback interface. Output buffers are filled beforehand with a
// marker such as "unchanged" or '#', so that a test can tell a buffer left alone from a written
// one and see where writing stopped. Run times are compared through the monotonic clock, read here
// in whole seconds, so that a start can be placed a known time back.
time_t mono_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

TEST(StartTime, FormatsStartAndRunTime)
{
    record_start_time();
    char start[32], run[32];
    // One size serves both buffers, so they have to be equally large.
    format_start_time(start, run, sizeof(start));
    EXPECT_TRUE(shape_match(start, "####-##-## ##:##:##")) << start;
    // The test itself may straddle a second.
    EXPECT_TRUE(std::string(run) == "00:00:00" || std::string(run) == "00:00:01") << run;
}

TEST(StartTime, KnownStartAndLongRunTime)
{
    struct tm tm_local = {};
    tm_local.tm_year = 2024 - 1900;
    tm_local.tm_mon = 0;
    tm_local.tm_mday = 31;
    tm_local.tm_hour = 17;
    tm_local.tm_min = 5;
    tm_local.tm_sec = 9;
    // With -1, mktime works out itself whether daylight saving applies. It reads the fields as
    // local time, so the formatted text comes out the same in whatever zone the test runs.
    tm_local.tm_isdst = -1;
    time_t wall = mktime(&tm_local);

    // Hours are not folded into days and may take more than two digits: 100 * 3600 + 2 * 60 + 3
    // seconds read 100:02:03.
    struct row {
        long long elapsed;
        const char* run;
    } rows[] = {{0, "00:00:00"}, {59, "00:00:59"}, {3661, "01:01:01"}, {100 * 3600 + 2 * 60 + 3, "100:02:03"},
                {1000 * 3600 + 59 * 60 + 59, "1000:59:59"}};
    for (const auto& r : rows) {
        time_t now = mono_now();
        set_start_time(wall, now - (time_t)r.elapsed);
        char start[32], run[32];
        format_start_time(start, run, sizeof(start));
        EXPECT_STREQ(start, "2024-01-31 17:05:09");
        // The run time is compared only if the second has not turned since now was read; otherwise
        // it could rightly be one more than the row says.
        if (mono_now() == now) {
            EXPECT_STREQ(run, r.run) << r.elapsed;
        }
    }
}

TEST(StartTime, NullBuffersAndSmallSizes)
{
    // 3661 seconds read 01:01:01, of which a 4-byte buffer keeps three characters and the
    // terminator.
    set_start_time(0, mono_now() - 3661);
    char run[4] = "xyz";
    format_start_time(nullptr, run, sizeof(run));
    EXPECT_STREQ(run, "01:");  // cut to the size
    char start[8];
    memset(start, 'q', sizeof(start));
    // Size 5 allows four characters and a terminator at index 4, so index 5 must keep its 'q'. The
    // null run buffer is skipped without spoiling the other one.
    format_start_time(start, nullptr, 5);
    EXPECT_EQ(strlen(start), 4u);
    EXPECT_EQ(start[5], 'q');
    char untouched[4] = "abc";
    // With size 0 there is no room even for a terminator, so nothing may be written.
    format_start_time(untouched, untouched, 0);
    EXPECT_STREQ(untouched, "abc");
}

class Tables : public ::testing::Test {
protected:
    // A failed write is reported, but the path is returned all the same and the test goes on.
    std::string put(const std::string& name, const std::string& text)
    {
        std::string path = dir.file(name);
        EXPECT_TRUE(write_file(path, text));
        return path;
    }
    temp_dir dir;
};

const char route_header[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST_F(Tables, GatewayOfTheLastDefaultRoute)
{
    std::string path = put("route", std::string(route_header) +
                                        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                                        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                                        "wlan0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                                        "wlan0\t00000000\tFE00000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    char gw[NET_TEXT_SIZE] = "unchanged";
    EXPECT_EQ(read_default_gateway_from(path.c_str(), gw), 1);
    // The table holds an address with its first byte last: FE00000A read from the end is 0A 00 00
    // FE, or 10.0.0.254. Two lines have destination 00000000, and the later one replaces the
    // gateway of the first.
    EXPECT_STREQ(gw, "10.0.0.254");
}

TEST_F(Tables, GatewayTableWithoutDefaultRouteLeavesTheBuffer)
{
    // The result 1 says only that the table could be opened, not that a gateway was found, so a
    // caller has to preset the buffer to tell. A line with three fields is not enough, and seven
    // or nine zeros do not count as a default destination: exactly eight are needed.
    struct row {
        const char* name;
        std::string text;
    } rows[] = {
        {"header_only", route_header},
        {"no_default", std::string(route_header) + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"},
        {"short_lines", "eth0 00000000 0101A8C0\n00000000\n\n"},
        {"bad_gateway", "eth0 00000000 zz 0003\n"},
        {"almost_default", "eth0 000000000 0101A8C0 0003\neth0 0000000 0101A8C0 0003\n"},
        {"empty", ""},
    };
    for (const auto& r : rows) {
        std::string path = put(r.name, r.text);
        char gw[NET_TEXT_SIZE] = "unchanged";
        EXPECT_EQ(read_default_gateway_from(path.c_str(), gw), 1) << r.name;
        EXPECT_STREQ(gw, "unchanged") << r.name;
    }
    char gw[NET_TEXT_SIZE] = "unchanged";
    EXPECT_EQ(read_default_gateway_from(dir.file("missing").c_str(), gw), 0);
    EXPECT_STREQ(gw, "unchanged");
}

TEST_F(Tables, GatewayLongFieldsAndLongLinesStayBounded)
{
    std::string long_line = "eth0 00000000 0101A8C0 " + std::string(400, 'f') + "\n";
    // A destination field longer than 11 characters is cut and no longer reads as default.
    std::string path = put("route", long_line + "eth0 " + std::string(40, '0') + " 0202A8C0 0003\n");
    char gw[NET_TEXT_SIZE + 4];
    memset(gw, '#', sizeof(gw));
    EXPECT_EQ(read_default_gateway_from(path.c_str(), gw), 1);
    // This is 0101A8C0 from the overlong line. Had the forty zeros passed as a default route, the
    // second line would have won as the last one and given 192.168.2.2.
    EXPECT_STREQ(gw, "192.168.1.1");
    EXPECT_EQ(gw[NET_TEXT_SIZE], '#');  // exactly 20 bytes written
}

TEST_F(Tables, FirstNameServer)
{
    // Unlike the gateway reader, this one stops at the first match and returns 1 only if it found
    // a server. A keyword without a value is passed over, and the value is not checked to be an
    // address: forty digits are simply cut to 19 plus the terminator.
    struct row {
        const char* name;
        std::string text;
        int result;
        const char* want;
    } rows[] = {
        {"two", "# generated\nsearch lan\nnameserver 192.168.1.1\nnameserver 8.8.8.8\n", 1, "192.168.1.1"},
        {"leading_blanks", "   \tnameserver   10.0.0.1\n", 1, "10.0.0.1"},
        {"keyword_only", "nameserver\nnameserver 1.1.1.1\n", 1, "1.1.1.1"},
        {"prefix_keyword", "nameservers 9.9.9.9\n#nameserver 8.8.4.4\n", 0, "unchanged"},
        {"none", "search lan\noptions ndots:1\n", 0, "unchanged"},
        {"empty", "", 0, "unchanged"},
        {"long_server", "nameserver " + std::string(40, '1') + "\n", 1, "1111111111111111111"},
    };
    for (const auto& r : rows) {
        std::string path = put(r.name, r.text);
        char ns[NET_TEXT_SIZE] = "unchanged";
        EXPECT_EQ(read_nameserver_from(path.c_str(), ns), r.result) << r.name;
        EXPECT_STREQ(ns, r.want) << r.name;
    }
    char ns[NET_TEXT_SIZE] = "unchanged";
    EXPECT_EQ(read_nameserver_from(dir.file("missing").c_str(), ns), 0);
    EXPECT_STREQ(ns, "unchanged");
}

TEST(SipUri, Normalize)
{
    std::string long_user(60, 'u');
    // Text that does not read as a user and a host is taken whole as the host behind the default
    // user 10001. That is why "@host" keeps its own sign and becomes sip:10001@@host, and why the
    // 60-character user ends up there too.
    struct row {
        std::string input;
        std::string want;  // "untouched": output left unwritten
    } rows[] = {
        {"1001@192.168.1.5", "sip:1001@192.168.1.5"},
        {"192.168.1.5", "sip:10001@192.168.1.5"},
        {"sip:192.168.1.5", "sip:10001@192.168.1.5"},
        {"sip:1001@192.168.1.5", "sip:1001@192.168.1.5"},
        {"sip:1001@192.168.1.5:5060;transport=udp", "sip:1001@192.168.1.5:5060;transport=udp"},
        {"sip:", "untouched"},
        {"tel sip:x", "untouched"},  // "sip:" not at the start: nothing reads
        {"@host", "sip:10001@@host"},
        {"user@", "sip:10001@user@"},
        {"", "sip:10001@"},
        {long_user + "@h", "sip:10001@" + long_user + "@h"},
    };
    for (const auto& r : rows) {
        char out[SIP_URI_SIZE] = "untouched";
        normalize_sip_uri(r.input.c_str(), out);
        EXPECT_EQ(std::string(out), r.want) << r.input;
    }
}

TEST(SipUri, OutputIsCutTo95Characters)
{
    std::string host(200, 'h');
    char out[SIP_URI_SIZE + 8];
    memset(out, '#', sizeof(out));
    normalize_sip_uri(host.c_str(), out);
    // The prefix "sip:10001@" and 200 letters make 210 characters, of which 95 fit before the
    // terminator.
    EXPECT_EQ(strlen(out), (size_t)SIP_URI_SIZE - 1);
    EXPECT_EQ(out[SIP_URI_SIZE], '#');
    std::string uri = "sip:u@" + std::string(20, 'h') + std::string(200, 'x');
    memset(out, '#', sizeof(out));
    normalize_sip_uri(uri.c_str(), out);
    EXPECT_EQ(std::string(out), uri.substr(0, SIP_URI_SIZE - 1));
}

TEST(MkdirParents, CreatesDirectoriesUpToAFileName)
{
    temp_dir dir;
    // Creation stops at file.txt, so neither it nor the d behind it is made. The doubled slash
    // adds no level.
    mkdir_parents((dir.path() + "/a/b//c/file.txt/d").c_str());
    struct stat st;
    EXPECT_EQ(stat((dir.path() + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(stat((dir.path() + "/a/b/c/file.txt").c_str(), &st), 0);
    mkdir_parents((dir.path() + "/a/b/c").c_str());  // existing: no change
    EXPECT_EQ(stat((dir.path() + "/a/b/c").c_str(), &st), 0);
}

TEST(MkdirParents, OverlongPathDoesNothing)
{
    temp_dir dir;
    std::string path = dir.path() + "/x" + std::string(1100, 'y');
    mkdir_parents(path.c_str());
    mkdir_parents(nullptr);
    struct stat st;
    EXPECT_NE(stat((dir.path() + "/x").c_str(), &st), 0);
}

TEST(Interfaces, LoopbackAndMissingInterfaces)
{
    struct sockaddr_in addr = {}, mask = {};
    addr.sin_port = htons(1234);
    ASSERT_EQ(get_if_addr("lo", &addr), 0);
    EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(addr.sin_port, htons(1234));  // only the address field is written
    EXPECT_EQ(get_if_addr("lo", nullptr), 0);
    // The two queries report success differently: get_if_addr gives 0, or -1 on failure, while
    // get_if_addr_mask gives 1, or 0 on failure.
    EXPECT_EQ(get_if_addr_mask("lo", &addr, &mask), 1);
    EXPECT_EQ(mask.sin_addr.s_addr, htonl(0xff000000));

    struct sockaddr_in untouched = {};
    untouched.sin_addr.s_addr = 0x01020304;
    EXPECT_EQ(get_if_addr("nosuchif0", &untouched), -1);
    EXPECT_EQ(get_if_addr(std::string(40, 'z').c_str(), &untouched), -1);
    EXPECT_EQ(get_if_addr_mask("nosuchif0", &untouched, &mask), 0);
    EXPECT_EQ(untouched.sin_addr.s_addr, 0x01020304u);
    unsigned char mac[6], m4[4];
    EXPECT_EQ(get_if_mac_mask("nosuchif0", mac, m4), -1);
    // The hardware address is optional: with a null pointer only the netmask is written, its first
    // byte being the leading 255.
    EXPECT_EQ(get_if_mac_mask("lo", nullptr, m4), 0);
    EXPECT_EQ(memcmp(m4, "\xff\x00\x00\x00", 4), 0);
}

}  // namespace
