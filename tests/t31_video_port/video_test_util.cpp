// Fixture and checks shared by the video port's tests.
#include "video_test_util.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include <unistd.h>

#include "platform/imp_host.h"
#include "support/proc.h"
#include "t31_video_port/t31_video_internal.h"

void video_platform_test::SetUp()
{
    trace_path_ = dir_.file("trace.txt");
    unlink(trace_path_.c_str());
    setenv("TAMZU_PLATFORM_TRACE", trace_path_.c_str(), 1);
    unsetenv("TAMZU_PLATFORM_FAIL");
    unsetenv("TAMZU_PLATFORM_RING_SIZE");
    unsetenv("TAMZU_FRAME_PICTURE");
    imp_host_reset();
    memcpy(saved_table_, chn_conf, sizeof(chn_conf));
    video_made = video_port_made();
    imp_log_options = 0;
}

void video_platform_test::TearDown()
{
    unsetenv("TAMZU_PLATFORM_TRACE");
    unsetenv("TAMZU_PLATFORM_FAIL");
    unsetenv("TAMZU_PLATFORM_RING_SIZE");
    imp_host_reset();
    memcpy(chn_conf, saved_table_, sizeof(chn_conf));
    video_made = video_port_made();
    imp_log_options = 0;
}

void video_platform_test::set_faults(const std::string& list)
{
    setenv("TAMZU_PLATFORM_FAIL", list.c_str(), 1);
    imp_host_reset();
}

void video_platform_test::set_ring_size(unsigned size)
{
    setenv("TAMZU_PLATFORM_RING_SIZE", std::to_string(size).c_str(), 1);
    imp_host_reset();
}

std::vector<std::string> video_platform_test::trace() const
{
    std::vector<std::string> lines;
    std::istringstream in(read_whole_lines(trace_path_));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> video_platform_test::calls(const std::string& name) const
{
    std::vector<std::string> out;
    // Comparing one character more than the name takes in the blank, so "IMP_Encoder_Destroy" does
    // not match a line of IMP_Encoder_DestroyChn.
    for (const std::string& line : trace())
        if (line.compare(0, name.size() + 1, name + " ") == 0)
            out.push_back(line);
    return out;
}

int video_platform_test::find_call(const std::string& prefix, int from) const
{
    std::vector<std::string> lines = trace();
    // A negative start counts as 0, so a -1 from an earlier search begins again at the top.
    for (int i = from < 0 ? 0 : from; i < (int)lines.size(); i++)
        if (lines[i].compare(0, prefix.size(), prefix) == 0)
            return i;
    return -1;
}

bool jpeg_size(const std::string& d, int* width, int* height)
{
    const unsigned char* p = (const unsigned char*)d.data();
    size_t n = d.size();
    // The length test comes first, since p[n - 2] would lie outside the data of a very short file.
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[n - 2] != 0xFF || p[n - 1] != 0xD9)
        return false;
    size_t i = 2;
    while (i + 4 <= n) {
        if (p[i] != 0xFF)
            return false;
        unsigned marker = p[i + 1];
        // The length is stored high byte first and counts its own two bytes but not the marker.
        // With 00 10 at a segment starting at 2, len is 16 and the next marker is at 2 + 2 + 16 =
        // 20.
        size_t len = ((size_t)p[i + 2] << 8) | p[i + 3];
        // Markers C0 to CF start a frame, except C4 (Huffman tables), C8 (reserved) and CC
        // (arithmetic coding conditions).
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (i + 9 > n)
                return false;
            *height = (p[i + 5] << 8) | p[i + 6];
            *width = (p[i + 7] << 8) | p[i + 8];
            return true;
        }
        // Even a stored length of 0 moves i on by 2, so the loop ends on damaged files too.
        i += 2 + len;
    }
    return false;
}

#define FFPROBE_PATH "/usr/bin/ffprobe"

bool have_ffprobe()
{
    return access(FFPROBE_PATH, X_OK) == 0;
}

std::string ffprobe_video(const std::string& path, const std::string& format)
{
    std::string out, err;
    std::vector<std::string> argv = {FFPROBE_PATH, "-v", "error"};
    if (!format.empty()) {
        argv.push_back("-f");
        argv.push_back(format);
    }
    for (const char* a : {"-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0"})
        argv.push_back(a);
    argv.push_back(path);
    if (run_process(argv, &out, &err, proc_options(), 60000) != 0)
        return "";
    // The line end is removed so that callers can compare the result with plain text.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}
