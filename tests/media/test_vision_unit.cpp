// Pieces of person detection, snapshots and QR scanning that need no camera:
// the algorithms' parameter blocks byte by byte, the confidence conversion
// and the report bodies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "media/persondet.h"
#include "media/qrcode.h"
#include "media/snapshot.h"

namespace {

// Each parameter block is filled over a 0xAB pattern and then compared byte by byte, so a field
// the fill function leaves alone shows up as 0xAB and cannot pass as zero. The two readers copy
// four bytes with memcpy, because a cast pointer at a raw offset could break alignment or aliasing
// rules. The other tests pass literal inputs to the confidence conversion, the report builder and
// the QR check and compare exact results.
int32_t i32_at(const void* block, size_t offset)
{
    int32_t v;
    memcpy(&v, (const uint8_t*)block + offset, sizeof(v));
    return v;
}

float f32_at(const void* block, size_t offset)
{
    float v;
    memcpy(&v, (const uint8_t*)block + offset, sizeof(v));
    return v;
}

TEST(persondet_param_block, every_set_byte_sits_at_its_offset_and_the_rest_is_zero)
{
    persondet_param p;
    memset(&p, 0xAB, sizeof(p));
    persondet_fill_param(&p, 0);
    const uint8_t* b = (const uint8_t*)&p;
    struct word {
        size_t offset;
        int32_t value;
    };
    const word words[] = {{4, 23},    {12, 1280}, {16, 720},  {32, 2},   {44, 3},  {52, 2},   {56, 20},
                          {60, 20},   {80, 100},  {84, 100},  {88, 292}, {92, 292}, {96, 2},  {120, 320},
                          {124, 80},  {128, 600}, {132, 300}, {136, 0},  {392, 2}, {396, 1}};
    // Marks the bytes already compared by value: {4, 23} marks bytes 4 to 7. An entry added to the
    // table must end within the block, as offset + 3 indexes this vector.
    std::vector<bool> set(sizeof(p), false);
    for (const word& w : words) {
        EXPECT_EQ(i32_at(b, w.offset), w.value) << "offset " << w.offset;
        for (size_t i = 0; i < 4; i++)
            set[w.offset + i] = true;
    }
    EXPECT_EQ(b[0], 1);       // ptime
    EXPECT_EQ(b[48], 0);      // enable_move
    EXPECT_EQ(b[49], 1);
    EXPECT_EQ(b[64], 0);      // enable_perm
    EXPECT_EQ(b[400], 0);     // update flag
    EXPECT_EQ(b[408], 0);     // track_mode
    EXPECT_FLOAT_EQ(f32_at(b, 36), 0.45f);
    EXPECT_FLOAT_EQ(f32_at(b, 404), 0.0f);
    // Of the bytes checked singly, only the non-zero ones need a mark; those expected to be zero
    // may go through the loop below as well.
    set[0] = set[49] = true;
    for (size_t i = 36; i < 40; i++)
        set[i] = true;
    for (size_t i = 0; i < sizeof(p); i++)
        if (!set[i]) {
            EXPECT_EQ(b[i], 0) << "byte " << i;
        }
    // Refills the same block, so the 2 left at offset 32 must be overwritten, not just skipped.
    persondet_fill_param(&p, 7);
    EXPECT_EQ(i32_at(b, 32), 0);  // any non-zero sensitivity: sense 0
}

TEST(scancode_param_block, picture_size_frame_skip_and_the_qr_type_only)
{
    scancode_param p;
    memset(&p, 0xAB, sizeof(p));
    scancode_fill_param(&p);
    const uint8_t* b = (const uint8_t*)&p;
    EXPECT_EQ(i32_at(b, 4), 1280);
    EXPECT_EQ(i32_at(b, 8), 720);
    EXPECT_EQ(i32_at(b, 24), 23);
    EXPECT_EQ(i32_at(b, 40), 15);
    for (size_t i = 0; i < sizeof(p); i++) {
        bool set = (i >= 4 && i < 12) || (i >= 24 && i < 28) || (i >= 40 && i < 44);
        if (!set) {
            EXPECT_EQ(b[i], 0) << "byte " << i;
        }
    }
}

TEST(persondet_confidence, thousandths_truncated_and_out_of_range_values_clamped)
{
    const float inf = std::numeric_limits<float>::infinity();
    // 0.9999 gives 999 because 999.9 is cut, not rounded. 3e38 times 1000 exceeds the float range,
    // and converting such a value or NaN to an integer is undefined, so these rows need handling
    // before the conversion.
    const std::pair<float, int32_t> rows[] = {
        {0.8734f, 873}, {0.0f, 0},   {1.0f, 1000},  {0.9999f, 999}, {-0.2f, 0},
        {1.5f, 1000},   {inf, 1000}, {-inf, 0},     {std::nanf(""), 0}, {3e38f, 1000},
    };
    for (const auto& r : rows)
        EXPECT_EQ(persondet_confidence(r.first), r.second) << r.first;
}

TEST(snapshot_report, move_and_command_bodies)
{
    char text[1024];
    // The box holds a corner and a size, while the report gives two corners: ex = 300 + 200 = 500
    // and ey = 100 + 500 = 600.
    person_box_t hit = {300, 100, 200, 500, 873};
    EXPECT_STREQ(snapshot_report_text(&hit, text, sizeof(text)),
                 "<params>\n\t<url>/tmp/vi_tmp.jpg</url>\n\t<cnt>1</cnt>\n\t<rect0>\n\t\t<sx>300</sx>\n\t\t"
                 "<sy>100</sy>\n\t\t<ex>500</ex>\n\t\t<ey>600</ey>\n\t\t<confidence>873</confidence>\n\t</rect0>\n"
                 "</params>\n");
    EXPECT_STREQ(snapshot_report_text(nullptr, text, sizeof(text)),
                 "<params>\n\t<url>/tmp/vi_tmp.jpg</url>\n</params>\n");
}

TEST(qr_check, codes_that_are_not_taken)
{
    // The type must match exactly, in case and length, and a two-character text is still too
    // short.
    const char* const rows[][2] = {
        {nullptr, "text"}, {"QRCODE", nullptr}, {"QRCODE", "ab"}, {"QRCODE", ""}, {"EAN-13", "4006381333931"},
        {"QRCODEX", "long enough"}, {"qrcode", "long enough"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(qr_check_and_send(r[0], r[1]), -1) << (r[0] ? r[0] : "null") << " " << (r[1] ? r[1] : "null");
}

}  // namespace
