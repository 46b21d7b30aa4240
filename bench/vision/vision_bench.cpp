// Speed of the camera's seeing in the running daemon, printed for a person to
// read:
//  1. the analysis period (every 24th picture of the 25-per-second channel),
//     from the detector's per-picture lines;
//  2. latency from a scripted person appearing in the rectangle to
//     "/ui/move/result" at the user-interface process;
//  3. latency from a new QR code appearing in the camera's picture to
//     "/ui/qrcode/result" (the camera looks at its picture file every 250 ms);
//  4. CPU use of the daemon with nothing in view: scanning alone, and
//     detection and scanning together.
// The daemon keeps its fixed paths and ports, so the program runs itself
// inside tools/sandbox.sh (root needed). Usage: vision_bench [runs]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "support/bus_peers.h"
#include "support/camera_view.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "support/sandbox_reexec.h"

static const char* const kPersons = "/tmp/persons.txt";
static const char* const kView = "/tmp/view.pgm";
static const int kStartMs = 15000;
static const int kWaitMs = 8000;
static const int kPeriodSampleMs = 12000;
static const int kCpuSampleS = 10;

static void script_persons(const std::string& lines)
{
    write_file(std::string(kPersons) + ".new", lines);
    rename((std::string(kPersons) + ".new").c_str(), kPersons);
}

static std::string sys_xml(int motion_enable)
{
    // Rectangle: the left half of the picture; no pause after a hit.
    return "<sys><motion><enable>" + std::to_string(motion_enable) +
           "</enable><start><x>0</x><y>0</y></start><end><x>50</x><y>100</y></end><timeout>0</timeout>"
           "</motion></sys>\n";
}

static bool start_daemon(test_process& daemon, int motion_enable)
{
    sandbox_write("/tamzu/data/sys.xml", sys_xml(motion_enable));
    unlink("/var/talk.txt");
    proc_options opt;
    opt.env = {std::string("TAMZU_PLATFORM_PERSONS=") + kPersons, std::string("TAMZU_FRAME_PICTURE=") + kView};
    if (!daemon.start({TAMZU_MAIN_BIN}, opt))
        return false;
    return wait_until([] { return read_file("/var/talk.txt").find("Create qrcode_thread") != std::string::npos; },
                      kStartMs);
}

static void stop_daemon(test_process& daemon)
{
    daemon.signal(SIGTERM);
    daemon.wait(kStartMs);
}

// Median interval between the detector's per-picture lines while a person
// stands outside the rectangle.
static double analysis_period_ms(test_process& daemon)
{
    script_persons("900 100 1000 600 0.9\n");
    const std::string needle = "web range:";
    std::vector<long long> seen;
    int count = 0;
    long long end = mono_ms() + kPeriodSampleMs;
    while (mono_ms() < end) {
        int n = count_in(daemon.out(), needle);
        for (; count < n; count++)
            seen.push_back(mono_ms());
        usleep(2000);
    }
    script_persons("");
    std::vector<double> gaps;
    for (size_t i = 2; i < seen.size(); i++)  // the first line may predate the sample
        gaps.push_back((double)(seen[i] - seen[i - 1]));
    return percentile(gaps, 0.5);
}

static std::vector<double> person_latencies(fake_ui& ui, int runs, double period_ms)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> phase(0, (int)period_ms);
    std::vector<double> out;
    for (int i = 0; i < runs; i++) {
        usleep((useconds_t)phase(rng) * 1000);
        size_t before = ui.requests("/ui/move/result").size();
        long long t0 = mono_ms();
        script_persons("100 100 300 600 0.9\n");
        if (!ui.wait_for("/ui/move/result", before + 1, kWaitMs)) {
            fprintf(stderr, "person run %d: no report\n", i);
            continue;
        }
        out.push_back((double)(ui.requests("/ui/move/result")[before].mono_ms - t0));
        script_persons("");
        usleep((useconds_t)(2 * period_ms) * 1000);  // let the detector see the empty script
    }
    return out;
}

static std::vector<double> qr_latencies(fake_ui& ui, int runs, double period_ms)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> phase(0, (int)period_ms);
    std::vector<double> out;
    for (int i = 0; i < runs; i++) {
        gray_picture code = qr_picture("bench-code-" + std::to_string(i));
        usleep((useconds_t)phase(rng) * 1000);
        size_t before = ui.requests("/ui/qrcode/result").size();
        long long t0 = mono_ms();
        show_picture(kView, code);
        if (!ui.wait_for("/ui/qrcode/result", before + 1, kWaitMs)) {
            fprintf(stderr, "qr run %d: no report\n", i);
            continue;
        }
        out.push_back((double)(ui.requests("/ui/qrcode/result")[before].mono_ms - t0));
        show_picture(kView, gray_picture(1280, 720, 128));
        usleep((useconds_t)(2 * period_ms) * 1000);
    }
    return out;
}

// Percent of one core that pid used over seconds.
static double cpu_percent(pid_t pid, int seconds)
{
    auto ticks = [pid] {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        unsigned long utime = 0, stime = 0;
        if (close != std::string::npos)
            sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
        return utime + stime;
    };
    unsigned long a = ticks();
    long long t0 = mono_ms();
    sleep((unsigned)seconds);
    unsigned long b = ticks();
    double elapsed_s = (double)(mono_ms() - t0) / 1000.0;
    return 100.0 * (double)(b - a) / (double)sysconf(_SC_CLK_TCK) / elapsed_s;
}

static void print_latencies(const char* what, const std::vector<double>& v, double period_ms)
{
    double p50 = percentile(v, 0.5), p99 = percentile(v, 0.99);
    printf("%-34s runs %3zu  p50 %7.1f ms  p99 %7.1f ms  p50/period %.2f  p99/period %.2f\n", what, v.size(), p50,
           p99, p50 / period_ms, p99 / period_ms);
}

int main(int argc, char** argv)
{
    if (!in_sandbox()) {
        if (geteuid() != 0) {
            fprintf(stderr, "vision_bench needs root: it runs the daemon in private namespaces\n");
            return 1;
        }
        return reexec_in_sandbox(argc, argv, TAMZU_SANDBOX_SCRIPT, TAMZU_BINARY_DIR);
    }
    int runs = argc > 1 ? atoi(argv[1]) : 40;
    if (runs <= 0)
        runs = 40;
    fake_ui ui;
    if (!ui.start()) {
        fprintf(stderr, "cannot serve the user-interface port\n");
        return 1;
    }
    script_persons("");
    show_picture(kView, gray_picture(1280, 720, 128));

    test_process scan_only;
    if (!start_daemon(scan_only, 0)) {
        fprintf(stderr, "daemon did not come up\n");
        return 1;
    }
    sleep(2);
    double cpu_scan = cpu_percent(scan_only.pid(), kCpuSampleS);
    stop_daemon(scan_only);

    test_process daemon;
    if (!start_daemon(daemon, 1)) {
        fprintf(stderr, "daemon did not come up\n");
        return 1;
    }
    sleep(2);
    double cpu_both = cpu_percent(daemon.pid(), kCpuSampleS);
    double period = analysis_period_ms(daemon);
    printf("analysis period (every 24th picture)  %.1f ms (nominal 960 ms)\n", period);
    if (period <= 0) {
        fprintf(stderr, "no analysis period measured\n");
        stop_daemon(daemon);
        return 1;
    }
    print_latencies("person appears -> /ui/move/result", person_latencies(ui, runs, period), period);
    print_latencies("QR code appears -> /ui/qrcode/result", qr_latencies(ui, runs, period), period);
    printf("daemon CPU, nothing in view: scanning %.1f %% of one core, detection and scanning %.1f %%\n", cpu_scan,
           cpu_both);
    // Each restart is a poll of 1000 ms that found no result against the
    // 960 ms period: a late picture or a slow decode on a busy machine.
    int starts = count_in(read_file("/var/talk.txt"), "Create qrcode_thread");
    printf("QR thread restarts during the latency runs: %d\n", starts > 0 ? starts - 1 : 0);
    stop_daemon(daemon);
    return 0;
}
