// G.711 expansion of all 256 A-law and mu-law codes against the formulas of
// ITU-T G.711 as its reference decoder writes them, and the end values.
#include <gtest/gtest.h>

#include "media/g711.h"
#include "support/ulaw_ref.h"

namespace {

// Reference A-law decoder: segment and quantisation step, then the sign.
int ref_alaw(int code)
{
    int v = code ^ 0x55;
    int mant = v & 0x0F;
    int exp = (v >> 4) & 0x07;
    int mag = exp == 0 ? (mant << 4) + 8 : ((mant << 4) + 0x108) << (exp - 1);
    return (v & 0x80) ? mag : -mag;
}

TEST(g711, every_code_matches_the_reference)
{
    for (int c = 0; c < 256; c++) {
        EXPECT_EQ(g711_alaw_to_linear((uint8_t)c), ref_alaw(c)) << "A-law " << c;
        EXPECT_EQ(g711_ulaw_to_linear((uint8_t)c), ulaw_ref((uint8_t)c)) << "mu-law " << c;
    }
}

TEST(g711, end_and_zero_values)
{
    struct row {
        bool alaw;
        uint8_t code;
        int value;
    } rows[] = {
        {false, 0x00, -32124}, {false, 0x80, 32124}, {false, 0xFF, 0}, {false, 0x7F, 0},
        {true, 0xAA, 32256},   {true, 0x2A, -32256}, {true, 0x55, -8}, {true, 0xD5, 8},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.alaw ? g711_alaw_to_linear(r.code) : g711_ulaw_to_linear(r.code), r.value)
            << (r.alaw ? "A-law " : "mu-law ") << (int)r.code;
    int lo = 0, hi = 0;
    for (int c = 0; c < 256; c++) {
        lo = std::min(lo, (int)g711_alaw_to_linear((uint8_t)c));
        hi = std::max(hi, (int)g711_alaw_to_linear((uint8_t)c));
    }
    EXPECT_EQ(lo, -32256);
    EXPECT_EQ(hi, 32256);
}

} // namespace
