// sox-made speaker sounds; see speaker_sound.h.
#include "support/speaker_sound.h"

#include <gtest/gtest.h>

#include "support/proc.h"
#include "support/sandbox.h"

void make_wav(const std::string& path, double seconds, int hz)
{
    ASSERT_EQ(sh("sox -n -r 8000 -c 1 -b 16 -e signed-integer '" + path + "' synth " + std::to_string(seconds) +
                 " sine " + std::to_string(hz) + " vol 0.5 2>/dev/null"),
              0);
}

std::string raw_of(const std::string& wav)
{
    std::string raw = wav + ".raw";
    if (sh("sox '" + wav + "' -t raw -e signed-integer -b 16 -L '" + raw + "'") != 0)
        return "";
    return read_file(raw);
}
