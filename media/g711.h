// G.711 expansion (ITU-T G.711, decoder side) of one code to a 16-bit
// linear sample: A-law for WAV files, mu-law for broadcast audio. Pure.
#pragma once

#include <cstdint>

int16_t g711_alaw_to_linear(uint8_t code);
int16_t g711_ulaw_to_linear(uint8_t code);
