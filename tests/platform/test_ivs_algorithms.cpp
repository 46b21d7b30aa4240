// The IVS algorithms of the stand-in, called directly on pictures made here:
// the scripted person detector, the analysis schedule, the version switch,
// and code scanning with zbar on QR codes made by qrencode and an EAN-13
// drawn here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/capture.h"
#include "platform/imp.h"
#include "support/camera_view.h"
#include "support/proc.h"
#include "support/sandbox.h"

namespace {

// Calls the person detector and the code scanner directly, with no pipeline, on NV12 pictures
// built in memory. nv12_frame holds a picture and stamps it with a number and a time, while
// persons_algorithm and scanner each create one algorithm, own its result buffer and release the
// algorithm when they go. In process, 1 means that a result was written to the buffer and 0 that
// none was made. Results are read in place, so the next call on the same object overwrites them.
const int kWidth = 1280;
const int kHeight = 720;
const int64_t kFrameUs = 40000;  // 25 pictures a second

// An NV12 picture of 1280 x 720 showing pic in its middle on white.
struct nv12_frame {
    // A full-size brightness plane followed by a half-size colour plane, 1382400 bytes. All bytes
    // start at 128, which is neutral colour; the constructor then turns only the brightness plane
    // white.
    std::vector<uint8_t> bytes;
    IMPFrameInfo info{};

    explicit nv12_frame(const gray_picture& pic = gray_picture())
        : bytes((size_t)kWidth * kHeight * 3 / 2, 128)
    {
        memset(bytes.data(), 255, (size_t)kWidth * kHeight);
        // pic must not be larger than the frame, or these offsets turn negative. A picture of 476
        // x 200 starts at column 402, row 260.
        int x0 = (kWidth - pic.width) / 2, y0 = (kHeight - pic.height) / 2;
        for (int y = 0; y < pic.height; y++)
            memcpy(&bytes[(size_t)(y0 + y) * kWidth + x0], &pic.px[(size_t)y * pic.width], pic.width);
        info.width = kWidth;
        info.height = kHeight;
        info.pixfmt = PIX_FMT_NV12;
        info.size = (uint32_t)bytes.size();
        // Points into this object's own bytes, so they must not be resized, and a copy of the
        // object would still refer to the original's buffer.
        info.virAddr = (uintptr_t)bytes.data();
    }
    const IMPFrameInfo* at(uint32_t seq)
    {
        // Each call restamps the one info and returns it again, so a single picture can play a
        // whole run. Number 24 gets the time 960000, in microseconds.
        info.seq = seq;
        info.timeStamp = (int64_t)seq * kFrameUs;
        return &info;
    }
};

struct persons_algorithm {
    IMPIVSInterface* inf = nullptr;
    std::vector<uint8_t> out;

    persons_algorithm(const std::string& script, int frame_skip = 0)
    {
        // The detector gets its script through the environment. The variable is set only around
        // Init, so the path has to be taken there and cannot leak into a later test.
        setenv("TAMZU_PLATFORM_PERSONS", script.c_str(), 1);
        persondet_param p;
        memset(&p, 0, sizeof(p));
        p.frame_skip = frame_skip;
        inf = PersonDetInterfaceInit(&p);
        unsetenv("TAMZU_PLATFORM_PERSONS");
        // The algorithm states how large its result is. After a failed Init the buffer stays empty
        // and process must not be called.
        out.resize(inf ? inf->resultSize : 0);
    }
    ~persons_algorithm() { PersonDetInterfaceExit(inf); }
    int process(const IMPFrameInfo* f) { return inf->process(inf, f, out.data()); }
    const persondet_param_output_t* result() const { return (const persondet_param_output_t*)out.data(); }
};

TEST(persons_script, each_line_is_one_person_in_order)
{
    temp_dir dir;
    std::string path = dir.file("persons");
    // The middle line does not parse and is skipped, so the third line becomes person 1. It has no
    // sixth number, and its track_id reads as 0.
    ASSERT_TRUE(write_file(path, "300 100 500 600 0.8734 7\nno person here\n10 20 30 40 1\n"));
    persons_algorithm a(path);
    ASSERT_NE(a.inf, nullptr);
    nv12_frame f;
    ASSERT_EQ(a.process(f.at(0)), 1);
    const persondet_param_output_t* r = a.result();
    ASSERT_EQ(r->count, 2);
    EXPECT_EQ(r->person[0].x0, 300);
    EXPECT_EQ(r->person[0].y0, 100);
    EXPECT_EQ(r->person[0].x1, 500);
    EXPECT_EQ(r->person[0].y1, 600);
    EXPECT_FLOAT_EQ(r->person[0].confidence, 0.8734f);
    EXPECT_EQ(r->person[0].track_id, 7);
    EXPECT_EQ(r->person[1].x0, 10);
    EXPECT_EQ(r->person[1].track_id, 0);
}

TEST(persons_script, missing_empty_none_and_crowded_scripts)
{
    std::string crowd;
    // Person i runs from x = i to i + 1, so x0 tells which line a stored person came from.
    for (int i = 0; i < 60; i++)
        crowd += std::to_string(i) + " 0 " + std::to_string(i + 1) + " 1 nan\n";
    struct row {
        std::string script;
        int made;   // process result: 1 a result, 0 none
        int count;
    };
    temp_dir dir;
    std::string empty = dir.file("empty"), none = dir.file("none"), crowded = dir.file("crowded");
    ASSERT_TRUE(write_file(empty, "") && write_file(none, "none\n1 2 3 4 0.5\n") && write_file(crowded, crowd));
    // A missing or empty script still makes a result, with count 0. A first line of none makes no
    // result at all, even though a valid person follows it.
    const row rows[] = {{"/tmp/no-such-persons-file", 1, 0}, {empty, 1, 0}, {none, 0, 0}, {crowded, 1, 60}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.script);
        persons_algorithm a(r.script);
        nv12_frame f;
        EXPECT_EQ(a.process(f.at(0)), r.made);
        if (r.made) {
            EXPECT_EQ(a.result()->count, r.count);
        }
    }
    // The record holds 50 persons; the count says how many there were.
    persons_algorithm a(crowded);
    nv12_frame f;
    ASSERT_EQ(a.process(f.at(0)), 1);
    // The last slot holds the fiftieth line, so the first 50 are kept in order. The confidence
    // needs isnan, because nan equals nothing, itself included.
    EXPECT_EQ(a.result()->person[49].x0, 49);
    EXPECT_TRUE(std::isnan(a.result()->person[49].confidence));
}

TEST(persons_script, one_result_every_frame_skip_plus_one_pictures_also_when_pictures_are_lost)
{
    persons_algorithm a("", 23);
    nv12_frame f;
    std::vector<uint32_t> analysed;
    for (uint32_t seq = 0; seq < 120; seq++) {
        // The gap lies between the due pictures 24 and 48. A schedule that counted calls would
        // come to 63 next instead of 48.
        if (seq >= 30 && seq < 45)
            continue;  // pictures the frame source never delivered
        if (a.process(f.at(seq)) == 1)
            analysed.push_back(seq);
    }
    EXPECT_EQ(analysed, (std::vector<uint32_t>{0, 24, 48, 72, 96}));
}

// An algorithm that sees only every third picture for long (its channel
// keeps just the newest picture while it is busy) still analyses one every
// frame_skip + 1 pictures of the camera, not of what it saw.
TEST(persons_script, the_schedule_follows_the_cameras_pictures_when_most_never_reach_the_algorithm)
{
    persons_algorithm a("", 23);
    nv12_frame f;
    std::vector<uint32_t> analysed;
    // Counting calls would analyse only 0 and 72 here, since 24 calls cover 72 pictures.
    for (uint32_t seq = 0; seq < 120; seq += 3)
        if (a.process(f.at(seq)) == 1)
            analysed.push_back(seq);
    EXPECT_EQ(analysed, (std::vector<uint32_t>{0, 24, 48, 72, 96}));
}

TEST(persons_script, the_version_can_be_changed_for_tests)
{
    EXPECT_EQ(PersonDetGetVersion(), PERSONDET_VERSION);
    // Read as hexadecimal without a prefix. The new value must count at the very next call, and
    // text that is not a number falls back to the built-in version.
    setenv("TAMZU_PLATFORM_PERSONDET_VERSION", "10119", 1);
    EXPECT_EQ(PersonDetGetVersion(), 0x10119);
    setenv("TAMZU_PLATFORM_PERSONDET_VERSION", "zz", 1);
    EXPECT_EQ(PersonDetGetVersion(), PERSONDET_VERSION);
    unsetenv("TAMZU_PLATFORM_PERSONDET_VERSION");
}

// ---- Code scanning ----

struct scanner {
    IMPIVSInterface* inf = nullptr;
    std::vector<uint8_t> out;

    explicit scanner(std::vector<int32_t> types = {SCANCODE_TYPE_QRCODE})
    {
        scancode_param p;
        // Entries beyond the given types stay 0. The caller must not pass more types than p.types
        // has room for.
        memset(&p, 0, sizeof(p));
        for (size_t i = 0; i < types.size(); i++)
            p.types[i] = types[i];
        inf = ScanCodeInterfaceInit(&p);
        out.resize(inf ? inf->resultSize : 0);
    }
    ~scanner() { ScanCodeInterfaceExit(inf); }
    const scancode_result* scan(nv12_frame& f, uint32_t seq)
    {
        // Cleared so that nothing from an earlier scan can pass for a new result. A null return
        // means that no result was made, while a result with count 0 means that nothing was found.
        memset(out.data(), 0, out.size());
        return inf->process(inf, f.at(seq), out.data()) == 1 ? (const scancode_result*)out.data() : nullptr;
    }
};

bool have_qrencode()
{
    // command -v exits with 0 only when the shell finds the program. Tests that need QR pictures
    // are skipped without it.
    return sh("command -v qrencode >/dev/null") == 0;
}

TEST(code_scanning, a_qr_code_in_view_is_decoded_with_its_type_and_text)
{
    if (!have_qrencode())
        GTEST_SKIP() << "qrencode is not installed";
    scanner s;
    ASSERT_NE(s.inf, nullptr);
    // The markup characters show that the text comes back unescaped, all 11 characters of it.
    nv12_frame f(qr_picture("tamzu <&> 1"));
    const scancode_result* r = s.scan(f, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->count, 1);
    EXPECT_STREQ(r->codes[0].type_name, "QRCODE");
    EXPECT_STREQ(r->codes[0].text, "tamzu <&> 1");
    EXPECT_EQ(r->codes[0].length, 11);
    EXPECT_EQ(r->timestamp, 0);
}

TEST(code_scanning, texts_stay_valid_after_the_next_decode_and_nothing_in_view_gives_count_0)
{
    if (!have_qrencode())
        GTEST_SKIP() << "qrencode is not installed";
    scanner s;
    nv12_frame two(side_by_side(qr_picture("left"), qr_picture("right")));
    const scancode_result* r = s.scan(two, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->count, 2);
    // Copied before the second scan, which clears the buffer that r points into.
    scancode_code first[2] = {r->codes[0], r->codes[1]};
    nv12_frame blank;
    r = s.scan(blank, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 0);
    std::vector<std::string> texts = {first[0].text, first[1].text};
    // Sorted so that the test does not depend on which code is found first.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"left", "right"}));
}

// EAN-13 bars of a 13-digit code, one character a module ('1' dark).
std::string ean13_modules(const std::string& digits)
{
    static const char* const l[] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                    "0110001", "0101111", "0111011", "0110111", "0001011"};
    static const char* const g[] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                                    "0111001", "0000101", "0010001", "0001001", "0010111"};
    static const char* const parity[] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                         "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};
    std::string bars = "101";
    for (int i = 1; i <= 6; i++) {
        int d = digits[i] - '0';
        // The first digit is not drawn but chooses the table for each of the next six. For
        // 4006381333931 it is 4, LGLLGG, so the first 0 is drawn as 0001101 and the second as
        // 0100111.
        bars += parity[digits[0] - '0'][i - 1] == 'L' ? l[d] : g[d];
    }
    bars += "01010";
    for (int i = 7; i <= 12; i++) {
        std::string r = l[digits[i] - '0'];
        // The right half uses the l patterns with dark and light swapped: 3 turns from 0111101
        // into 1000010.
        for (char& c : r)
            c = c == '0' ? '1' : '0';
        bars += r;
    }
    // 3 + 42 + 5 + 42 + 3 gives 95 modules. The thirteenth digit is drawn as given, so the caller
    // supplies a correct check digit.
    return bars + "101";
}

TEST(code_scanning, other_symbols_carry_their_own_type_name_and_only_listed_types_are_read)
{
    const std::string code = "4006381333931";
    std::string bars = ean13_modules(code);
    // Each module is 4 pixels wide, with 12 white modules on either side: (95 + 24) * 4 makes 476
    // pixels, and the first bar starts at column 48.
    const int module = 4, quiet = 12;
    gray_picture pic((int)(bars.size() + 2 * quiet) * module, 200, 255);
    for (size_t i = 0; i < bars.size(); i++)
        if (bars[i] == '1')
            for (int y = 0; y < pic.height; y++)
                memset(&pic.px[(size_t)y * pic.width + (quiet + i) * module], 0, module);
    nv12_frame f(pic);

    scanner ean({SCANCODE_TYPE_EAN13, SCANCODE_TYPE_QRCODE});
    const scancode_result* r = ean.scan(f, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->count, 1);
    EXPECT_STREQ(r->codes[0].type_name, "EAN-13");
    EXPECT_STREQ(r->codes[0].text, code.c_str());

    // The default list holds only the QR type, so the same picture must give a result with count
    // 0, not a missing one.
    scanner qr_only;
    r = qr_only.scan(f, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 0);
}

}  // namespace
