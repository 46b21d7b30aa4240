// Shared pieces of the video port's tests: a fixture that runs each test on
// a freshly reset platform stand-in with a call trace, trace queries, and
// picture checks (JPEG header, ffprobe).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/capture.h"
#include "t31_video_port/t31_video.h"

class video_platform_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the named platform calls fail ("NAME" or "NAME:N", comma list)
    // and resets the stand-in so that it reads them.
    void set_faults(const std::string& list);
    // Sets TAMZU_PLATFORM_RING_SIZE and resets the stand-in.
    void set_ring_size(unsigned size);

    // Trace lines "NAME args -> result", in call order.
    std::vector<std::string> trace() const;
    // Lines of calls named name (exact name, then a blank).
    std::vector<std::string> calls(const std::string& name) const;
    // Index of the first trace line that starts with prefix at or after
    // from; -1 when none.
    int find_call(const std::string& prefix, int from = 0) const;

    temp_dir dir_;
    std::string trace_path_;

private:
    chn_conf_row saved_table_[FS_CHN_NUM];
};

// Width and height from the first start-of-frame marker of a JPEG file;
// false when the file is no JPEG (no SOI, no EOI at the end, no SOF).
bool jpeg_size(const std::string& data, int* width, int* height);

// True when ffprobe can be run here.
bool have_ffprobe();
// "codec,width,height,frames" of the first video stream of path as ffprobe
// decodes it (frames counted by decoding), or "" when ffprobe fails.
std::string ffprobe_video(const std::string& path, const std::string& format);
