// Times two operations side by side: rounds of each in turn, so that a machine that speeds up
// or slows down meanwhile touches both alike; each figure is the median round's nanoseconds
// per call. An operation returns false when a call failed, which ends the program.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench
{

constexpr int rounds = 9;             // odd, so that the median is one round
constexpr double round_seconds = 0.2; // long against the clock's resolution and a call
constexpr int batch = 64;             // calls between two readings of the clock

struct side_by_side {
    double ours_ns, theirs_ns;
    double ratio() const
    {
        return ours_ns / theirs_ns;
    }
};

template <typename Op> double one_round(Op &op)
{
    using clock = std::chrono::steady_clock;
    long calls = 0;
    auto start = clock::now();
    auto until = start + std::chrono::duration<double>(round_seconds);
    auto now = start;
    do {
        for (int i = 0; i < batch; i++)
            if (!op()) {
                fprintf(stderr, "bench: a call failed\n");
                exit(1);
            }
        calls += batch;
        now = clock::now();
    } while (now < until);
    return std::chrono::duration<double, std::nano>(now - start).count() / double(calls);
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename Ours, typename Theirs> side_by_side compare(Ours ours, Theirs theirs)
{
    std::vector<double> a, b;
    for (int r = 0; r < rounds; r++) {
        a.push_back(one_round(ours));
        b.push_back(one_round(theirs));
    }
    return {median(a), median(b)};
}

} // namespace bench
