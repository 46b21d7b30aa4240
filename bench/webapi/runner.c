/* Runs programs in turn, each RUNS times, and prints for each the median
 * wall time and the median CPU time (user and system) of one run, and both
 * as a ratio to the last program, the baseline. Taking turns keeps a change
 * of machine load from favouring one of them; the CPU time hardly depends on
 * the load at all. Standard output of every run goes to /dev/null; a run
 * that does not exit with status 0 fails the benchmark.
 *
 *   webapi_bench_runner RUNS TARGET_RATIO LABEL=PROGRAM... LABEL=BASELINE */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define WARMUP_RUNS 20
#define MAX_PROGRAMS 8

extern char** environ;

struct program {
    const char* label;
    const char* path;
    double* wall_us;
    double* cpu_us;
};

static double now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static double timeval_us(struct timeval tv)
{
    return tv.tv_sec * 1e6 + tv.tv_usec;
}

/* One run: wall and CPU time in microseconds; -1 when it failed. */
static int run_once(const char* path, double* wall_us, double* cpu_us)
{
    posix_spawn_file_actions_t fa;
    char* argv[] = {(char*)path, NULL};
    struct rusage ru;
    pid_t pid;
    int status, rc;
    double start;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    start = now_us();
    rc = posix_spawn(&pid, path, &fa, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    *wall_us = now_us() - start;
    *cpu_us = timeval_us(ru.ru_utime) + timeval_us(ru.ru_stime);
    return 0;
}

static int cmp(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static double median(double* v, int n)
{
    qsort(v, (size_t)n, sizeof(*v), cmp);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv)
{
    struct program p[MAX_PROGRAMS];
    int runs, count = argc - 3, i, k;
    double target, wall, cpu;
    if (argc < 5 || count > MAX_PROGRAMS || (runs = atoi(argv[1])) <= 0 || (target = atof(argv[2])) <= 0) {
        fprintf(stderr, "usage: %s RUNS TARGET_RATIO LABEL=PROGRAM... LABEL=BASELINE (at most %d)\n", argv[0],
                MAX_PROGRAMS);
        return 2;
    }
    for (k = 0; k < count; k++) {
        char* eq = strchr(argv[3 + k], '=');
        if (!eq) {
            fprintf(stderr, "%s: not LABEL=PROGRAM\n", argv[3 + k]);
            return 2;
        }
        *eq = '\0';
        p[k].label = argv[3 + k];
        p[k].path = eq + 1;
        p[k].wall_us = calloc((size_t)runs, sizeof(double));
        p[k].cpu_us = calloc((size_t)runs, sizeof(double));
        if (!p[k].wall_us || !p[k].cpu_us)
            return 1;
    }
    for (i = 0; i < WARMUP_RUNS; i++) {
        for (k = 0; k < count; k++) {
            if (run_once(p[k].path, &wall, &cpu) != 0) {
                fprintf(stderr, "a warm-up run of %s failed\n", p[k].label);
                return 1;
            }
        }
    }
    for (i = 0; i < runs; i++) {
        for (k = 0; k < count; k++) {
            if (run_once(p[k].path, &p[k].wall_us[i], &p[k].cpu_us[i]) != 0) {
                fprintf(stderr, "run %d of %s failed\n", i, p[k].label);
                return 1;
            }
        }
    }
    for (k = 0; k < count; k++) {
        p[k].wall_us[0] = median(p[k].wall_us, runs);
        p[k].cpu_us[0] = median(p[k].cpu_us, runs);
    }
    const struct program* base = &p[count - 1];
    printf("runs: %d of each, in turn; ratios against %s (target <= %.2f)\n", runs, base->label, target);
    printf("%-20s %12s %12s %10s %10s\n", "program", "wall median", "CPU median", "wall x", "CPU x");
    for (k = 0; k < count; k++) {
        printf("%-20s %9.1f us %9.1f us %10.2f %10.2f\n", p[k].label, p[k].wall_us[0], p[k].cpu_us[0],
               p[k].wall_us[0] / base->wall_us[0], p[k].cpu_us[0] / base->cpu_us[0]);
        free(p[k].wall_us);
        free(p[k].cpu_us);
    }
    return 0;
}
