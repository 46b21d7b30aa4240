// Speed of the speaker path, printed for a person to read; the speaker is the
// host stand-in's, which plays 16 bytes per millisecond of the monotonic clock.
//  1. start latency: a 320-byte frame written into an idle pcm_data_fifo until
//     the playback thread's IMP_AO_SendFrame returns (p50, p99 of 1000 starts);
//  2. underruns while 60 s of a WAV stream through the FIFO into the paced
//     speaker: gaps between sends longer than one frame while data waits, and
//     moments the speaker itself ran dry;
//  3. byte_fifo throughput of 320-byte write and read pairs against plain
//     memcpy of the same bytes in and out of a ring of the same size;
//  4. tamzu_dec_wav of a WAV that fills the FIFO, in-process into memory,
//     against sox decoding a file 64 times as long to raw PCM into /dev/null,
//     its process start and exit (a run on a one-frame file) taken off and
//     the rest scaled to the decoder's file; once for 16-bit PCM, where the
//     decoder copies 320-byte frames while sox converts every sample, and
//     once for A-law, where both convert every sample;
//  5. huge or crafted WAV files (2 GB sparse A-law and PCM, 200000 empty
//     chunks): how long a decode holds the bus receive thread or the main loop.
// Needs sox. Usage: speaker_bench [starts] [stream seconds]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "common/byte_fifo.h"
#include "media/pcm_play.h"
#include "media/wav_dec.h"
#include "platform/imp_host.h"
#include "support/proc.h"

// The trace of the stand-in, read from where the last call stopped.
struct trace_reader {
    std::string path;
    off_t offset = 0;
    std::string partial;

    // Return stamps (µs) of the successful SendFrame calls traced since the last call.
    std::vector<long long> new_sends()
    {
        std::vector<long long> out;
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return out;
        char buf[65536];
        ssize_t n;
        while ((n = pread(fd, buf, sizeof(buf), offset)) > 0) {
            offset += n;
            partial.append(buf, (size_t)n);
        }
        close(fd);
        size_t start = 0, nl;
        while ((nl = partial.find('\n', start)) != std::string::npos) {
            std::string line = partial.substr(start, nl - start);
            start = nl + 1;
            if (line.rfind("IMP_AO_SendFrame ", 0) == 0 && line.find(" -> 0 @") != std::string::npos)
                out.push_back(atoll(line.c_str() + line.rfind('@') + 1));
        }
        partial.erase(0, start);
        return out;
    }
};

static void bench_start_latency(trace_reader& tr, int starts)
{
    std::vector<double> lat_ms;
    uint8_t frame[PCM_FRAME_BYTES] = {};
    srand(7);
    for (int i = 0; i < starts; i++) {
        usleep(25000 + rand() % 10000);  // idle: the last frame played, any phase of the 10 ms poll
        tr.new_sends();
        long long t0 = now_us();
        pcm_data_fifo.byte_fifo_write(frame, sizeof(frame));
        std::vector<long long> sends;
        while ((sends = tr.new_sends()).empty())
            usleep(200);
        lat_ms.push_back((double)(sends.front() - t0) / 1000.0);
    }
    printf("start latency, %d starts: p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 <= 15 ms)\n", starts,
           percentile(lat_ms, 0.5), percentile(lat_ms, 0.99), percentile(lat_ms, 1.0));
}

static bool run(const std::string& cmd)
{
    return system(cmd.c_str()) == 0;
}

static void bench_underruns(trace_reader& tr, const std::string& dir, int seconds)
{
    std::string wav = dir + "/stream.wav", raw = dir + "/stream.raw";
    if (!run("sox -n -r 8000 -c 1 -b 16 " + wav + " synth " + std::to_string(seconds) +
             " sine 200-3000 vol 0.5 2>/dev/null") ||
        !run("sox " + wav + " -t raw -e signed-integer -b 16 -L " + raw)) {
        printf("underruns: sox failed\n");
        return;
    }
    std::string pcm = read_file(raw);
    size_t frames = pcm.size() / PCM_FRAME_BYTES;
    tr.new_sends();
    // A writer keeps about one second queued, as a decoder of a long file
    // followed by the playback would; every frame is in time.
    long long t0 = now_us();
    std::thread writer([&] {
        for (size_t i = 0; i < frames; i++) {
            long long due = t0 + (long long)i * 20000 - 1000000;
            long long wait = due - now_us();
            if (wait > 0)
                usleep((useconds_t)wait);
            while (pcm_data_fifo.byte_fifo_write(pcm.data() + i * PCM_FRAME_BYTES, PCM_FRAME_BYTES) == 0)
                usleep(1000);
        }
    });
    std::vector<long long> sends;
    while (sends.size() < frames) {
        usleep(100000);
        std::vector<long long> more = tr.new_sends();
        sends.insert(sends.end(), more.begin(), more.end());
        if (now_us() - t0 > (long long)(seconds + 10) * 1000000)
            break;
    }
    writer.join();
    int gaps = 0, dry = 0;
    double worst = 0;
    long long play_end = 0;  // when the speaker has played what it was given
    for (size_t i = 0; i < sends.size(); i++) {
        if (i > 0) {
            double gap = (double)(sends[i] - sends[i - 1]) / 1000.0;
            worst = std::max(worst, gap);
            gaps += gap > 20.0 + 2.0;
            dry += sends[i] > play_end + 1000;
        }
        play_end = std::max(play_end, sends[i]) + 20000;
    }
    printf("underruns over %d s (%zu frames sent of %zu): %d gaps over one frame (+2 ms slack), worst gap %.2f ms, "
           "speaker ran dry %d times (target 0)\n",
           seconds, sends.size(), frames, gaps, worst, dry);
}

static void bench_fifo_throughput(void)
{
    const int pairs = 2000000;
    byte_fifo f(PCM_DATA_FIFO_SIZE);
    std::vector<uint8_t> in(PCM_FRAME_BYTES, 1), out(PCM_FRAME_BYTES), ring(PCM_DATA_FIFO_SIZE);
    long long t0 = now_us();
    long long sum = 0;
    for (int i = 0; i < pairs; i++) {
        in[0] = (uint8_t)i;
        f.byte_fifo_write(in.data(), PCM_FRAME_BYTES);
        f.byte_fifo_read(out.data(), PCM_FRAME_BYTES);
        sum += out[0];
    }
    long long t1 = now_us();
    // The baseline: the same 320-byte copies in and out of a ring of the
    // same size, the position moved by an add and a compare (no division),
    // without the lock and the all-or-nothing checks.
    size_t pos = 0;
    const size_t last = ring.size() - PCM_FRAME_BYTES;
    for (int i = 0; i < pairs; i++) {
        in[0] = (uint8_t)i;
        memcpy(ring.data() + pos, in.data(), PCM_FRAME_BYTES);
        memcpy(out.data(), ring.data() + pos, PCM_FRAME_BYTES);
        pos += PCM_FRAME_BYTES;
        if (pos > last)
            pos = 0;
        sum += out[0];
    }
    long long t2 = now_us();
    double fifo_mb = (double)pairs * PCM_FRAME_BYTES / (double)(t1 - t0);
    double copy_mb = (double)pairs * PCM_FRAME_BYTES / (double)(t2 - t1);
    printf("byte_fifo 320-byte write+read pairs: %.0f MB/s (%.0f ns a pair); plain memcpy in+out of a ring: %.0f MB/s; "
           "ratio fifo/memcpy time %.2f (check %lld)\n",
           fifo_mb, (double)(t1 - t0) * 1000.0 / pairs, copy_mb, (double)(t1 - t0) / (double)(t2 - t1), sum & 1);
}

// Runs cmd as a process and adds its wall time (ms) to runs.
static void process_ms(const std::string& cmd, std::vector<double>& runs)
{
    long long t0 = now_us();
    run(cmd);
    runs.push_back((double)(now_us() - t0) / 1000.0);
}

// One file kind of the decode comparison: how sox makes its files and what
// each side does with their samples, as the report says it.
struct decode_kind {
    const char* name;
    const char* sox_make;  // sox's output options for the kind
    const char* ours;      // what tamzu_dec_wav does with the samples
    const char* theirs;    // what sox does with them
};

static const decode_kind decode_kinds[] = {
    // tamzu_dec_wav reads the data in blocks and writes each whole 320-byte
    // frame into the FIFO as it is, no sample touched; sox reads every sample
    // into its 32-bit internal form and converts it back to 16 bits.
    {"16-bit PCM", "-b 16", "copies the file's 320-byte frames, converts no sample",
     "reads every sample, converts it to 32 bits and back and writes it"},
    // Both sides expand every A-law byte to a 16-bit sample; sox by way of
    // its 32-bit form.
    {"A-law", "-e a-law -b 8", "expands every sample through G.711",
     "decodes every sample to 32 bits, converts it to 16 and writes it"},
};

static void bench_decode(const std::string& dir, const decode_kind& kind)
{
    std::string wav = dir + "/big.wav", tiny = dir + "/tiny.wav", huge = dir + "/huge.wav";
    std::string make = std::string("sox -n -r 8000 -c 1 ") + kind.sox_make + " ";
    // 262122 samples, which as 16-bit PCM with its 44-byte header make a file
    // of the FIFO's 524288 bytes (as A-law, with its 58, one of 262180): 1638
    // whole frames fill the FIFO, and the samples of the short last frame are
    // read (A-law ones also expanded) into a frame the full FIFO refuses. For
    // sox also a file 64 times as long, so that its decode outweighs its
    // process start, and a one-frame file. tamzu_dec_wav decodes into the
    // FIFO in memory, so sox writes its raw PCM into /dev/null: neither
    // stores the result.
    if (!run(make + wav + " synth 32.76525 sine 300-2500 vol 0.5 2>/dev/null") ||
        !run(make + huge + " synth 2097.0 sine 300-2500 vol 0.5 2>/dev/null") ||
        !run(make + tiny + " synth 0.02 sine 300 vol 0.5 2>/dev/null")) {
        printf("decode: sox failed\n");
        return;
    }
    double wav_bytes = (double)read_file(wav).size(), huge_bytes = (double)read_file(huge).size();
    std::vector<double> ours, sox_huge, sox_tiny;
    int stored = 0;
    FILE* saved = stdout;
    // sox runs as a process: the time of a run on the one-frame file (start,
    // exit) is taken off its run on the long file, in interleaved runs, and
    // the rest scaled to the size of the file that tamzu_dec_wav decodes.
    for (int i = 0; i < 10; i++) {
        pcm_data_fifo.byte_fifo_clear();
        stdout = fopen("/dev/null", "w");
        long long t0 = now_us();
        tamzu_dec_wav(wav.c_str());
        long long t1 = now_us();
        fclose(stdout);
        stdout = saved;
        stored = pcm_data_fifo.byte_fifo_used();
        ours.push_back((double)(t1 - t0) / 1000.0);
        process_ms("sox " + huge + " -t raw -e signed-integer -b 16 -L /dev/null", sox_huge);
        process_ms("sox " + tiny + " -t raw -e signed-integer -b 16 -L /dev/null", sox_tiny);
    }
    unlink(huge.c_str());
    pcm_data_fifo.byte_fifo_clear();
    double net = (percentile(sox_huge, 0.5) - percentile(sox_tiny, 0.5)) * wav_bytes / huge_bytes;
    printf("decode of a %.0f-byte %s WAV: tamzu_dec_wav median %.2f ms in-process into the FIFO (%s; %d bytes "
           "stored); sox to raw PCM in /dev/null (%s) median %.2f ms for a %.0f-byte file and %.2f ms for a "
           "one-frame file (process start and exit), so %.2f ms for %.0f bytes; ratio tamzu_dec_wav/sox %.2f\n",
           wav_bytes, kind.name, percentile(ours, 0.5), kind.ours, stored, kind.theirs, percentile(sox_huge, 0.5),
           huge_bytes, percentile(sox_tiny, 0.5), net, wav_bytes, net > 0 ? percentile(ours, 0.5) / net : 0.0);
}

// Huge or crafted files: how long one decode holds its caller, the bus
// receive thread (a prompt or a one-time play, which the bus answers only
// after) or the main loop (a repetition, whose timers wait meanwhile). The
// playback thread drains at the speaker's pace throughout.
static void bench_hostile(const std::string& dir)
{
    const std::string header = std::string("RIFF\xff\xff\xff\xffWAVEfmt \x10\0\0\0", 20);
    const std::string fmt_tail("\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0", 15);
    struct file {
        const char* what;
        std::string path, head;
    } files[] = {
        {"2 GB sparse A-law, data size 0xFFFFFFFF", dir + "/alaw.wav",
         header + "\x06" + fmt_tail + std::string("data\xff\xff\xff\xff", 8)},
        {"2 GB sparse 16-bit PCM, data size 0xFFFFFFFF", dir + "/pcm.wav",
         header + "\x01" + fmt_tail + std::string("data\xff\xff\xff\xff", 8)},
        {"200000 empty chunks", dir + "/chunks.wav", header + "\x01" + fmt_tail},
    };
    for (int i = 0; i < 200000; i++)
        files[2].head += std::string("JUNK\0\0\0\0", 8);
    FILE* saved = stdout;
    for (const file& f : files) {
        if (!write_file(f.path, f.head) || (f.head.size() < 100 && truncate(f.path.c_str(), 2000000000) != 0)) {
            printf("hostile files: cannot make %s\n", f.path.c_str());
            return;
        }
        // A prompt: the FIFO cleared, then the decode; a repetition: every
        // 2 s a decode into what the previous ones left.
        std::vector<double> prompt, repeat;
        for (int i = 0; i < 10; i++) {
            stdout = fopen("/dev/null", "w");
            pcm_data_fifo.byte_fifo_clear();
            long long t0 = now_us();
            tamzu_dec_wav(f.path.c_str());
            prompt.push_back((double)(now_us() - t0) / 1000.0);
            fclose(stdout);
            stdout = saved;
        }
        pcm_data_fifo.byte_fifo_clear();
        for (int i = 0; i < 5; i++) {
            if (i > 0)
                usleep(2000000);
            stdout = fopen("/dev/null", "w");
            long long t0 = now_us();
            tamzu_dec_wav(f.path.c_str());
            repeat.push_back((double)(now_us() - t0) / 1000.0);
            fclose(stdout);
            stdout = saved;
        }
        printf("%s: bus held by a prompt's decode median %.2f ms, max %.2f ms (target: bus answered within 400 ms); "
               "main loop held by each 2 s repetition max %.2f ms (target under 100 ms)\n",
               f.what, percentile(prompt, 0.5), percentile(prompt, 1.0), percentile(repeat, 1.0));
        unlink(f.path.c_str());
    }
    pcm_data_fifo.byte_fifo_clear();
}

int main(int argc, char** argv)
{
    int starts = argc > 1 ? atoi(argv[1]) : 1000;
    int seconds = argc > 2 ? atoi(argv[2]) : 60;
    char dir[] = "/tmp/speaker-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    std::string trace = std::string(dir) + "/trace.txt";
    setenv("TAMZU_PLATFORM_TRACE", trace.c_str(), 1);
    setenv("TAMZU_PLATFORM_TRACE_TIME", "1", 1);
    imp_host_reset();

    bench_fifo_throughput();
    for (const decode_kind& k : decode_kinds)
        bench_decode(dir, k);

    // The playback thread prints its start lines; keep the report readable.
    fflush(stdout);
    int out = dup(1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    play_pcm_thread_create();
    trace_reader tr;
    tr.path = trace;
    usleep(300000);
    fflush(stdout);
    dup2(out, 1);
    bench_start_latency(tr, starts);
    bench_underruns(tr, dir, seconds);
    bench_hostile(dir);
    run(std::string("rm -rf ") + dir);
    // The playback thread never stops: end without tearing down the FIFO under it.
    fflush(stdout);
    _exit(0);
}
