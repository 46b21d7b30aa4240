/* Runs two programs alternately, each RUNS times, and prints the median wall
 * time of each and their ratio. Alternating keeps a change of machine load
 * from favouring one of them. Standard output of both goes to /dev/null; a
 * run that does not exit with status 0 fails the benchmark.
 *
 *   webapi_bench_runner RUNS PROGRAM_A PROGRAM_B */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define WARMUP_RUNS 20

extern char** environ;

static double now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

/* Wall time of one run in microseconds, or -1 when it failed. */
static double run_once(const char* program)
{
    posix_spawn_file_actions_t fa;
    char* argv[] = {(char*)program, NULL};
    pid_t pid;
    int status;
    double start;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    start = now_us();
    if (posix_spawn(&pid, program, &fa, NULL, argv, environ) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return now_us() - start;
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
    int runs, i;
    double *a, *b;
    if (argc != 4 || (runs = atoi(argv[1])) <= 0) {
        fprintf(stderr, "usage: %s RUNS PROGRAM_A PROGRAM_B\n", argv[0]);
        return 2;
    }
    a = calloc((size_t)runs, sizeof(*a));
    b = calloc((size_t)runs, sizeof(*b));
    if (!a || !b)
        return 1;
    for (i = 0; i < WARMUP_RUNS; i++) {
        if (run_once(argv[2]) < 0 || run_once(argv[3]) < 0) {
            fprintf(stderr, "a warm-up run failed\n");
            return 1;
        }
    }
    for (i = 0; i < runs; i++) {
        a[i] = run_once(argv[2]);
        b[i] = run_once(argv[3]);
        if (a[i] < 0 || b[i] < 0) {
            fprintf(stderr, "run %d failed\n", i);
            return 1;
        }
    }
    double ma = median(a, runs), mb = median(b, runs);
    printf("runs:              %d of each, alternating\n", runs);
    printf("webapi median:     %.1f us\n", ma);
    printf("round trip median: %.1f us\n", mb);
    printf("ratio:             %.2f (target <= 1.5)\n", ma / mb);
    free(a);
    free(b);
    return 0;
}
