// The encoded-stream ring: packs that wrap, reassembly, and space that
// comes back only when streams are released.
#include "platform/stream_ring.h"
#include "platform_helpers.h"

#include <gtest/gtest.h>

using imp_host::pack_data;
using imp_host::stream_ring;
using platform_test::pack_bytes;
using platform_test::pack_wraps;

namespace {

// Exercises the ring directly, with no encoder around it. Packs of known bytes are pushed as one
// stream, taken into an encoder_stream, compared through pack_bytes and given back with release.
// The capacities are picked so that free space, wrapping or refusal can be worked out by hand.
// Free bytes are often checked last, because the count reaches the full capacity only when no
// stream holds space any more.
pack_data make_pack(size_t n, uint8_t seed)
{
    pack_data p;
    // Values step by 7 modulo 256, so seed 1 gives 1, 8, 15. As 7 is odd, nothing repeats within
    // 256 bytes, and a pack read from a slightly wrong offset compares unequal.
    for (size_t i = 0; i < n; i++)
        p.bytes.push_back(static_cast<uint8_t>(seed + i * 7));
    return p;
}

} // namespace

TEST(StreamRing, PacksAreStoredAndHandedOutInOrder)
{
    stream_ring ring(1000);
    std::vector<pack_data> packs = {make_pack(10, 1), make_pack(20, 2), make_pack(30, 3)};
    ASSERT_TRUE(ring.push(packs, 123, true));
    EXPECT_EQ(ring.ready(), 1u);
    // Packs are stored without padding: 1000 - (10 + 20 + 30) = 940.
    EXPECT_EQ(ring.free_bytes(), 940u);

    encoder_stream s{};
    ASSERT_TRUE(ring.take(&s));
    EXPECT_EQ(s.ring_size, 1000u);
    EXPECT_TRUE(s.isIDR);
    ASSERT_EQ(s.pack_count, 3u);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(pack_bytes(s, i), packs[i].bytes) << "pack " << i;
    EXPECT_EQ(s.packs[0].offset, 0u);
    EXPECT_EQ(s.packs[1].offset, 10u);
    EXPECT_EQ(s.packs[2].offset, 30u);
    EXPECT_TRUE(s.packs[2].frameEnd);
    EXPECT_FALSE(s.packs[0].frameEnd);
    EXPECT_FALSE(ring.take(&s)) << "only one stream was stored";
}

TEST(StreamRing, WrappingPacksReassembleToTheSameBytes)
{
    // An odd size, so that pack boundaries fall everywhere in turn.
    stream_ring ring(997);
    int wrapped = 0;
    // A round stores at most 17 + 136 = 153 bytes and releases them before the next push, so every
    // push must fit. Together the rounds move about 29,000 bytes, some 29 trips round the ring.
    for (int round = 0; round < 300; round++) {
        std::vector<pack_data> packs = {make_pack(5 + round % 13, static_cast<uint8_t>(round)),
                                        make_pack(40 + round % 97, static_cast<uint8_t>(round * 3))};
        ASSERT_TRUE(ring.push(packs, round, false)) << "round " << round;
        encoder_stream s{};
        ASSERT_TRUE(ring.take(&s));
        ASSERT_EQ(s.pack_count, packs.size()) << "round " << round;
        for (uint32_t i = 0; i < s.pack_count; i++) {
            EXPECT_EQ(pack_bytes(s, i), packs[i].bytes) << "round " << round << " pack " << i;
            wrapped += pack_wraps(s, i);
        }
        ASSERT_TRUE(ring.release(&s));
    }
    // Without this count the test would also pass if no pack ever crossed the end of the ring.
    EXPECT_GT(wrapped, 10);
    EXPECT_EQ(ring.free_bytes(), 997u);
}

TEST(StreamRing, HeldStreamKeepsItsBytesWhileOthersComeAndGo)
{
    // The held 100 bytes leave 201, room for three packs of 60. Those are released at once, but
    // their space stays behind the older held stream, so later pushes are refused.
    stream_ring ring(301);
    std::vector<pack_data> first = {make_pack(100, 9)};
    ASSERT_TRUE(ring.push(first, 0, true));
    encoder_stream held{};
    ASSERT_TRUE(ring.take(&held));

    int stored = 0, refused = 0;
    for (int round = 0; round < 50; round++) {
        std::vector<pack_data> packs = {make_pack(60, static_cast<uint8_t>(round))};
        if (!ring.push(packs, round, false)) {
            refused++;
            continue;
        }
        stored++;
        encoder_stream s{};
        ASSERT_TRUE(ring.take(&s));
        ASSERT_TRUE(ring.release(&s));
    }
    EXPECT_GT(refused, 0) << "the held stream must block the ring once it is full";
    EXPECT_GT(stored, 0);
    EXPECT_EQ(pack_bytes(held, 0), first[0].bytes);
    ASSERT_TRUE(ring.release(&held));
    EXPECT_EQ(ring.free_bytes(), 301u);
}

TEST(StreamRing, OutOfOrderReleaseFreesSpaceOnlyBehindTheOldest)
{
    stream_ring ring(100);
    encoder_stream a{}, b{};
    ASSERT_TRUE(ring.push({make_pack(40, 1)}, 0, false));
    ASSERT_TRUE(ring.push({make_pack(40, 2)}, 1, false));
    ASSERT_TRUE(ring.take(&a));
    ASSERT_TRUE(ring.take(&b));
    ASSERT_TRUE(ring.release(&b));
    // The release of b succeeds, yet free space stays at 100 - 40 - 40 = 20. Releasing a then
    // gives back both.
    EXPECT_EQ(ring.free_bytes(), 20u) << "b's space lies behind the held a";
    ASSERT_TRUE(ring.release(&a));
    EXPECT_EQ(ring.free_bytes(), 100u);
}

TEST(StreamRing, RefusesWhatDoesNotFitAndUnknownReleases)
{
    stream_ring ring(50);
    EXPECT_FALSE(ring.push({make_pack(51, 0)}, 0, false));
    EXPECT_FALSE(ring.push({}, 0, false));
    EXPECT_EQ(ring.ready(), 0u);
    encoder_stream s{};
    ASSERT_TRUE(ring.push({make_pack(10, 0)}, 0, false));
    ASSERT_TRUE(ring.take(&s));
    // The copy differs only in seq, so its refusal shows that a release is matched by seq and not
    // just by its packs.
    encoder_stream fake = s;
    fake.seq += 1;
    EXPECT_FALSE(ring.release(&fake));
    EXPECT_TRUE(ring.release(&s));
    EXPECT_FALSE(ring.release(&s)) << "a stream is released once";
}

TEST(StreamRing, DropReadyForgetsOnlyStreamsNotTaken)
{
    stream_ring ring(500);
    encoder_stream s{};
    ASSERT_TRUE(ring.push({make_pack(10, 0)}, 0, false));
    ASSERT_TRUE(ring.take(&s));
    ASSERT_TRUE(ring.push({make_pack(10, 1)}, 1, false));
    ASSERT_TRUE(ring.push({make_pack(10, 2)}, 2, false));
    EXPECT_EQ(ring.drop_ready(), 2u);
    EXPECT_EQ(ring.ready(), 0u);
    EXPECT_EQ(ring.taken(), 1u);
    EXPECT_TRUE(ring.release(&s));
    // The 10 bytes of the released stream and the 20 of the two dropped ones are all back.
    EXPECT_EQ(ring.free_bytes(), 500u);
}

TEST(StreamRing, HoldsAtMostItsStreamCount)
{
    stream_ring ring(100000);
    size_t n = 0;
    // One-byte packs use up the stream count long before the 100000 bytes, so the loop ends on the
    // count limit.
    while (ring.push({make_pack(1, 0)}, 0, false))
        n++;
    EXPECT_EQ(n, stream_ring::kMaxStreams);
    EXPECT_TRUE(ring.full());
}
