// sox-made speaker sounds and the gain of a daemon's next prompt; see
// speaker_sound.h.
#include "support/speaker_sound.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "support/bus_peers.h"
#include "support/proc.h"
#include "support/sandbox.h"

namespace {

const int kDialogsPort = 9810;
const char* const kProbeWav = "/tmp/gain_probe.wav";

}  // namespace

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

int gain_of_next_prompt(const std::string& trace, int timeout_ms)
{
    struct stat st;
    if (stat(kProbeWav, &st) != 0)
        make_wav(kProbeWav, 0.3, 520);
    long long sent_us = mono_ms() * 1000;
    if (bus_request(kDialogsPort, "/dialogs/prompt", std::string("<params><url>") + kProbeWav + "</url></params>",
                    timeout_ms)
            .code != 200)
        return -1;
    // Before its decode the prompt clears the speaker and sets the gain. A
    // frame still playing from before may be sent after that clear; the
    // prompt's own frames come after the gain setting.
    int gain = -1;
    wait_until(
        [&] {
            std::vector<traced_call> calls = read_traced_calls(trace);
            const traced_call* clear = first_traced_from(calls, "IMP_AO_ClearChnBuf", sent_us);
            const traced_call* set = clear ? first_traced_from(calls, "IMP_AO_SetGain", clear->us) : nullptr;
            const traced_call* frame = set ? first_traced_from(calls, "IMP_AO_SendFrame", set->us) : nullptr;
            if (!frame)
                return false;
            for (const traced_call& c : calls)
                if (c.name == "IMP_AO_SetGain" && c.us >= clear->us && c.us <= frame->us && c.result == 0)
                    gain = std::stoi(c.args.substr(c.args.rfind('=') + 1));
            return true;
        },
        timeout_ms);
    return gain;
}
