// G.711 A-law and mu-law expansion to 16-bit samples.
#include "media/g711.h"

// Both decoders undo the code's bit inversion, rebuild a magnitude from a 4-bit step and a 3-bit
// segment, then apply the sign.
#define ALAW_EVEN_BITS 0x55
#define ULAW_BIAS 0x84

int16_t g711_alaw_to_linear(uint8_t code)
{
    code ^= ALAW_EVEN_BITS;
    int t = (code & 0x0F) << 4;
    int seg = (code & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else {
        t += 0x108;
        // Segments 0 and 1 share one step size, so shifting starts at 2.
        if (seg > 1)
            t <<= seg - 1;
    }
    return (int16_t)((code & 0x80) ? t : -t);
}

int16_t g711_ulaw_to_linear(uint8_t code)
{
    code = (uint8_t)~code;
    int t = ((code & 0x0F) << 3) + ULAW_BIAS;
    t <<= (code & 0x70) >> 4;
    // The bias comes off after the shift: code 0x00 gives 252 << 7 = 32256, hence -32124.
    return (int16_t)((code & 0x80) ? ULAW_BIAS - t : t - ULAW_BIAS);
}
