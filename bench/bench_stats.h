// Order statistics and a clock for the benchmarks.
#pragma once

#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <vector>

// The sample at fraction p (0 smallest, 0.5 median, 1 largest) of the sorted
// samples, the nearest rank from smallest to largest; 0 without samples.
template <typename T>
double percentile(std::vector<T> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return (double)v[std::min(i, v.size() - 1)];
}

// Monotonic microseconds.
inline int64_t now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}
