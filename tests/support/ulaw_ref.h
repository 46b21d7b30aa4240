// Reference G.711 mu-law expansion (ITU-T G.711) for tests and benchmarks,
// written apart from the product's decoder so that each checks the other.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

inline int16_t ulaw_ref(uint8_t code)
{
    int u = (uint8_t)~code;
    int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return (int16_t)((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// The 320 bytes of little-endian PCM that codes expand to.
inline std::string ulaw_ref_frame(const uint8_t* codes, size_t n)
{
    std::string pcm(n * 2, '\0');
    for (size_t i = 0; i < n; i++) {
        uint16_t s = (uint16_t)ulaw_ref(codes[i]);
        pcm[2 * i] = (char)(s & 0xFF);
        pcm[2 * i + 1] = (char)(s >> 8);
    }
    return pcm;
}
