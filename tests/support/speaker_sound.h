// What tests play on the speaker: sox-made WAV files of a tone, and their
// samples as sox decodes them (8 kHz, 16-bit little-endian mono), which is
// what the stand-in speaker must get; and the music gain a running daemon
// sets for its next prompt.
#pragma once

#include <string>

// A WAV of a sine tone at path; a failed sox run fails the test.
void make_wav(const std::string& path, double seconds, int hz);
// The samples of the WAV at path; empty when sox cannot decode it.
std::string raw_of(const std::string& wav);

// The gain the speaker plays the daemon's next prompt at: sends a short
// prompt to "/dialogs/prompt" (port 9810) and returns the gain of the last
// IMP_AO_SetGain before the prompt's first frame reached the speaker, read
// from the stand-in's timed call trace (the daemon runs with
// TAMZU_PLATFORM_TRACE=trace and TAMZU_PLATFORM_TRACE_TIME=1). The prompt
// sets the music gain from the music volume as it stands at that moment, so
// after a settings reload this is the new "/sys/volume/music" row's gain.
// -1 when the prompt was not answered, or set no gain, or no frame followed
// within timeout_ms.
int gain_of_next_prompt(const std::string& trace, int timeout_ms = 5000);
