// The result record, its statistics, the confidence half-width and the latency report.
#include "report_helpers.h"
#include "timing_fixture.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace
{

// What micro prints for the current result set.
std::string report(const char *title)
{
    // Hands micro the count saved with the current set, so each expected report below follows from
    // the record just saved.
    return printed([title] { micro(title, get_n()); });
}

} // namespace

TEST(Insertsort, KeepsSlowestFirstInArrivalOrder)
{
    // Per-iteration times are 5, 6 and 4 µs; the record keeps them slowest first, so 600 moves
    // ahead of 500 and 400 goes last.
    result_t r = record_of({{500, 100}, {600, 100}, {400, 100}});
    ASSERT_EQ(3, r.N);
    EXPECT_EQ(600u, r.u[0]); // slower than all: slot 0
    EXPECT_EQ(500u, r.u[1]);
    EXPECT_EQ(400u, r.u[2]); // faster than all: slot N
    EXPECT_EQ(0u, r.u[3]);   // untouched slots as insertinit left them
    EXPECT_EQ(1u, r.n[3]);

    // Equal times per iteration: the later one lands after the earlier one.
    result_t eq = record_of({{200, 100}, {400, 200}, {100, 50}});
    EXPECT_EQ(200u, eq.u[0]);
    EXPECT_EQ(400u, eq.u[1]);
    EXPECT_EQ(100u, eq.u[2]);

    // A time of 0 is ignored, count included.
    insertsort(0, 5, &r);
    EXPECT_EQ(3, r.N);
}

TEST(Insertsort, AFullRecordIgnoresFurtherSamples)
{
    // after sits right behind the record, so any write past its last slot would change the markers
    // checked at the end.
    struct guarded {
        result_t r;
        uint64 after[4];
    } g;
    for (uint64 &a : g.after)
        a = 0xdeadbeef;
    insertinit(&g.r);
    // Each new sample is slower than all before it, so it goes to slot 0 and the full record runs
    // from 100 + RESULT_CAPACITY - 1 down to 100.
    for (int i = 0; i < RESULT_CAPACITY; ++i)
        insertsort(100 + i, 1, &g.r);
    insertsort(1, 1, &g.r);    // fastest of all
    insertsort(9999, 1, &g.r); // slowest of all
    EXPECT_EQ(RESULT_CAPACITY, g.r.N);
    EXPECT_EQ(100u + RESULT_CAPACITY - 1, g.r.u[0]);
    EXPECT_EQ(100u, g.r.u[RESULT_CAPACITY - 1]);
    for (uint64 a : g.after)
        EXPECT_EQ(0xdeadbeefu, a);
}

TEST_F(TimingTest, MedianMeanAndVarianceOfTheWorkedExample)
{
    // Per iteration 6, 5 and 4 µs: median 500/100 = 5, mean 5, variance (1 + 0 + 1) / (3 - 1) = 1;
    // the +/- is ci_width(1, 3) = 3.182 / sqrt(3) = 1.8371.
    result_t r = record_of({{600, 100}, {500, 100}, {400, 100}});
    save_results(&r);
    EXPECT_EQ(500u, usecs_spent());
    EXPECT_EQ(100u, get_n());
    EXPECT_DOUBLE_EQ(5.0, getmeantime());
    EXPECT_DOUBLE_EQ(1.0, getvariancetime());
    EXPECT_DOUBLE_EQ(200000.0, getmeanratetime()); // a million over the mean time
    EXPECT_EQ("queue median=5.0000 [mean=5.0000 +/-1.8371] microseconds\n"
              "var: 1.000000 sd: 1.000000 runs: 3\n",
              report("queue"));

    // save_minimum keeps the fastest sample, 400 µs over 100 iterations.
    save_minimum();
    EXPECT_EQ(400u, usecs_spent());
    EXPECT_EQ(100u, get_n());
}

TEST_F(TimingTest, MedianOfEvenCountsHalvesTimesAndCountsApart)
{
    struct row {
        result_t r;
        uint64 usecs, n;
        const char *first_line;
    };
    // Even counts average the two middle times and the two middle counts separately: (3000 + 100)
    // / 2 = 1550 and (1000 + 10) / 2 = 505 give 3.0693, not the 6.5 mean of 3 and 10; (3 + 2) / 2
    // truncates to 2. The width for two runs is 4.303 * sd / sqrt(2), so sd 0.7071 gives 2.1515.
    const row rows[] = {
        {record_of({{300, 100}, {200, 100}}), 250, 100,
         "t median=2.5000 [mean=2.5000 +/-2.1515] microseconds"},
        {record_of({{3, 1}, {2, 1}}), 2, 1, "t median=2.0000 [mean=2.5000 +/-2.1515] microseconds"},
        {record_of({{3000, 1000}, {100, 10}}), 1550, 505,
         "t median=3.0693 [mean=6.5000 +/-15.0605] microseconds"},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.first_line);
        result_t r = rw.r;
        save_results(&r);
        EXPECT_EQ(rw.usecs, usecs_spent());
        EXPECT_EQ(rw.n, get_n());
        std::string out = report("t");
        EXPECT_EQ(rw.first_line, out.substr(0, out.find('\n')));
    }
}

TEST_F(TimingTest, EmptyAndSingleSampleSets)
{
    result_t empty = record_of({});
    save_results(&empty);
    EXPECT_EQ(0u, usecs_spent());
    // With no samples the time is 0 and the count 1, and micro prints nothing.
    EXPECT_EQ(1u, get_n());
    EXPECT_EQ(0.0, getmeantime());
    EXPECT_EQ(0.0, getvariancetime());
    EXPECT_EQ(0.0, getmeanratetime());
    EXPECT_EQ(0.0, getvarianceratetime());
    EXPECT_EQ("", report("empty"));

    result_t one = record_of({{750, 3}});
    save_results(&one);
    // 750 µs over 3 iterations is 250 per iteration; with one run the variance, and so the +/-
    // width, is 0.
    EXPECT_DOUBLE_EQ(250.0, getmeantime());
    EXPECT_EQ(0.0, getvariancetime());
    EXPECT_EQ(0.0, getvarianceratetime());
    EXPECT_EQ("one median=250.0000 [mean=250.0000 +/-0.0000] microseconds\n"
              "var: 0.000000 sd: 0.000000 runs: 1\n",
              report("one"));
}

TEST_F(TimingTest, ZeroTimeSamplesLeftByTheOverheadForm)
{
    result_t r = record_of({{600, 100}, {500, 100}, {400, 100}});
    // The middle slot now holds time 0, so the median sample is zero and micro prints nothing,
    // while the mean counts it as 0: (6 + 0 + 4) / 3.
    r.u[1] = 0; // as the overhead form may leave it, unsorted
    save_results(&r);
    EXPECT_DOUBLE_EQ((6.0 + 0 + 4) / 3, getmeantime());
    // A zero time gives an infinite rate, which makes the rate variance infinite.
    EXPECT_TRUE(std::isinf(getvarianceratetime()));
    EXPECT_EQ("", report("zero median")); // the median sample is the zero one

    result_t zeros = record_of({{5, 1}, {5, 1}});
    zeros.u[0] = zeros.u[1] = 0;
    save_results(&zeros);
    EXPECT_EQ(0.0, getmeantime());
    // Two zero times: the mean is 0 and the mean rate, a million over it, is infinite, while both
    // variances come out 0.
    EXPECT_TRUE(std::isinf(getmeanratetime()));
    EXPECT_EQ(0.0, getvariancetime());
    EXPECT_EQ(0.0, getvarianceratetime());
}

TEST_F(TimingTest, ReportFloorsANegativeVarianceAndFollowsTheStream)
{
    result_t r = record_of({{600, 100}, {500, 100}, {400, 100}});
    save_results(&r);
    // A negative variance is reported as 0, with sd and +/- width 0 as well.
    setvariancetime(-4.0);
    EXPECT_EQ("v median=5.0000 [mean=5.0000 +/-0.0000] microseconds\n"
              "var: 0.000000 sd: 0.000000 runs: 3\n",
              report("v"));

    // With no stream set the report goes to standard error, and stays there.
    timing(nullptr);
    testing::internal::CaptureStderr();
    micro("e", get_n());
    EXPECT_EQ("e median=5.0000 [mean=5.0000 +/-0.0000] microseconds\n"
              "var: 0.000000 sd: 0.000000 runs: 3\n",
              testing::internal::GetCapturedStderr());
    // micro leaves ftiming set to stderr after writing there.
    EXPECT_EQ(stderr, ftiming);
}

TEST(Statistics, GettersAndSettersPairUp)
{
    setmeantime(1.5);
    setvariancetime(2.5);
    setmeanratetime(3.5);
    setvarianceratetime(4.5);
    EXPECT_EQ(1.5, getmeantime());
    EXPECT_EQ(2.5, getvariancetime());
    EXPECT_EQ(3.5, getmeanratetime());
    EXPECT_EQ(4.5, getvarianceratetime());
}

TEST(Statistics, ArrayForms)
{
    double times[] = {2.0, 4.0, 6.0};
    // Times 2, 4, 6: mean 4, variance (4 + 0 + 4) / (3 - 1) = 4; a count of 0 gives mean 0 and a
    // count of 1 gives variance 0.
    EXPECT_DOUBLE_EQ(4.0, calc_mean(times, 3));
    EXPECT_EQ(0.0, calc_mean(times, 0));
    EXPECT_DOUBLE_EQ(4.0, calc_variance(4.0, times, 3));
    EXPECT_EQ(0.0, calc_variance(4.0, times, 1));
    // Rates: 3 measures of 2 ops each over 12 µs in all.
    EXPECT_DOUBLE_EQ(3.0 / 6.0, calc_mean_rate(times, 3, 2));
    EXPECT_EQ(0.0, calc_mean_rate(times, 0, 2)); // no division by an empty sum
    EXPECT_EQ(0.0, calc_mean_rate(times, -1, 2));
    // Per-measure rates are 2/2, 2/4 and 2/6 ops per µs, squared off the mean 0.5 and divided by 3
    // - 1.
    double rates =
        (1.0 - 0.5) * (1.0 - 0.5) + (0.5 - 0.5) * (0.5 - 0.5) + (1.0 / 3 - 0.5) * (1.0 / 3 - 0.5);
    EXPECT_DOUBLE_EQ(rates / 2, calc_variance_rate(0.5, times, 3, 2));
    EXPECT_EQ(0.0, calc_variance_rate(0.5, times, 1, 2));
}

TEST(CiWidth, FactorRowsChangeAtTheirBorders)
{
    // Each row pairs a run count with the factor ci_width uses; a factor holds from its row up to
    // the next row with a different one, so 5 to 9 share 2.571 and 120 onward use 1.96.
    const std::pair<int, double> rows[] = {
        {1, 12.706}, {2, 4.303},  {3, 3.182},  {4, 2.776},   {5, 2.571},  {9, 2.571},
        {10, 2.228}, {14, 2.228}, {15, 2.131}, {19, 2.131},  {20, 2.086}, {24, 2.086},
        {25, 2.06},  {29, 2.06},  {30, 2.042}, {39, 2.042},  {40, 2.021}, {59, 2.021},
        {60, 2.0},   {89, 2.0},   {90, 1.987}, {119, 1.987}, {120, 1.96}, {100000, 1.96},
    };
    for (auto [n, c] : rows) {
        SCOPED_TRACE(n);
        // ci_width(sd, n) is factor(n) * sd / sqrt(n), here with sd 3.
        EXPECT_DOUBLE_EQ(c * 3.0 / std::sqrt((double)n), ci_width(3.0, n));
    }
}

TEST(CiWidthDeathTest, RequiresAtLeastOneSample)
{
    EXPECT_DEATH(ci_width(1.0, 0), ": errorbar:13: ci_width: Assertion `n > 0' failed\\.");
}
