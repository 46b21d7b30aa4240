// save_stream on hand-made streams: packs in order, packs that wrap at the
// end of the ring, empty packs, and write failures.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/capture.h"
#include "support/proc.h"
#include "t31_video_port/t31_video.h"

namespace {

// A ring whose byte i is a pattern value that differs at every position, so
// a piece read from the wrong place cannot pass.
std::vector<char> make_ring(uint32_t size)
{
    std::vector<char> ring(size);
    for (uint32_t i = 0; i < size; i++)
        ring[i] = (char)((i * 7 + i / 251) & 0xff);
    return ring;
}

// The pack's bytes as the encoder meant them: from offset, continuing at 0.
std::string pack_bytes(const std::vector<char>& ring, const encoder_pack& p)
{
    std::string out;
    for (uint32_t k = 0; k < p.length; k++)
        out.push_back(ring[(p.offset + k) % ring.size()]);
    return out;
}

// A stream of count packs over the whole ring.
encoder_stream stream_over(const std::vector<char>& ring, encoder_pack* packs, uint32_t count)
{
    encoder_stream stream{};
    stream.ring_base = (uintptr_t)ring.data();
    stream.ring_size = (uint32_t)ring.size();
    stream.packs = packs;
    stream.pack_count = count;
    return stream;
}

struct save_case {
    const char* name;
    uint32_t ring_size;
    std::vector<std::pair<uint32_t, uint32_t>> packs;  // offset, length
};

void PrintTo(const save_case& c, std::ostream* os)
{
    *os << c.name;
}

class video_save_stream_cases : public ::testing::TestWithParam<save_case> {};

TEST_P(video_save_stream_cases, writes_every_pack_unwrapped_in_order)
{
    const save_case& c = GetParam();
    std::vector<char> ring = make_ring(c.ring_size);
    std::vector<encoder_pack> packs;
    std::string expected;
    for (const auto& p : c.packs) {
        encoder_pack pack{};
        pack.offset = p.first;
        pack.length = p.second;
        packs.push_back(pack);
        expected += pack_bytes(ring, pack);
    }
    encoder_stream stream = stream_over(ring, packs.data(), (uint32_t)packs.size());

    temp_dir dir;
    std::string path = dir.file("out.bin");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, save_stream(fd, &stream));
    close(fd);
    std::string got = read_file(path);
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(expected == got) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    packs, video_save_stream_cases,
    ::testing::Values(
        save_case{"one_pack_middle", 1000, {{100, 300}}},
        save_case{"ends_exactly_at_ring_end", 1000, {{700, 300}}},
        save_case{"wraps_100_then_200", 1000, {{900, 300}}},
        save_case{"starts_at_ring_start", 1000, {{0, 1000}}},
        save_case{"several_in_order_one_wrapping", 4099, {{3000, 4}, {3004, 1000}, {4004, 500}, {405, 20}}},
        save_case{"empty_packs_skipped", 1000, {{10, 0}, {10, 50}, {999, 0}, {60, 5}}},
        save_case{"all_empty", 1000, {{0, 0}, {500, 0}}},
        save_case{"no_packs", 1000, {}}),
    [](const ::testing::TestParamInfo<save_case>& info) { return std::string(info.param.name); });

// The wrapped pack is written in two pieces: the ring's last 100 bytes, then
// the first 200.
TEST(video_save_stream, wrapped_pack_is_tail_then_head_of_ring)
{
    std::vector<char> ring = make_ring(1000);
    encoder_pack pack{};
    pack.offset = 900;
    pack.length = 300;
    encoder_stream stream = stream_over(ring, &pack, 1);

    temp_dir dir;
    std::string path = dir.file("wrap.bin");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, save_stream(fd, &stream));
    close(fd);
    std::string got = read_file(path);
    ASSERT_EQ(300u, got.size());
    EXPECT_EQ(std::string(ring.data() + 900, 100), got.substr(0, 100));
    EXPECT_EQ(std::string(ring.data(), 200), got.substr(100));
}

struct fail_case {
    const char* name;
    uint32_t offset;
    uint32_t length;
    const char* message;
};

void PrintTo(const fail_case& c, std::ostream* os)
{
    *os << c.name;
}

class video_save_stream_failures : public ::testing::TestWithParam<fail_case> {};

// A full disk fails the first piece; the message names the piece.
TEST_P(video_save_stream_failures, full_disk_returns_failure_with_its_message)
{
    const fail_case& c = GetParam();
    std::vector<char> ring = make_ring(1000);
    encoder_pack pack{};
    pack.offset = c.offset;
    pack.length = c.length;
    encoder_stream stream = stream_over(ring, &pack, 1);

    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    stdout_capture cap;
    int ret = save_stream(fd, &stream);
    std::string out = cap.stop();
    close(fd);
    EXPECT_EQ(-1, ret);
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
}

INSTANTIATE_TEST_SUITE_P(
    pieces, video_save_stream_failures,
    ::testing::Values(
        fail_case{"whole_pack", 10, 50, "stream write ret(-1) != pack[0].length(50) error:No space left on device\n"},
        fail_case{"wrapped_pack", 950, 80,
                  "stream write ret(-1) != pack[0].remSize(50) error:No space left on device\n"}),
    [](const ::testing::TestParamInfo<fail_case>& info) { return std::string(info.param.name); });

// The second piece of a wrapped pack fails when the first piece takes the
// last room of a non-blocking pipe.
TEST(video_save_stream, second_piece_failure_is_reported_as_such)
{
    std::vector<char> ring = make_ring(1000);
    encoder_pack pack{};
    pack.offset = 950;
    pack.length = 80;
    encoder_stream stream = stream_over(ring, &pack, 1);

    // Leave room for exactly the first piece (50 bytes).
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_NONBLOCK));
    int cap_size = fcntl(p[1], F_GETPIPE_SZ);
    ASSERT_GT(cap_size, 50);
    std::string filler((size_t)cap_size - 50, 'x');
    ASSERT_EQ((ssize_t)filler.size(), write(p[1], filler.data(), filler.size()));

    stdout_capture cap;
    int ret = save_stream(p[1], &stream);
    std::string out = cap.stop();
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(-1, ret);
    EXPECT_NE(std::string::npos, out.find("stream write ret(-1) != pack[0].(length-remSize)(30) error:"))
        << out;
}

}  // namespace
