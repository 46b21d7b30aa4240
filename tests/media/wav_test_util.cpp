// WAV builders for the decoder tests; see wav_test_util.h.
#include "wav_test_util.h"

#include "media/pcm_play.h"

// Assembles WAV files in memory, field by field in little-endian order whatever the host, and
// drains the decoder's FIFO for comparison.
static void put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s.push_back((char)((v >> (8 * i)) & 0xFF));
}

static void put16(std::string& s, uint16_t v)
{
    s.push_back((char)(v & 0xFF));
    s.push_back((char)(v >> 8));
}

std::string wav_chunk(const char* id, const std::string& content)
{
    std::string s(id, 4);
    put32(s, (uint32_t)content.size());
    return s + content;
}

std::string wav_bytes(const wav_spec& w)
{
    std::string fmt;
    put16(fmt, (uint16_t)w.format);
    put16(fmt, 1);
    put32(fmt, 8000);
    // Byte rate is 8000 samples times the block size: 16000 for format 1, while any other format
    // is described as 8-bit.
    put32(fmt, w.format == 1 ? 16000 : 8000);
    put16(fmt, w.format == 1 ? 2 : 1);
    put16(fmt, w.format == 1 ? 16 : 8);
    fmt.resize(w.fmt_size, '\0');
    // With a 16-byte fmt and nothing before the data, the data size sits at offset 12 + 24 + 4 =
    // 40, where tests patch it.
    std::string body = "WAVE" + wav_chunk("fmt ", fmt) + w.before_data +
                       wav_chunk("data", std::string(w.data.begin(), w.data.end())) + w.after_data;
    std::string s = "RIFF";
    put32(s, (uint32_t)body.size());
    return s + body;
}

std::vector<uint8_t> fifo_take_all(void)
{
    std::vector<uint8_t> out((size_t)pcm_data_fifo.byte_fifo_used());
    // A short read yields an empty vector, never a partial one.
    if (!out.empty() && pcm_data_fifo.byte_fifo_read(out.data(), (int)out.size()) != (int)out.size())
        out.clear();
    return out;
}

std::vector<uint8_t> ramp(int n, int start)
{
    std::vector<uint8_t> v((size_t)n);
    for (int i = 0; i < n; i++)
        v[(size_t)i] = (uint8_t)(start + i * 13);
    return v;
}
