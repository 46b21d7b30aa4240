// Speed of the speaker path, printed for a person to read; the speaker is the
// host stand-in's, which plays 16 bytes per millisecond of the monotonic clock.
//  1. start latency: a 320-byte frame written into an idle pcm_data_fifo until
//     the playback thread's IMP_AO_SendFrame returns (p50, p99 of 1000 starts);
//  2. underruns while 60 s of a WAV stream through the FIFO into the paced
//     speaker: gaps between sends longer than one frame while data waits, and
//     moments the speaker itself ran dry;
//  3. byte_fifo throughput of 320-byte write and read pairs against memcpy of
//     the same bytes in and out;
//  4. tamzu_dec_wav of a 512 KiB WAV against sox decoding the same file.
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
    size_t pos = 0;
    for (int i = 0; i < pairs; i++) {
        in[0] = (uint8_t)i;
        memcpy(ring.data() + pos, in.data(), PCM_FRAME_BYTES);
        memcpy(out.data(), ring.data() + pos, PCM_FRAME_BYTES);
        pos = (pos + PCM_FRAME_BYTES) % (ring.size() - PCM_FRAME_BYTES);
        sum += out[0];
    }
    long long t2 = now_us();
    double fifo_mb = (double)pairs * PCM_FRAME_BYTES / (double)(t1 - t0);
    double copy_mb = (double)pairs * PCM_FRAME_BYTES / (double)(t2 - t1);
    printf("byte_fifo 320-byte write+read pairs: %.0f MB/s (%.0f ns a pair); memcpy in+out: %.0f MB/s; "
           "ratio fifo/memcpy time %.2f (check %lld)\n",
           fifo_mb, (double)(t1 - t0) * 1000.0 / pairs, copy_mb, (double)(t1 - t0) / (double)(t2 - t1), sum & 1);
}

static void bench_decode(const std::string& dir)
{
    std::string wav = dir + "/big.wav";
    // 524288 bytes in all: 44 header bytes and 524244 bytes of PCM.
    if (!run("sox -n -r 8000 -c 1 -b 16 " + wav + " synth 32.76525 sine 300-2500 vol 0.5 2>/dev/null")) {
        printf("decode: sox failed\n");
        return;
    }
    std::string size = std::to_string(read_file(wav).size());
    std::vector<double> ours, theirs;
    FILE* saved = stdout;
    for (int i = 0; i < 20; i++) {
        pcm_data_fifo.byte_fifo_clear();
        stdout = fopen("/dev/null", "w");
        long long t0 = now_us();
        tamzu_dec_wav(wav.c_str());
        long long t1 = now_us();
        fclose(stdout);
        stdout = saved;
        ours.push_back((double)(t1 - t0) / 1000.0);
        long long s0 = now_us();
        run("sox " + wav + " -t raw -e signed-integer -b 16 -L " + dir + "/big.raw");
        theirs.push_back((double)(now_us() - s0) / 1000.0);
    }
    pcm_data_fifo.byte_fifo_clear();
    printf("decode of a %s-byte WAV: tamzu_dec_wav median %.2f ms, sox (process included) median %.2f ms, "
           "ratio %.2f\n",
           size.c_str(), percentile(ours, 0.5), percentile(theirs, 0.5), percentile(ours, 0.5) / percentile(theirs, 0.5));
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
    bench_decode(dir);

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
    run(std::string("rm -rf ") + dir);
    // The playback thread never stops: end without tearing down the FIFO under it.
    fflush(stdout);
    _exit(0);
}
