// tamzu_main under a flood of bus datagrams, a third of them malformed: it
// stays up, its memory stays flat, and it answers well-formed requests during
// and after the flood.
#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "support/bus_peers.h"
#include "support/proc.h"

namespace {

const long kRssSettleKb = 256;  // growth within one second that counts as settled
const int kSettleMs = 30000;
const int kFloodDialogsPort = 9810;
const int kFloodStartMs = 15000;
const int kFloodReplyMs = 10000;
const int kDatagrams = 100000;
// A checked round trip after this many sends keeps the daemon's receive
// queue (about 200 KiB by default) from overflowing, so it takes them all.
const int kSyncEvery = 20;
const int kSyncTryMs = 1000;
// The whole flood, its checked round trips included, ends within this (a
// sanitized build on two loaded cores takes a fraction of it). With the waits
// before and after it the test stays within its time-out, so a run too slow
// for it fails with its own message, saying how far it got.
const int kFloodMs = 140000;
const long kRssMarginKb = 8 * 1024;    // growth allowed over the whole flood
const size_t kHugeSize = 64 * 1024 - 100;  // near the largest UDP datagram

// Datagrams the kernel dropped at the daemon's bus socket (/proc/net/udp).
long udp_drops(int port)
{
    char local[32];
    snprintf(local, sizeof(local), "0100007F:%04X", port);
    std::string table = read_file("/proc/net/udp");
    size_t at = table.find(local);
    if (at == std::string::npos)
        return -1;
    std::string line = table.substr(at, table.find('\n', at) - at);
    size_t last = line.find_last_not_of(" ");
    size_t start = line.find_last_of(' ', last);
    return std::stol(line.substr(start + 1));
}

// One request, sent again every kSyncTryMs until a reply comes or time is up.
// Each try comes from a client of its own: a late reply to an earlier try
// must not pass for this one's, or the daemon would not have read up to here
// when the next sends begin, and its queue would grow past what it holds.
bus_reply exchange_retrying(const std::string& d, int timeout_ms)
{
    long long deadline = mono_ms() + timeout_ms;
    bus_reply r;
    for (long long left = timeout_ms; !r.received && left > 0; left = deadline - mono_ms()) {
        bus_client c;
        r = c.exchange(kFloodDialogsPort, d, (int)std::min<long long>(kSyncTryMs, left));
    }
    return r;
}

// Resident kB per mapping (address range and name), from /proc/PID/smaps.
std::map<std::string, long> rss_by_mapping(pid_t pid)
{
    std::map<std::string, long> out;
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps"));
    std::string line, current;
    while (std::getline(in, line)) {
        if (!line.empty() && isxdigit((unsigned char)line[0]) && line.find('-') != std::string::npos &&
            line.find(':') > line.find(' ')) {
            current = line;
        } else if (line.compare(0, 4, "Rss:") == 0) {
            out[current] = std::stol(line.substr(4));
        }
    }
    return out;
}

// The mappings that grew by more than 256 kB, for the failure message.
std::string grown_mappings(const std::map<std::string, long>& before, const std::map<std::string, long>& after)
{
    std::string text;
    for (const auto& [name, kb] : after) {
        auto b = before.find(name);
        long was = b == before.end() ? 0 : b->second;
        if (kb - was > 256)
            text += "  +" + std::to_string(kb - was) + " kB  " + name + "\n";
    }
    return text;
}

long vm_rss_kb(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

TEST(dialogs_flood, survives_100000_datagrams_a_third_malformed)
{
    fake_ui ui;
    ASSERT_TRUE(ui.start());
    test_process daemon;
    // The camera stays off (its system start fails), so that what the
    // encoders and the sanitizers' allocator do with picture-sized blocks
    // under load does not hide or fake the bus's own growth. Under
    // AddressSanitizer freed blocks wait in a quarantine that would look like
    // growth; keep it small (ignored by other builds).
    proc_options opt;
    opt.env = {"ASAN_OPTIONS=quarantine_size_mb=1", "TAMZU_PLATFORM_FAIL=IMP_System_Init"};
    ASSERT_TRUE(daemon.start({TAMZU_MAIN_BIN}, opt));
    ASSERT_TRUE(daemon.wait_out("room_id is ", kFloodStartMs));
    ASSERT_TRUE(daemon.wait_out("IMP_System_Init failed", kFloodStartMs));
    long settled = vm_rss_kb(daemon.pid());
    ASSERT_TRUE(wait_until(
        [&] {
            usleep(1000000);
            long now = vm_rss_kb(daemon.pid());
            bool still = now - settled < kRssSettleKb;
            settled = now;
            return still;
        },
        kSettleMs));

    bus_client flood, sync;
    std::mt19937 rng(12345);
    auto random_bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (auto& c : s)
            c = (char)(rng() & 0xFF);
        return s;
    };
    const std::string huge = "POST /dialogs/run MSG/1.0\r\n\r\n" + std::string(kHugeSize, 'h');
    const std::string valid[] = {bus_request_text("/dialogs/run"), bus_request_text("/dialogs/version"),
                                 bus_request_text("/dialogs/status_report",
                                                  "<params><wifi_connected>255</wifi_connected></params>")};
    const std::string malformed_fixed[] = {
        huge,
        "POST /dialogs/run MSG/1.0",  // no blank line
        "GET /dialogs/run MSG/1.0\r\n\r\n",
        "",
    };

    // Warm up the paths once before the baseline.
    for (const auto& v : valid)
        ASSERT_TRUE(sync.exchange(kFloodDialogsPort, v, kFloodReplyMs).received);
    ASSERT_TRUE(sync.exchange(kFloodDialogsPort, huge, kFloodReplyMs).received);
    long rss_before = vm_rss_kb(daemon.pid());
    ASSERT_GT(rss_before, 0);
    auto maps_before = rss_by_mapping(daemon.pid());

    int synced = 0;
    long long flood_start = mono_ms();
    const wait_budget flood_time(kFloodMs);
    for (int i = 0; i < kDatagrams; i++) {
        std::string d;
        if (i % 3 == 2) {
            int kind = (i / 3) % 5;
            d = kind == 4 ? random_bytes(1 + rng() % 2048) : malformed_fixed[kind];
        } else {
            d = valid[i % 3 == 0 ? 0 : (i / 3) % 3];
        }
        flood.send(kFloodDialogsPort, d);
        if (i % kSyncEvery == kSyncEvery - 1) {
            ASSERT_FALSE(flood_time.used_up()) << "the flood took over " << kFloodMs / 1000 << " s: " << i + 1 << " of " << kDatagrams
                               << " datagrams sent";
            bus_reply r = exchange_retrying(valid[0], flood_time.at_most(kFloodReplyMs));
            ASSERT_EQ(r.code, 200) << "after " << i + 1 << " datagrams"
                                   << (flood_time.used_up() ? ", as the flood's time ran out" : "");
            synced++;
        }
    }
    EXPECT_EQ(synced, kDatagrams / kSyncEvery);
    long drops = udp_drops(kFloodDialogsPort);
    // A few may be lost to a full queue; the point is that nearly all were taken.
    EXPECT_GE(drops, 0) << "the daemon's bus socket is not in /proc/net/udp";
    EXPECT_LT(drops, kDatagrams / 100) << drops << " dropped";
    printf("flood: %d datagrams sent in %lld ms, %ld dropped by the kernel\n", kDatagrams, mono_ms() - flood_start,
           drops);
    ASSERT_TRUE(daemon.running());
    long rss_after = vm_rss_kb(daemon.pid());
    EXPECT_GT(rss_after, 0);
    EXPECT_LT(rss_after - rss_before, kRssMarginKb)
        << rss_before << " kB -> " << rss_after << " kB, grown:\n"
        << grown_mappings(maps_before, rss_by_mapping(daemon.pid()));
    printf("flood: resident %ld kB -> %ld kB\n", rss_before, rss_after);

    bus_reply r = sync.exchange(kFloodDialogsPort, bus_request_text("/dialogs/version"), kFloodReplyMs);
    EXPECT_EQ(r.code, 200);
    EXPECT_NE(r.body.find("<version>1.0.0 "), std::string::npos);
    EXPECT_EQ(bus_request(kFloodDialogsPort, "/dialogs/unknown", "", kFloodReplyMs).code, 400);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(kFloodStartMs), SIGTERM);
}

}  // namespace
