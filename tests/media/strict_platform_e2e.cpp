// Faults of the stream loops that a lenient platform would hide and the
// strict stand-in shows: a release left out stalls the stream within a
// second or two, and a missing IDR request leaves a new client waiting for
// the next GOP.
// Each case leaves the call out through the stand-in's fault injection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "media/handoff_client.h"
#include "media/video_rig.h"
#include "platform/imp_host.h"
#include "support/proc.h"

namespace {

const int kStrictWait = 10000;
const int kStallMs = 2500;  // far more than a picture's interval at 25 per second

// Slices the client reads before no message comes for stall_ms, or until
// limit slices came.
int slices_until_stall(handoff_client& c, int limit, int stall_ms, bool* stalled)
{
    std::string nal;
    int slices = 0;
    *stalled = false;
    while (slices < limit) {
        if (!c.read_sip(&nal, stall_ms)) {
            *stalled = true;
            break;
        }
        slices += nal_type(nal) == NAL_SLICE || nal_type(nal) == NAL_IDR;
    }
    return slices;
}

TEST(strict_platform_e2e, a_release_left_out_stalls_the_main_stream)
{
    struct row {
        const char* faults;
        bool stalls;
    } rows[] = {{"", false}, {"IMP_Encoder_ReleaseStream:2", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.faults);
        run_isolated([&] {
            rig_config cfg;
            if (*r.faults)
                cfg.env = {std::string("TAMZU_PLATFORM_FAIL=") + r.faults};
            ASSERT_TRUE(rig_start(cfg));
            handoff_client c;
            ASSERT_TRUE(c.connect_to(SIP_SOCK));
            // A healthy stream may pause on a loaded machine: only the
            // stream that is expected to stall is given up on soon.
            bool stalled = false;
            int slices = slices_until_stall(c, 100, r.stalls ? kStallMs : kWait, &stalled);
            EXPECT_EQ(stalled, r.stalls) << slices << " pictures came";
            if (r.stalls) {
                EXPECT_LT(slices, 20) << "a few pictures, then nothing";
                EXPECT_TRUE(wait_until([] { return imp_host_dropped_pictures(2) > 0; }, kWait))
                    << "the encoder drops what it cannot store";
            }
        });
    }
}

// Without the IDR request of the accept thread a new client gets P pictures
// until the next GOP boundary; with it, at most the one picture under way
// (video_handoff.an_idr_reaches_each_new_sip_client_at_once).
TEST(strict_platform_e2e, an_idr_request_left_out_leaves_new_clients_waiting)
{
    run_isolated([] {
        rig_config cfg;
        cfg.env = {"TAMZU_PLATFORM_FAIL=IMP_Encoder_FlushStream:2"};
        ASSERT_TRUE(rig_start(cfg));
        std::string nal;
        int most_before_idr = 0;
        for (int round = 0; round < 4; round++) {
            usleep(330000 + round * 170000);
            handoff_client c;
            ASSERT_TRUE(c.connect_to(SIP_SOCK));
            int slices_before = 0;
            while (c.read_sip(&nal, kStrictWait) && nal_type(nal) != NAL_IDR)
                slices_before += nal_type(nal) == NAL_SLICE;
            most_before_idr = std::max(most_before_idr, slices_before);
        }
        // 25 pictures a GOP: four clients all landing within two pictures of
        // a boundary would be a 1 in 40000 chance.
        EXPECT_GT(most_before_idr, 2) << "a client waited no longer than with the request";
    });
}

}  // namespace
