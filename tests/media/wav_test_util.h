// WAV files for the decoder tests: a RIFF header with a fmt chunk of 16 or
// more bytes, optional chunks around the data, and what pcm_data_fifo holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct wav_spec {
    int16_t format = 1;
    uint32_t fmt_size = 16;  // bytes beyond 16 are zero
    std::string before_data;  // whole chunks between fmt and data
    std::vector<uint8_t> data;
    std::string after_data;   // bytes after the data chunk
};

std::string wav_bytes(const wav_spec& w);
// A chunk: 4-byte id, 32-bit little-endian size, content.
std::string wav_chunk(const char* id, const std::string& content);
// Everything stored in pcm_data_fifo, taken out.
std::vector<uint8_t> fifo_take_all(void);
std::vector<uint8_t> ramp(int n, int start);
