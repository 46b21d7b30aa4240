// byte_fifo: all-or-nothing writes and reads, wrap-around at the end of the
// storage, peek, clear, refused lengths, and the one-step read-or-drop that
// the playback thread uses against concurrent writers.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "common/byte_fifo.h"

namespace {

std::vector<uint8_t> seq(int n, uint8_t start)
{
    std::vector<uint8_t> v(n);
    for (int i = 0; i < n; i++)
        v[i] = (uint8_t)(start + i);
    return v;
}

TEST(byte_fifo, fills_exactly_and_refuses_one_more_byte)
{
    byte_fifo f(16);
    auto a = seq(16, 1);
    EXPECT_EQ(f.byte_fifo_write(a.data(), 16), 16);
    EXPECT_EQ(f.byte_fifo_used(), 16);
    uint8_t one = 9;
    EXPECT_EQ(f.byte_fifo_write(&one, 1), 0);
    std::vector<uint8_t> out(16);
    EXPECT_EQ(f.byte_fifo_read(out.data(), 16), 16);
    EXPECT_EQ(out, a);
    // write_pos came back to 0: the next block starts at the storage's start
    // and reads back whole.
    auto b = seq(16, 100);
    EXPECT_EQ(f.byte_fifo_write(b.data(), 16), 16);
    EXPECT_EQ(f.byte_fifo_read(out.data(), 16), 16);
    EXPECT_EQ(out, b);
}

TEST(byte_fifo, blocks_that_cross_the_end_read_back_in_order)
{
    // Every offset of a 10-byte block in a 16-byte ring, read in one piece
    // and in odd-sized pieces.
    byte_fifo f(16);
    std::vector<uint8_t> pad(16);
    for (int offset = 0; offset < 16; offset++) {
        f.byte_fifo_clear();
        ASSERT_EQ(f.byte_fifo_write(pad.data(), offset > 0 ? offset : 1), offset > 0 ? offset : 1);
        ASSERT_EQ(f.byte_fifo_read(pad.data(), offset > 0 ? offset : 1), offset > 0 ? offset : 1);
        auto block = seq(10, (uint8_t)(offset * 7));
        ASSERT_EQ(f.byte_fifo_write(block.data(), 10), 10) << offset;
        std::vector<uint8_t> peek(10), out(10);
        ASSERT_EQ(f.byte_fifo_peek(peek.data(), 10), 10);
        EXPECT_EQ(peek, block) << offset;
        ASSERT_EQ(f.byte_fifo_read(out.data(), 3), 3);
        ASSERT_EQ(f.byte_fifo_read(out.data() + 3, 7), 7);
        EXPECT_EQ(out, block) << offset;
        EXPECT_EQ(f.byte_fifo_used(), 0);
    }
}

TEST(byte_fifo, short_read_takes_nothing)
{
    byte_fifo f(1024);
    auto a = seq(319, 5);
    ASSERT_EQ(f.byte_fifo_write(a.data(), 319), 319);
    std::vector<uint8_t> out(320);
    EXPECT_EQ(f.byte_fifo_read(out.data(), 320), 0);
    EXPECT_EQ(f.byte_fifo_peek(out.data(), 320), 0);
    EXPECT_EQ(f.byte_fifo_used(), 319);
    EXPECT_EQ(f.byte_fifo_read(out.data(), 319), 319);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
}

TEST(byte_fifo, clear_empties_until_new_data)
{
    byte_fifo f(64);
    auto a = seq(40, 0);
    ASSERT_EQ(f.byte_fifo_write(a.data(), 40), 40);
    f.byte_fifo_clear();
    EXPECT_EQ(f.byte_fifo_used(), 0);
    uint8_t out[64];
    EXPECT_EQ(f.byte_fifo_read(out, 1), 0);
    auto b = seq(64, 50);
    EXPECT_EQ(f.byte_fifo_write(b.data(), 64), 64) << "the whole storage is free again";
    EXPECT_EQ(f.byte_fifo_read(out, 64), 64);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), out));
}

TEST(byte_fifo, refuses_bad_lengths_without_touching_memory)
{
    struct row {
        int len;
        const char* what;
    } rows[] = {{0, "zero"}, {-1, "negative"}, {INT_MIN, "most negative"}, {17, "longer than the FIFO"},
                {INT_MAX, "overflowing"}};
    byte_fifo f(16);
    uint8_t small[16] = {1, 2, 3};
    ASSERT_EQ(f.byte_fifo_write(small, 3), 3);
    for (const auto& r : rows) {
        // The buffers are 16 bytes: a length that passed would be caught by
        // the sanitizers as an overflow.
        EXPECT_EQ(f.byte_fifo_write(small, r.len), 0) << r.what;
        EXPECT_EQ(f.byte_fifo_read(small, r.len), 0) << r.what;
        EXPECT_EQ(f.byte_fifo_peek(small, r.len), 0) << r.what;
        if (r.len <= 0) {
            // A longer read-or-drop rightly drops the 3 bytes; these take nothing.
            int dropped = -1;
            EXPECT_EQ(f.byte_fifo_read_or_drop(small, r.len, &dropped), 0) << r.what;
            EXPECT_EQ(dropped, 0) << r.what;
        }
        EXPECT_EQ(f.byte_fifo_used(), 3) << r.what;
    }
    // 13 more bytes fit exactly even with INT_MAX-style arithmetic around.
    EXPECT_EQ(f.byte_fifo_write(small, 13), 13);
    EXPECT_EQ(f.byte_fifo_write(small, 1), 0);
    byte_fifo empty(-5);
    EXPECT_EQ(empty.byte_fifo_write(small, 1), 0);
    EXPECT_EQ(empty.byte_fifo_read(small, 1), 0);
}

TEST(byte_fifo, read_or_drop_drops_only_the_short_remainder)
{
    byte_fifo f(1024);
    auto a = seq(1000, 0);
    ASSERT_EQ(f.byte_fifo_write(a.data(), 1000), 1000);
    std::vector<uint8_t> out(320);
    int dropped = -1;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(f.byte_fifo_read_or_drop(out.data(), 320, &dropped), 320);
        EXPECT_EQ(dropped, 0);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), a.begin() + 320 * i));
    }
    EXPECT_EQ(f.byte_fifo_read_or_drop(out.data(), 320, &dropped), 0);
    EXPECT_EQ(dropped, 40);
    EXPECT_EQ(f.byte_fifo_used(), 0);
    auto b = seq(320, 77);
    ASSERT_EQ(f.byte_fifo_write(b.data(), 320), 320);
    ASSERT_EQ(f.byte_fifo_read_or_drop(out.data(), 320, &dropped), 320);
    EXPECT_EQ(out, b) << "the frame after the drop is whole";
}

// A writer stores 320-byte frames, a second one 100-byte scraps, while the
// reader reads frames and drops short remainders: every byte is read, or
// dropped and counted, and no drop is ever a whole frame or more.
TEST(byte_fifo, concurrent_writers_never_lose_a_frame_to_a_drop)
{
    byte_fifo f(4096);
    const int kFrames = 20000;
    std::atomic<bool> done{false};
    std::atomic<long long> written{0};
    std::atomic<int> frames_written{0};
    std::thread frames([&] {
        std::vector<uint8_t> fr(320, 0xAB);
        for (int i = 0; i < kFrames;) {
            if (f.byte_fifo_write(fr.data(), 320) == 320) {
                written += 320;
                frames_written++;
                i++;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::thread scraps([&] {
        std::vector<uint8_t> s(100, 0xCD);
        while (!done) {
            if (f.byte_fifo_write(s.data(), 100) == 100)
                written += 100;
            std::this_thread::yield();
        }
    });
    long long taken = 0, dropped_total = 0;
    std::vector<uint8_t> out(320);
    auto drain = [&] {
        for (;;) {
            int dropped = 0;
            if (f.byte_fifo_read_or_drop(out.data(), 320, &dropped) == 320) {
                taken += 320;
                continue;
            }
            EXPECT_LT(dropped, 320);
            dropped_total += dropped;
            return;
        }
    };
    while (frames_written < kFrames)
        drain();
    done = true;
    frames.join();
    scraps.join();
    drain();
    // A drop that took more than what it found stored would lose bytes here.
    EXPECT_EQ(taken + dropped_total + f.byte_fifo_used(), written.load());
}

} // namespace
