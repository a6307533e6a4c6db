// Calibration: the settings that replace it, the interval search, the linearity test and the
// two overhead measurements.
#include "timing_fixture.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace
{

// A probe that answers from a script and records the counts it was asked for.
std::deque<uint64> probe_answers;
std::vector<long> probe_counts;

uint64 scripted_probe(long n)
{
    probe_counts.push_back(n);
    if (probe_answers.empty())
        return 0;
    uint64 u = probe_answers.front();
    probe_answers.pop_front();
    return u;
}

// A machine whose pointer chase costs exactly 10 ns per iteration.
uint64 linear_probe(long n)
{
    return (uint64)n / 100;
}

// One with a fixed cost of 2000 µs on top: proportional enough only once runs are long.
uint64 offset_probe(long n)
{
    return (uint64)n / 100 + 2000;
}

// One whose cost grows with the square of the count: the search never settles.
uint64 quadratic_probe(long n)
{
    double u = n / 100.0;
    return (uint64)(u * u / 5000);
}

class Calibration : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        probe_answers.clear();
        probe_counts.clear();
    }
    void TearDown() override
    {
        fake_clock::use_real();
        reset_calibration({nullptr, nullptr, nullptr});
    }
    // Uncalibrated, with the interval search probing the script.
    void fresh_search()
    {
        reset_calibration({nullptr, nullptr, nullptr});
        calibration.probe = scripted_probe;
    }
    // Calibrates from nothing with these settings, interval search on the given probe.
    void calibrate(const timing_settings &s, uint64 (*probe)(long) = scripted_probe)
    {
        reset_calibration(s);
        calibration.probe = probe;
        get_enough(0);
    }
};

} // namespace

TEST_F(Calibration, SettingsReplaceTheMeasurements)
{
    struct row {
        timing_settings s;
        int enough_50000, enough_0;
        uint64 clock;
        double loop;
    };
    const row rows[] = {
        {{"20000", "3", "0.25"}, 50000, 20000, 3, 0.25},
        {{"200000", "7", "0"}, 200000, 200000, 7, 0},
        {{"0", "0", "0"}, 50000, 0, 0, 0},
        {{"", "0", "0"}, 50000, 0, 0, 0},    // empty reads as 0
        {{"abc", "0", "0"}, 50000, 0, 0, 0}, // no digits reads as 0
        {{" 12x", "2.9", "-0.5"}, 50000, 12, 2, -0.5},
        {{"0", "abc", "0"}, 50000, 0, 0, 0},
        {{"0", "-3", "0"}, 50000, 0, 0, 0}, // a negative cost is no cost, not a huge one
        {{"0", "nan", "0"}, 50000, 0, 0, 0},
        {{"0", "-inf", "0"}, 50000, 0, 0, 0},
        {{"0", "1e19", "0"}, 50000, 0, 10000000000000000000u, 0},
        {{"0", "1e30", "0"}, 50000, 0, UINT64_MAX, 0}, // past the largest count: the largest
        {{"0", "inf", "0"}, 50000, 0, UINT64_MAX, 0},
        {{"0", "0", "-1e30"}, 50000, 0, 0, -1e30}, // a loop cost is taken as it reads
        {{"0", nullptr, nullptr}, 50000, 0, 0, 0}, // a zero interval measures nothing
    };
    fake_clock::set(1000000000, 1);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "ENOUGH=" << r.s.enough
                                        << " TIMING_O=" << (r.s.timing_o ? r.s.timing_o : "(unset)")
                                        << " LOOP_O=" << (r.s.loop_o ? r.s.loop_o : "(unset)"));
        calibrate(r.s);
        EXPECT_EQ(r.enough_50000, get_enough(50000));
        EXPECT_EQ(r.enough_0, get_enough(0));
        EXPECT_EQ(r.clock, t_overhead());
        EXPECT_DOUBLE_EQ(r.loop, l_overhead());
        EXPECT_TRUE(probe_counts.empty()) << "ENOUGH given, yet the interval was searched";
    }
}

TEST_F(Calibration, FixedOncePerProcess)
{
    calibrate({"20000", "3", "0.25"});
    setenv("ENOUGH", "40000", 1);
    setenv("TIMING_O", "9", 1);
    setenv("LOOP_O", "9", 1);
    EXPECT_EQ(20000, get_enough(0));
    EXPECT_EQ(3u, t_overhead());
    EXPECT_DOUBLE_EQ(0.25, l_overhead());
}

TEST_F(Calibration, ClockReadOverheadIsMeasuredUpToFiftyMilliseconds)
{
    // Each clock read takes 3 µs on the fake clock.
    fake_clock::set(1000000000, 3);
    calibrate({"50000", nullptr, "0"});
    EXPECT_EQ(3u, t_overhead());
    EXPECT_GT(fake_clock::reads(), 0u);

    fake_clock::set(1000000000, 3);
    calibrate({"50001", nullptr, "0"});
    EXPECT_EQ(0u, t_overhead());
    EXPECT_EQ(0u, fake_clock::reads());
}

TEST_F(Calibration, MeasuringKeepsTheCurrentResultSetAndTiming)
{
    result_t mine;
    insertinit(&mine);
    insertsort(600, 100, &mine);
    insertsort(500, 100, &mine);
    save_results(&mine);
    save_n(7);
    settime(1234);

    fake_clock::set(1000000000, 3);
    calibrate({"50000", nullptr, "0"});
    ASSERT_EQ(3u, t_overhead());

    result_t now;
    get_results(&now);
    EXPECT_EQ(2, now.N);
    EXPECT_EQ(600u, now.u[0]);
    EXPECT_EQ(500u, now.u[1]);
    EXPECT_EQ(7u, get_n());
    EXPECT_EQ(1234u, usecs_spent());
    EXPECT_EQ(0, start_tv.tv_sec); // back as a duration
}

TEST_F(Calibration, LoopOverheadIsTwiceOneLoadLessTwoLoads)
{
    EXPECT_NEAR(0.0015, loop_overhead_from(0.003, 0.0045), 1e-12);
    EXPECT_EQ(0.0, loop_overhead_from(0.003, 0.007));
}

TEST_F(Calibration, LoopOverheadFromTheProbesFastestSamples)
{
    // Every clock read moves the fake clock 2000 µs on, so every probe run lasts 2000 µs at
    // count 1. A run no longer than the clock-read overhead adds no sample, and a probe without
    // samples counts as 0 per iteration.
    struct row {
        const char *timing_o;
        double loop;
    };
    const row rows[] = {{"0", 2 * 2000.0 - 2000}, {"500", 2 * 1500.0 - 1500}, {"2000", 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.timing_o);
        fake_clock::set(1000000000, 2000);
        calibrate({"1000", r.timing_o, nullptr});
        EXPECT_DOUBLE_EQ(r.loop, l_overhead());
    }
}

TEST_F(Calibration, CountSearchSteps)
{
    fresh_search();
    long found = 0;

    // 999 µs grows the count tenfold; 1000 rescales it to N / 1000 * enough + 1.
    probe_answers = {999, 1000, 5000};
    ASSERT_TRUE(find_N(5000, &found));
    EXPECT_EQ((std::vector<long>{10000, 100000, 500001}), probe_counts);
    EXPECT_EQ(500001, found);

    // Exactly 0.98 and 1.02 of the interval are outside; the search goes on from the count and
    // time the last search left.
    fresh_search();
    probe_counts.clear();
    probe_answers = {4900, 5100, 5099};
    ASSERT_TRUE(find_N(5000, &found));
    EXPECT_EQ(3u, probe_counts.size());
}

TEST_F(Calibration, CountSearchGivesUpAfterTenTriesAndKeepsTheLastTime)
{
    fresh_search();
    long found = 0;
    for (int i = 0; i < 11; ++i)
        probe_answers.push_back(100000000); // far too slow every time
    probe_answers.back() = 10000;           // the tenth retry lands, but is not tested
    EXPECT_FALSE(find_N(5000, &found));
    EXPECT_EQ(11u, probe_counts.size());
    // The next candidate tests that kept time first, without measuring again.
    probe_counts.clear();
    EXPECT_TRUE(find_N(10000, &found));
    EXPECT_TRUE(probe_counts.empty());
}

TEST_F(Calibration, LinearityToleranceIsAQuarterPercent)
{
    // A baseline whose scaled time is a multiple of 400, so that a quarter percent of it is
    // a whole number of microseconds.
    uint64 baseline = 100000;
    while ((uint64)(baseline * 1.015) % 400)
        ++baseline;
    const uint64 expected = (uint64)(baseline * 1.015);
    const uint64 slack = expected / 400;
    const uint64 rest[] = {(uint64)(baseline * 1.02), (uint64)(baseline * 1.035)};

    for (uint64 extra : {slack, slack + 1}) {
        SCOPED_TRACE(extra);
        fresh_search();
        probe_answers = {100000, baseline, expected + extra, rest[0], rest[1]};
        EXPECT_EQ(extra == slack, test_time(100000));
    }
}

TEST_F(Calibration, IntervalSearchTakesTheFirstLinearCandidate)
{
    calibrate({nullptr, "0", "0"}, linear_probe);
    EXPECT_EQ(5000, get_enough(0));

    calibrate({nullptr, "0", "0"}, offset_probe);
    EXPECT_EQ(50000, get_enough(0));

    calibrate({nullptr, "0", "0"}, quadratic_probe);
    EXPECT_EQ(1000000, get_enough(0));
}

TEST_F(Calibration, TimeNIsTheFastestOfFiftyNineRuns)
{
    reset_calibration({"0", "0", "0"});
    get_enough(0);
    fake_clock::set(1000000000, 7); // every run: a start and a stop read, 7 µs apart
    EXPECT_EQ(7u, time_N(10));
    result_t r;
    get_results(&r);
    EXPECT_EQ(59, r.N);
    EXPECT_EQ(10u, get_n());

    fake_clock::set(1000000000, 0);
    EXPECT_EQ(0u, time_N(10));
}
