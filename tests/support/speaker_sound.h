// What tests play on the speaker: sox-made WAV files of a tone, and their
// samples as sox decodes them (8 kHz, 16-bit little-endian mono), which is
// what the stand-in speaker must get.
#pragma once

#include <string>

// A WAV of a sine tone at path; a failed sox run fails the test.
void make_wav(const std::string& path, double seconds, int hz);
// The samples of the WAV at path; empty when sox cannot decode it.
std::string raw_of(const std::string& wav);
