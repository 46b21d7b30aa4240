// WAV files made by sox (16-bit PCM and A-law, 8 kHz mono) go into
// pcm_data_fifo byte for byte as sox itself decodes them to raw 16-bit PCM,
// padded to whole frames and followed by the six silent frames; a mu-law
// file is refused as every format other than PCM and A-law.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/capture.h"
#include "media/pcm_play.h"
#include "media/wav_dec.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "wav_test_util.h"

namespace {

TEST(wav_sox, decodes_as_sox_does)
{
    temp_dir dir;
    // 0.31 s of a sweep (2480 samples: not a whole number of frames).
    std::string src = dir.file("src.wav");
    ASSERT_EQ(sh("sox -n -r 8000 -c 1 -b 16 " + src + " synth 0.31 sine 300-2500 vol 0.8 2>/dev/null"), 0);
    struct row {
        const char* what;
        const char* sox_args;
        bool plays;
    } rows[] = {{"PCM", "-e signed-integer -b 16", true},
                {"A-law", "-e a-law -b 8", true},
                {"mu-law", "-e u-law -b 8", false}};
    for (const auto& r : rows) {
        std::string wav = dir.file(std::string(r.what) + ".wav");
        std::string raw = dir.file(std::string(r.what) + ".raw");
        ASSERT_EQ(sh(std::string("sox ") + src + " -r 8000 -c 1 " + r.sox_args + " " + wav), 0) << r.what;
        ASSERT_EQ(sh("sox " + wav + " -t raw -e signed-integer -b 16 -L " + raw), 0) << r.what;
        std::string want = read_file(raw);
        ASSERT_EQ(want.size(), 4960u) << r.what;
        // The last frame is padded with zeros (a whole zero frame when the
        // data ends on a frame boundary).
        if (r.plays)
            want.resize((want.size() / 320 + 1) * 320, '\0');
        else
            want.clear();
        want.append(6 * 320, '\0');

        pcm_data_fifo.byte_fifo_clear();
        stdout_capture cap;
        EXPECT_EQ(tamzu_dec_wav(wav.c_str()), 0) << r.what;
        std::string out = cap.stop();
        std::vector<uint8_t> got = fifo_take_all();
        EXPECT_EQ(got.size(), want.size()) << r.what;
        EXPECT_TRUE(std::string(got.begin(), got.end()) == want) << r.what << "\n" << out;
    }
}

} // namespace
