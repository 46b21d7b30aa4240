// The basic variant of the bus (the one tamzu_main carries), inside the
// sandbox so its fixed ports are private: static table only, every request
// waits 400 ms, "/show" is just a URL without an owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bus/tmsg.h"
#include "support/bus_peers.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "support/slowdown.h"

namespace {

TEST(tmsg_basic, tmsg_ini_is_never_read)
{
    sandbox_write("/var/etc/tmsg.ini", "cam=7000\n");
    EXPECT_EQ(tmsg_lookup_port("/cam"), -1);
    EXPECT_EQ(tmsg_lookup_port("/uix/y"), 9801);
    EXPECT_EQ(tmsg_lookup_port("/dialogs/run"), 9810);
}

TEST(tmsg_basic, request_reaches_the_owner_and_waits_400_ms)
{
    // The slow reply comes 250 ms into the 400 ms wait, late enough to show
    // that the requester waits well past a short time-out. A slower build
    // needs more of the wait to get the reply through, so it comes earlier
    // there, but never before 100 ms.
    const int slow_ms = std::max(100, TMSG_WAIT_MS - slowed_ms(150));
    fake_ui ui;
    ASSERT_TRUE(ui.start());
    ui.answer("/ui/status_report", fake_ui_answer::ok("<params/>"));
    ui.answer("/ui/quiet", fake_ui_answer::nothing());
    ui.answer("/ui/slow", fake_ui_answer::ok("slow").after(slow_ms));

    tmsg m;
    EXPECT_EQ(m.request("/ui/status_report", "<a/>"), 200);
    ASSERT_NE(m.body(), nullptr);
    EXPECT_STREQ(m.body(), "<params/>");
    EXPECT_EQ(ui.requests("/ui/status_report").at(0).raw, "POST /ui/status_report MSG/1.0\r\n\r\n<a/>");

    // A reply that takes a while is waited for.
    long long asked = mono_ms();
    EXPECT_EQ(m.request("/ui/slow", nullptr), 200);
    printf("a reply sent after %d ms came in after %lld ms\n", slow_ms, mono_ms() - asked);
    EXPECT_GE(mono_ms() - asked, slow_ms);
    ASSERT_NE(m.body(), nullptr);
    EXPECT_STREQ(m.body(), "slow");

    long long t0 = mono_ms();
    EXPECT_EQ(m.request("/ui/quiet", nullptr), -1);
    EXPECT_GE(mono_ms() - t0, 400);
    EXPECT_EQ(m.body(), nullptr);
}

TEST(tmsg_basic, nobody_listening_costs_400_ms)
{
    tmsg m;
    long long t0 = mono_ms();
    EXPECT_EQ(m.request("/talk/x", nullptr), -1);
    EXPECT_GE(mono_ms() - t0, 400);
}

TEST(tmsg_basic, show_is_not_recognised)
{
    sandbox_write("/var/etc/tmsg.ini", "sh=7000\n");
    tmsg m;
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.request("/show", nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tmsg::request /show not in service!\n");
}

void run_handler(const char*)
{
    tmsg_reply(200, nullptr);
}

TEST(tmsg_basic, serves_dialogs_on_9810_loopback_only)
{
    ASSERT_EQ(tmsg_init("/dialogs"), 0);
    tmsg_register("/dialogs/run", run_handler);
    EXPECT_EQ(bus_request(9810, "/dialogs/run").raw, "MSG/1.0 200 OK\r\n\r\n");
    // Bound to 127.0.0.1 only: not reachable on another local address.
    EXPECT_EQ(sh("ss -uln | grep -q 127.0.0.1:9810"), 0);
    EXPECT_EQ(sh("ss -uln | grep -q 0.0.0.0:9810"), 1);
    // A second join of the same prefix in the process cannot bind.
    testing::internal::CaptureStdout();
    EXPECT_EQ(tmsg_init("/dialogs"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tmsg_init bind error!\n");
}

}  // namespace
