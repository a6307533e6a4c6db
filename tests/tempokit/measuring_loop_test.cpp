// The measuring macro: count adaptation, acceptance windows, per-site counts and the two outer
// forms, on scripted runs.
#include "timing_fixture.h"

#include <cstdint>
#include <vector>

using MeasuringLoop = TimingTest;

namespace
{

uint64 body_runs;

struct inner_result {
    uint64 usecs, n, runs;
};

// One measuring site shared by every call, so its count carries over between rows.
inner_result measure_shared_site(int enough)
{
    body_runs = 0;
    BENCH_INNER(++body_runs, enough);
    return {usecs_spent(), get_n(), body_runs};
}

inner_result measure_at_site_a(uint64 per_iteration)
{
    body_runs = 0;
    BENCH_INNER((fake_clock::advance(per_iteration), ++body_runs), 50000);
    return {usecs_spent(), get_n(), body_runs};
}

inner_result measure_at_site_b(uint64 per_iteration)
{
    body_runs = 0;
    BENCH_INNER((fake_clock::advance(per_iteration), ++body_runs), 50000);
    return {usecs_spent(), get_n(), body_runs};
}

// A fresh site for every row: a template instantiated per row number.
template <int Row> inner_result measure_fresh(int enough)
{
    body_runs = 0;
    BENCH_INNER(++body_runs, enough);
    return {usecs_spent(), get_n(), body_runs};
}

result_t current_results()
{
    result_t r;
    get_results(&r);
    return r;
}

} // namespace

TEST_F(MeasuringLoop, GrowsTheCountUntilARunFillsTheInterval)
{
    // 1 µs per iteration: counts 1, 8, 64 and 512, then 512 / 512 * 55000 + 1.
    inner_result first = measure_at_site_a(1);
    EXPECT_EQ(55001u, first.usecs);
    EXPECT_EQ(55001u, first.n);
    EXPECT_EQ(1u + 8 + 64 + 512 + 55001, first.runs);

    // The same site starts from where it ended; another site starts from 1 again.
    inner_result again = measure_at_site_a(1);
    EXPECT_EQ(55001u, again.runs);
    inner_result other = measure_at_site_b(1);
    EXPECT_EQ(first.runs, other.runs);
}

TEST_F(MeasuringLoop, AcceptanceWindowsAndCountAdaptation)
{
    struct row {
        int enough;
        std::vector<uint64> runs;
        uint64 usecs, n;
    };
    const row rows[] = {
        {1000, {1000}, 1000, 1}, // inside 0.99..1.2: kept with its own count
        {1000, {990}, 990, 1},
        {1000, {1200}, 1200, 1},
        {1000, {960}, 960, 2},                 // 0.95..0.99: kept, count grown to 1/960*1100+1
        {1000, {950}, 950, 2},                 // exactly 0.95 ends the loop
        {1000, {949, 1000}, 1000, 2},          // below 0.95: discarded, run again grown
        {1000, {10, 10, 10, 1300}, 1300, 434}, // above 1.2: kept, count shrunk 512/1300*1100+1
        {1000, {1201}, 1201, 1},
        {100000, {150, 100000}, 100000, 8},   // 150 µs or less: times eight
        {100000, {151, 100000}, 100000, 729}, // over 150 µs: 1/151*110000+1
    };
    // Each row needs a site of its own, starting at count 1.
    inner_result (*const sites[])(int) = {
        measure_fresh<0>, measure_fresh<1>, measure_fresh<2>, measure_fresh<3>, measure_fresh<4>,
        measure_fresh<5>, measure_fresh<6>, measure_fresh<7>, measure_fresh<8>, measure_fresh<9>,
    };
    static_assert(std::size(sites) == std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const row &r = rows[i];
        SCOPED_TRACE(testing::Message() << "row " << i << ", enough " << r.enough);
        for (uint64 d : r.runs)
            fake_clock::script_run(d);
        inner_result got = sites[i](r.enough);
        EXPECT_EQ(r.usecs, got.usecs);
        EXPECT_EQ(r.n, got.n);
        EXPECT_EQ(0u, fake_clock::scripted_left()) << "the loop took fewer runs than scripted";
    }
}

TEST_F(MeasuringLoop, CountCarriesOverBetweenMeasurementsAtOneSite)
{
    fake_clock::script_runs({10, 10, 1000}); // counts 1, 8, 64
    EXPECT_EQ(64u, measure_shared_site(1000).n);
    fake_clock::script_runs({1000});
    inner_result next = measure_shared_site(1000);
    EXPECT_EQ(64u, next.runs);
    EXPECT_EQ(64u, next.n);
}

TEST_F(MeasuringLoop, AZeroIntervalRunsNothing)
{
    inner_result r = measure_fresh<100>(0);
    EXPECT_EQ(0u, r.runs);
    EXPECT_EQ(0u, r.usecs);
    EXPECT_EQ(1u, r.n);
    EXPECT_EQ(0u, fake_clock::reads());
}

TEST_F(MeasuringLoop, TooFastABodyGivesZeroAndKeepsItsHugeCount)
{
    // Counts 1, 8, ..., 8^9 = 2^27 grow on; at 2^30 a run of at most 150 µs gives up.
    for (int i = 0; i < 11; ++i)
        fake_clock::script_run(10);
    inner_result r = measure_fresh<101>(1000);
    EXPECT_EQ(0u, r.usecs);
    EXPECT_EQ(1u << 30, r.n);
    EXPECT_EQ(0u, fake_clock::scripted_left());

    // The site keeps that count: the next measurement gives up after a single run.
    fake_clock::script_run(150);
    r = measure_fresh<101>(1000);
    EXPECT_EQ(0u, r.usecs);
    EXPECT_EQ(uint64(1) << 30, r.runs);
}

namespace
{

void repeat_body(int enough)
{
    body_runs = 0;
    bench_repeat(++body_runs, enough);
}

void repeat_long_interval()
{
    body_runs = 0;
    bench_repeat(++body_runs, 200000);
}

void repeat_with_overhead(int enough)
{
    body_runs = 0;
    bench_repeat_overhead(use_int(0), ++body_runs, enough);
}

} // namespace

TEST_F(MeasuringLoop, RepeatTakesSixtySamplesWithOverheadsTakenOff)
{
    reset_calibration({"0", "5", "0.5"});
    get_enough(0);
    for (int i = 0; i < 60; ++i)
        fake_clock::script_run(1000 + i); // every run inside the window, count 1
    repeat_body(1000);
    EXPECT_EQ(1u + 60, body_runs); // one warm-up run
    result_t r = current_results();
    ASSERT_EQ(60, r.N);
    // 1000 + i - (5 + 1 * 0.5), truncated; slowest first.
    EXPECT_EQ(1053u, r.u[0]);
    EXPECT_EQ(994u, r.u[59]);
    EXPECT_EQ(1u, r.n[0]);
    // The median of an even count: (slot 29 + slot 30) halved.
    EXPECT_EQ((1024u + 1023u) / 2, usecs_spent());
    EXPECT_EQ(1u, get_n());
}

TEST_F(MeasuringLoop, RepetitionsDependOnTheInterval)
{
    fake_clock::script_run(200000);
    repeat_long_interval();
    EXPECT_EQ(1, current_results().N);
    EXPECT_EQ(2u, body_runs); // still a warm-up run first

    for (int i = 0; i < 60; ++i)
        fake_clock::script_run(100000);
    repeat_body(100000);
    EXPECT_EQ(60, current_results().N);
}

TEST_F(MeasuringLoop, SamplesEatenByOverheadsAreLeftOut)
{
    reset_calibration({"0", "2000", "0"});
    get_enough(0);
    for (int i = 0; i < 60; ++i)
        fake_clock::script_run(1000);
    repeat_body(1000);
    EXPECT_EQ(0, current_results().N);
    EXPECT_EQ(0u, usecs_spent());

    testing::internal::CaptureStderr();
    micro("nothing", get_n());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(MeasuringLoop, CorrectedSamplesOutsideTheCountRangeAreClamped)
{
    // Runs of 1000 µs at count 1, corrected by settings far outside any real cost: a sample
    // beyond the largest count is the largest, a negative or meaningless one is left out.
    struct row {
        const char *timing_o, *loop_o;
        int samples;
        uint64 usecs;
    };
    const row rows[] = {
        {"0", "-1e30", 60, UINT64_MAX},
        {"0", "-inf", 60, UINT64_MAX},
        {"0", "nan", 0, 0},
        {"0", "inf", 0, 0},
        {"1e30", "0", 0, 0},
        {"nan", "nan", 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "TIMING_O=" << r.timing_o << " LOOP_O=" << r.loop_o);
        reset_calibration({"0", r.timing_o, r.loop_o});
        get_enough(0);
        for (int i = 0; i < 60; ++i)
            fake_clock::script_run(1000);
        repeat_body(1000);
        result_t got = current_results();
        EXPECT_EQ(r.samples, got.N);
        EXPECT_EQ(r.usecs, got.u[0]);
    }
}

TEST_F(MeasuringLoop, OverheadFormSubtractsBySortedPosition)
{
    // Overhead runs alternate 1200 and 1000 µs, measured runs take 1100 µs, all one iteration.
    for (int i = 0; i < 60; ++i) {
        fake_clock::script_run(i % 2 ? 1000 : 1200);
        fake_clock::script_run(1100);
    }
    repeat_with_overhead(1000);
    EXPECT_EQ(1u + 60, body_runs); // the measured body alone is warmed up
    result_t r = current_results();
    ASSERT_EQ(60, r.N);
    // Slots 0..29 pair with the slow overhead samples and drop to 0 but stay in the record.
    EXPECT_EQ(0u, r.u[0]);
    EXPECT_EQ(0u, r.u[29]);
    EXPECT_EQ(100u, r.u[30]);
    EXPECT_EQ(100u, r.u[59]);
    EXPECT_EQ(50u, usecs_spent()); // (0 + 100) halved
}
