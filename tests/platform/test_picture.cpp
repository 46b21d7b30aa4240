// Picture files and rendering of the camera's view.
#include "platform/picture.h"
#include "platform_helpers.h"

#include "support/proc.h"

#include <gtest/gtest.h>

using namespace imp_host;

namespace {

// Checks reading of PGM, PPM and JPEG files into RGB, scaling of that RGB into an NV12 frame, the
// test pattern, and the scene that joins them. The tests write small files into the fixture's dir_
// and compare single bytes of the result. The last test takes the whole path: the environment
// names a file, the scene renders it, and a later render has to follow a changed or broken file.
class picture_test : public platform_test::platform_fixture {};

// The data goes in unchecked behind the header, so a caller can build a file whose body is too
// short. The "#" line makes the reader skip a comment in files built here.
std::string pnm(const char *magic, int w, int h, const std::vector<uint8_t> &data)
{
    return std::string(magic) + "\n# made by a test\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
           std::string(data.begin(), data.end());
}

// The luma plane comes first in NV12, w bytes per row without padding: x 40, y 20 at w 80 is byte
// 1640.
uint8_t y_at(const std::vector<uint8_t> &nv12, int w, int x, int y)
{
    return nv12[static_cast<size_t>(y) * w + x];
}

} // namespace

TEST_F(picture_test, ReadsBinaryPgmAndPpm)
{
    std::vector<uint8_t> grey = {0, 50, 100, 150, 200, 250};
    std::vector<uint8_t> colour = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
    ASSERT_TRUE(write_file(dir_ + "/g.pgm", pnm("P5", 3, 2, grey)));
    ASSERT_TRUE(write_file(dir_ + "/c.ppm", pnm("P6", 2, 2, colour)));

    rgb_image img;
    std::string why;
    ASSERT_TRUE(load_picture(dir_ + "/g.pgm", img, why)) << why;
    EXPECT_EQ(img.width, 3);
    EXPECT_EQ(img.height, 2);
    for (size_t i = 0; i < grey.size(); i++)
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(img.rgb[i * 3 + c], grey[i]);

    ASSERT_TRUE(load_picture(dir_ + "/c.ppm", img, why)) << why;
    EXPECT_EQ(img.width, 2);
    EXPECT_EQ(img.rgb, colour);
}

TEST_F(picture_test, ReadsJpeg)
{
    std::vector<uint8_t> rgb(64 * 32 * 3, 0);
    for (size_t i = 0; i < rgb.size(); i += 3)
        rgb[i] = 200; // red
    ASSERT_TRUE(platform_test::write_jpeg(dir_ + "/p.jpg", 64, 32, rgb, 95));
    rgb_image img;
    std::string why;
    ASSERT_TRUE(load_picture(dir_ + "/p.jpg", img, why)) << why;
    EXPECT_EQ(img.width, 64);
    EXPECT_EQ(img.height, 32);
    // JPEG is lossy, so the values are compared with a margin of 6.
    EXPECT_NEAR(img.rgb[0], 200, 6);
    EXPECT_NEAR(img.rgb[1], 0, 6);
}

TEST_F(picture_test, RefusesBrokenFiles)
{
    struct bad_case {
        const char *name;
        std::string content;
    };
    // "short pgm" has 3 of 16 bytes, and "huge" asks for 9,999,800,001 pixels, more than 32 bits
    // can count. "cut jpeg" passes its length of 10 because the zero byte inside would end a plain
    // C string.
    std::vector<bad_case> cases = {
        {"empty", ""},
        {"text", "hello"},
        {"short pgm", pnm("P5", 4, 4, {1, 2, 3})},
        {"bad header", "P5\nx y\n255\n"},
        {"16-bit", "P5\n1 1\n65535\n\x01\x02"},
        {"huge", "P5\n99999 99999\n255\n"},
        {"cut jpeg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10)},
    };
    for (const bad_case &c : cases) {
        std::string path = dir_ + "/bad";
        ASSERT_TRUE(write_file(path, c.content));
        rgb_image img;
        std::string why;
        EXPECT_FALSE(load_picture(path, img, why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    rgb_image img;
    std::string why;
    EXPECT_FALSE(load_picture(dir_ + "/missing.jpg", img, why));
}

TEST_F(picture_test, PlacementModes)
{
    // In the 80 x 40 frame, fit doubles the 20 x 20 picture to 40 x 40, columns 20 to 59, so it
    // touches the top but not the left edge. Centre keeps 20 x 20, columns 30 to 49 and rows 10 to
    // 29, and touches neither.
    rgb_image white;
    white.width = 20;
    white.height = 20;
    white.rgb.assign(20 * 20 * 3, 255);
    struct mode_case {
        picture_mode mode;
        bool left_edge_white; // the frame is 80 x 40
        bool top_centre_white;
    };
    for (const mode_case &c : {mode_case{picture_mode::fit, false, true}, mode_case{picture_mode::stretch, true, true},
                               mode_case{picture_mode::centre, false, false}}) {
        std::vector<uint8_t> nv12;
        rgb_to_nv12(white, c.mode, 80, 40, nv12);
        ASSERT_EQ(nv12.size(), nv12_size(80, 40));
        EXPECT_EQ(y_at(nv12, 80, 40, 20), 255) << "centre is always the picture";
        EXPECT_EQ(y_at(nv12, 80, 0, 20) == 255, c.left_edge_white) << static_cast<int>(c.mode);
        EXPECT_EQ(y_at(nv12, 80, 40, 0) == 255, c.top_centre_white) << static_cast<int>(c.mode);
    }
}

TEST_F(picture_test, PatternMovesWithTheClock)
{
    std::vector<uint8_t> a, b, c;
    render_pattern(64, 48, 0, a);
    render_pattern(64, 48, 0, b);
    render_pattern(64, 48, 1000000, c);
    ASSERT_EQ(a.size(), nv12_size(64, 48));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST_F(picture_test, SceneShowsTheChosenPictureAndFollowsItsFile)
{
    std::string path = dir_ + "/pic.pgm";
    ASSERT_TRUE(write_file(path, pnm("P5", 2, 2, {30, 30, 30, 30})));
    set_env("TAMZU_FRAME_PICTURE", path);
    std::vector<uint8_t> out;
    camera_scene().render(16, 8, 1000000, out);
    ASSERT_EQ(out.size(), nv12_size(16, 8));
    const size_t centre = 4 * 16 + 8;
    EXPECT_EQ(out[centre], 30);
    EXPECT_EQ(out[0], 128) << "a square picture fits between grey bands";
    // The chroma plane starts after 16 * 8 = 128 luma bytes, and 128 is also the neutral chroma
    // value.
    EXPECT_EQ(out[16 * 8 + 2 * 4 + 4], 128) << "grey has no colour";

    // A new picture in the same file shows up once the file is looked at again.
    ASSERT_TRUE(write_file(path, pnm("P5", 2, 2, {90, 90, 90, 90, 0})));
    // The rewritten file has five bytes for a 2 x 2 picture, so its length differs from the first
    // one's, and the surplus byte must not stop it from loading.
    camera_scene().render(16, 8, 2000000, out);
    EXPECT_EQ(out[centre], 90);

    // A broken file falls back to the test pattern.
    ASSERT_TRUE(write_file(path, "broken"));
    camera_scene().render(16, 8, 3000000, out);
    std::vector<uint8_t> pattern;
    // The pattern depends on the clock, so it needs the same time as the scene's render to match.
    render_pattern(16, 8, 3000000, pattern);
    EXPECT_EQ(out, pattern);
}
