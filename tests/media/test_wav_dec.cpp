// WAV decoding into pcm_data_fifo: the edge cases of the format as one
// table, paths that are no regular file (directory, FIFO, /dev/zero), which
// must be refused at once, and huge or crafted files, of which no more is
// read than the FIFO can take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "common/capture.h"
#include "media/g711.h"
#include "media/pcm_play.h"
#include "media/wav_dec.h"
#include "support/proc.h"
#include "wav_test_util.h"

namespace {

const std::vector<uint8_t> kSilence6(6 * 320, 0);

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> alaw_pcm(const std::vector<uint8_t>& codes)
{
    std::vector<uint8_t> out;
    for (uint8_t c : codes) {
        int16_t s = g711_alaw_to_linear(c);
        out.push_back((uint8_t)(s & 0xFF));
        out.push_back((uint8_t)((uint16_t)s >> 8));
    }
    return out;
}

// Chunks of 8 bytes with no content, n of them.
std::string empty_chunks(int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += wav_chunk("JUNK", "");
    return out;
}

// n bytes without a period (a ramp repeats every 256 bytes, so a block put
// in the wrong place could still match).
std::vector<uint8_t> noise(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        v[i] = (uint8_t)(x >> 24);
    }
    return v;
}

// Lengths around the sizes a decoder could read at once (powers of two,
// whole frames of both formats) and their multiples.
std::vector<size_t> long_lengths(void)
{
    std::vector<size_t> out;
    for (size_t base : {4000u, 4096u, 8000u, 8160u, 8192u, 16000u, 16320u, 16384u, 32640u, 32768u, 48960u, 65536u}) {
        for (size_t plus : {0u, 1u, 159u, 160u, 161u, 319u})
            out.push_back(base + plus);
        out.push_back(base - 1);
    }
    return out;
}

// Bytes the calling thread has read through read(2) and its kin so far.
long long thread_bytes_read()
{
    std::string io = read_file("/proc/thread-self/io");
    size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// Bytes the calling thread reads through read(2) and its kin while it
// decodes path, the read of the first count itself taken off; -1 without a
// count.
long long bytes_read_decoding(const std::string& path)
{
    std::string io = read_file("/proc/thread-self/io");
    size_t at = io.find("rchar: ");
    if (at == std::string::npos)
        return -1;
    long long before = std::stoll(io.substr(at + 7));
    stdout_capture cap;
    int result = tamzu_dec_wav(path.c_str());
    long long after = thread_bytes_read();
    cap.stop();
    if (result != 0 || after < 0)
        return -1;
    return after - before - (long long)io.size();
}

// A decode that logs (bytes past the data), so that what the first log line
// of the process reads once (the time zone) is not counted in a later one.
void decode_one_logging(const std::string& path)
{
    ASSERT_TRUE(write_file(path, wav_bytes({1, 16, "", ramp(100, 1), "JUNK"})));
    stdout_capture cap;
    EXPECT_EQ(tamzu_dec_wav(path.c_str()), 0);
    std::string out = cap.stop();
    EXPECT_NE(out.find("杂音"), std::string::npos) << out;
    pcm_data_fifo.byte_fifo_clear();
}

class wav_dec : public testing::Test {
protected:
    void SetUp() override { pcm_data_fifo.byte_fifo_clear(); }
    void TearDown() override { pcm_data_fifo.byte_fifo_clear(); }
    temp_dir dir_;
};

TEST_F(wav_dec, decodes_as_the_format_says)
{
    auto d1000 = ramp(1000, 1);
    auto d960 = ramp(960, 2);
    auto a1000 = ramp(1000, 3);
    std::string fact = wav_chunk("fact", std::string(4, '\x10'));
    struct row {
        const char* what;
        std::string file;
        int result;
        std::vector<uint8_t> want;
        const char* line;  // a pattern expected in the console output, or null
    } rows[] = {
        {"1000 PCM bytes: three frames, a padded one, six silent", wav_bytes({1, 16, "", d1000, ""}), 0,
         cat(cat(d1000, std::vector<uint8_t>(280, 0)), kSilence6), "pcm_data_fifo.used 3200\n"},
        {"a chunk after the data: the shared block is lost", wav_bytes({1, 16, "", d1000, wav_chunk("LIST", std::string(26, 'x'))}),
         0, cat(std::vector<uint8_t>(d1000.begin(), d1000.begin() + 960), kSilence6), "tamzu_dec_wav:L[0-9]+:杂音 "},
        {"960 bytes: three frames, a zero frame, six silent", wav_bytes({1, 16, "", d960, ""}), 0,
         cat(cat(d960, std::vector<uint8_t>(320, 0)), kSilence6), nullptr},
        {"A-law, 18-byte fmt and a fact chunk", wav_bytes({6, 18, fact, a1000, ""}), 0,
         cat(cat(alaw_pcm(a1000), std::vector<uint8_t>(240, 0)), kSilence6), "Format:6,"},
        {"A-law plays chunks after the data too", wav_bytes({6, 16, "", ramp(100, 4), "JUNK"}), 0,
         cat(cat(alaw_pcm(cat(ramp(100, 4), {'J', 'U', 'N', 'K'})), std::vector<uint8_t>(112, 0)), kSilence6),
         nullptr},
        {"format 3 is refused", wav_bytes({3, 16, "", ramp(640, 5), ""}), 0, kSilence6,
         "tamzu_dec_wav:L[0-9]+:Not Support Format! "},
        {"format 7 (mu-law) is refused", wav_bytes({7, 16, "", ramp(640, 5), ""}), 0, kSilence6,
         "Not Support Format!"},
        {"empty file", "", 0, kSilence6, "Channels:0,0,Format:0,BitsPerSample:0,offset:0\\n"},
        {"header cut short", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), 0, kSilence6, "Not Support Format!"},
        {"fmt size below 16 does not move back", wav_bytes({1, 16, "", ramp(320, 6), ""}).replace(16, 4, std::string("\x04\0\0\0", 4)),
         0, cat(cat(ramp(320, 6), std::vector<uint8_t>(320, 0)), kSilence6), nullptr},
        {"chunk size past the end of the file", wav_bytes({1, 16, std::string("JUNK\xff\xff\xff\xff", 8), ramp(320, 7), ""}),
         0, cat(std::vector<uint8_t>(320, 0), kSilence6), nullptr},
        {"63 chunks before the data are walked", wav_bytes({1, 16, empty_chunks(63), ramp(320, 9), ""}), 0,
         cat(cat(ramp(320, 9), std::vector<uint8_t>(320, 0)), kSilence6), nullptr},
        {"the walk gives up after 64 chunks", wav_bytes({1, 16, empty_chunks(64), ramp(320, 9), ""}), 0,
         cat(std::vector<uint8_t>(320, 0), kSilence6), "no data chunk among the first 64 chunks"},
        {"data size larger than the file", wav_bytes({1, 16, "", ramp(400, 8), ""}).replace(40, 4, std::string("\xff\xff\xff\xff", 4)),
         0, cat(cat(ramp(400, 8), std::vector<uint8_t>(240, 0)), kSilence6), nullptr},
    };
    for (const auto& r : rows) {
        std::string path = dir_.file("t.wav");
        ASSERT_TRUE(write_file(path, r.file));
        pcm_data_fifo.byte_fifo_clear();
        stdout_capture cap;
        int result = tamzu_dec_wav(path.c_str());
        std::string out = cap.stop();
        EXPECT_EQ(result, r.result) << r.what;
        std::vector<uint8_t> got = fifo_take_all();
        EXPECT_EQ(got.size(), r.want.size()) << r.what;
        EXPECT_TRUE(got == r.want) << r.what;
        if (r.line) {
            EXPECT_TRUE(std::regex_search(out, std::regex(r.line))) << r.what << "\n" << out;
        }
    }
}

TEST_F(wav_dec, long_files_are_played_byte_for_byte)
{
    std::string path = dir_.file("long.wav");
    const std::string tail = wav_chunk("LIST", std::string(40000, 'x'));
    for (size_t len : long_lengths()) {
        std::vector<uint8_t> data = noise(len, (uint32_t)len);
        struct row {
            const char* what;
            wav_spec file;
            std::vector<uint8_t> want;
        } rows[] = {
            // The last frame padded, a whole zero frame when the file ends
            // on a frame boundary.
            {"16-bit PCM to the end of the file", {1, 16, "", data, ""},
             cat(cat(data, std::vector<uint8_t>(PCM_FRAME_BYTES - len % PCM_FRAME_BYTES, 0)), kSilence6)},
            {"A-law to the end of the file", {6, 16, "", data, ""},
             cat(cat(alaw_pcm(data), std::vector<uint8_t>(PCM_FRAME_BYTES - 2 * len % PCM_FRAME_BYTES, 0)),
                 kSilence6)},
            // The frame that data and chunk share is lost.
            {"16-bit PCM before a long chunk", {1, 16, "", data, tail},
             cat(std::vector<uint8_t>(data.begin(), data.begin() + (long)(len / PCM_FRAME_BYTES * PCM_FRAME_BYTES)),
                 kSilence6)},
        };
        for (const auto& r : rows) {
            ASSERT_TRUE(write_file(path, wav_bytes(r.file)));
            pcm_data_fifo.byte_fifo_clear();
            stdout_capture cap;
            EXPECT_EQ(tamzu_dec_wav(path.c_str()), 0) << r.what << ", " << len << " bytes";
            cap.stop();
            std::vector<uint8_t> got = fifo_take_all();
            EXPECT_EQ(got.size(), r.want.size()) << r.what << ", " << len << " bytes";
            EXPECT_TRUE(got == r.want) << r.what << ", " << len << " bytes";
        }
    }
}

TEST_F(wav_dec, a_path_that_is_no_regular_file_is_refused_at_once)
{
    std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct row {
        std::string path;
        const char* error;
    } rows[] = {{dir_.file("missing.wav"), "No such file or directory"},
                {"", "No such file or directory"},
                {dir_.path(), "Invalid argument"},
                {fifo, "Invalid argument"},
                {"/dev/zero", "Invalid argument"}};
    for (const auto& r : rows) {
        pcm_data_fifo.byte_fifo_clear();
        stdout_capture cap;
        EXPECT_EQ(tamzu_dec_wav(r.path.c_str()), -1) << r.path;
        std::string out = cap.stop();
        EXPECT_EQ(out, "Open input file failed:" + r.path + " \nerror:" + r.error) << r.path;
        EXPECT_EQ(pcm_data_fifo.byte_fifo_used(), 0) << "FIFO untouched: " << r.path;
    }
    stdout_capture quiet;
    EXPECT_EQ(tamzu_dec_wav(nullptr), -1);
    quiet.stop();
}

TEST_F(wav_dec, a_file_longer_than_the_free_room_keeps_what_fits)
{
    std::string path = dir_.file("long.wav");
    ASSERT_TRUE(write_file(path, wav_bytes({1, 16, "", std::vector<uint8_t>(PCM_DATA_FIFO_SIZE + 3200, 1), ""})));
    stdout_capture cap;
    EXPECT_EQ(tamzu_dec_wav(path.c_str()), 0);
    cap.stop();
    EXPECT_EQ(pcm_data_fifo.byte_fifo_used(), 1638 * 320) << "whole frames only, the rest dropped";
}

TEST_F(wav_dec, reads_no_more_than_the_fifo_takes)
{
    // Sparse files: the length costs nothing to make, but every byte read
    // costs the decoding thread (the bus receive thread, the main loop).
    const off_t huge = 2000000000;
    const int room = PCM_DATA_FIFO_SIZE;
    struct row {
        const char* what;
        std::string head;  // the rest of the file is a hole
        int stored;        // bytes already in the FIFO
        long long most;    // bytes the decode may read
        int frames;        // frames it stores
    } rows[] = {
        {"A-law with data size 0xFFFFFFFF", wav_bytes({6, 16, "", {}, ""}).replace(40, 4, "\xff\xff\xff\xff"), 0,
         room / 2 + 4096, room / PCM_FRAME_BYTES},
        {"16-bit PCM with data size 0xFFFFFFFF", wav_bytes({1, 16, "", {}, ""}).replace(40, 4, "\xff\xff\xff\xff"), 0,
         room + 4096, room / PCM_FRAME_BYTES},
        {"16-bit PCM into a FIFO with ten frames of room", wav_bytes({1, 16, "", {}, ""}).replace(40, 4, "\xff\xff\xff\xff"),
         room - 10 * PCM_FRAME_BYTES, 10 * PCM_FRAME_BYTES + 4096, 10},
        {"200000 empty chunks and no data", wav_bytes({1, 16, empty_chunks(200000), {}, ""}).substr(0, 36 + 8 * 200000),
         0, 4096, 1 + 6},
    };
    for (const auto& r : rows) {
        std::string path = dir_.file("huge.wav");
        ASSERT_TRUE(write_file(path, r.head));
        if (r.head.size() < 100) {
            ASSERT_EQ(truncate(path.c_str(), huge), 0);
        }
        pcm_data_fifo.byte_fifo_clear();
        std::vector<uint8_t> fill((size_t)r.stored, 0x11);
        if (r.stored > 0) {
            ASSERT_EQ(pcm_data_fifo.byte_fifo_write(fill.data(), r.stored), r.stored);
        }
        stdout_capture cap;
        long long before = thread_bytes_read();
        EXPECT_EQ(tamzu_dec_wav(path.c_str()), 0) << r.what;
        long long read_bytes = thread_bytes_read() - before;
        std::string out = cap.stop();
        ASSERT_GE(before, 0) << "no read count for this thread";
        EXPECT_LE(read_bytes, r.most) << r.what;
        EXPECT_EQ(pcm_data_fifo.byte_fifo_used(), r.stored + r.frames * PCM_FRAME_BYTES) << r.what;
        unlink(path.c_str());
    }
}

TEST_F(wav_dec, reads_what_it_stores_and_the_frame_refused)
{
    // However much room the FIFO has, the decode reads the 44 header bytes,
    // the frames that fit and the one frame the FIFO refuses.
    const int size = PCM_DATA_FIFO_SIZE;
    const int frame_rooms[] = {0, 1, 10, 33, 51, 52, 60, 102, 103, 300, 1000};
    decode_one_logging(dir_.file("log.wav"));
    for (int format : {1, 6}) {
        std::string path = dir_.file("huge.wav");
        ASSERT_TRUE(write_file(path, wav_bytes({(int16_t)format, 16, "", {}, ""}).replace(40, 4, "\xff\xff\xff\xff")));
        ASSERT_EQ(truncate(path.c_str(), 2000000000), 0);
        const int file_frame = format == 1 ? PCM_FRAME_BYTES : PCM_FRAME_BYTES / 2;
        for (int frames : frame_rooms) {
            for (int odd : {0, 100}) {
                int room = frames * PCM_FRAME_BYTES + odd;
                int stored = size - room;
                pcm_data_fifo.byte_fifo_clear();
                std::vector<uint8_t> fill((size_t)stored, 0x11);
                ASSERT_EQ(pcm_data_fifo.byte_fifo_write(fill.data(), stored), stored);
                EXPECT_EQ(bytes_read_decoding(path), 44 + (long long)(frames + 1) * file_frame)
                    << "format " << format << ", room " << room;
                EXPECT_EQ(pcm_data_fifo.byte_fifo_used(), stored + frames * PCM_FRAME_BYTES)
                    << "format " << format << ", room " << room;
            }
        }
        unlink(path.c_str());
    }
}

TEST_F(wav_dec, reads_no_frame_past_the_one_that_leaves_the_data)
{
    // 16-bit PCM stops at the first frame holding bytes past the data chunk,
    // so the chunks after the data are not read beyond that frame.
    std::string path = dir_.file("tail.wav");
    const std::string tail = wav_chunk("LIST", std::string(100000, 'x'));
    decode_one_logging(dir_.file("log.wav"));
    for (size_t len : long_lengths()) {
        ASSERT_TRUE(write_file(path, wav_bytes({1, 16, "", noise(len, 5), tail})));
        pcm_data_fifo.byte_fifo_clear();
        long long frames = (long long)(len / PCM_FRAME_BYTES);
        EXPECT_EQ(bytes_read_decoding(path), 44 + (frames + 1) * PCM_FRAME_BYTES) << len << " bytes";
        EXPECT_EQ(pcm_data_fifo.byte_fifo_used(), (frames + 6) * PCM_FRAME_BYTES) << len << " bytes";
    }
}

} // namespace
