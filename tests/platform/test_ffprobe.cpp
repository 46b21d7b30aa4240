// H.264 from an encoder channel, written out as the hand-offs do (packs in
// order, as they stand in the ring), decodes with ffprobe at the channel's
// size. Host only: ffprobe is a host program.
#include "platform_helpers.h"

#include "support/proc.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace platform_test;

namespace {

class ffprobe_test : public platform_fixture {
protected:
    // Writes count streams of channel 0 to path; the first one after a
    // flush, so the file starts with an IDR. Returns how many wrapped packs
    // were seen.
    int record(const std::string &path, int count)
    {
        std::string bytes;
        int wrapped = 0;
        EXPECT_EQ(IMP_Encoder_StartRecvPic(0), 0);
        EXPECT_EQ(IMP_Encoder_FlushStream(0), 0);
        for (int i = 0; i < count; i++) {
            encoder_stream s{};
            if (!get_stream(0, s)) {
                ADD_FAILURE() << "no stream " << i;
                break;
            }
            EXPECT_TRUE(i > 0 || s.isIDR) << "the first stream after a flush is an IDR";
            for (uint32_t k = 0; k < s.pack_count; k++)
                wrapped += pack_wraps(s, k);
            std::vector<uint8_t> b = stream_bytes(s);
            bytes.append(b.begin(), b.end());
            EXPECT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
        }
        EXPECT_TRUE(write_file(path, bytes));
        return wrapped;
    }

    // "profile,width,height,frames" of the file's video, and ffprobe's errors.
    std::string probe(const std::string &path, std::string &errors)
    {
        std::string out;
        int rc = run_process({"/usr/bin/ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
                              "-show_entries", "stream=width,height,profile,nb_read_frames", "-of", "csv=p=0",
                              path},
                             &out, &errors);
        EXPECT_EQ(rc, 0) << errors;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }
};

} // namespace

TEST_F(ffprobe_test, StreamsDecodeAtTheChannelSize)
{
    struct probe_case {
        const char *ring; // TAMZU_PLATFORM_RING_SIZE, "" for the default
        int width, height;
        int frames;
    };
    for (const probe_case &c : {probe_case{"", 320, 240, 30}, probe_case{"4001", 176, 144, 40}}) {
        if (*c.ring)
            set_env("TAMZU_PLATFORM_RING_SIZE", c.ring);
        ASSERT_TRUE(build_h264({0, 0, c.width, c.height, 15, 300}));
        std::string path = dir_ + "/out.h264";
        int wrapped = record(path, c.frames);
        EXPECT_TRUE(!*c.ring || wrapped > 0) << "a small ring makes packs wrap";
        std::string errors;
        std::string got = probe(path, errors);
        std::ostringstream want;
        want << "Constrained Baseline," << c.width << "," << c.height << "," << c.frames;
        EXPECT_EQ(got, want.str()) << c.ring;
        EXPECT_EQ(errors, "") << c.ring;
        imp_host_reset();
    }
}
