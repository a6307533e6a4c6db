// The current timing and the clock operations.
#include "timing_fixture.h"

using TimingState = TimingTest;

namespace
{

struct timeval tv(long sec, long usec)
{
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

} // namespace

TEST(Tvsub, BorrowsAndNeverGoesNegative)
{
    struct row {
        struct timeval t1, t0;
        long sec, usec;
    };
    const row rows[] = {
        {tv(5, 100), tv(3, 900), 1, 1000000 - 800}, // a second borrowed
        {tv(5, 900), tv(3, 100), 2, 800},
        {tv(3, 900), tv(5, 100), 0, 0}, // earlier minus later
        {tv(5, 100), tv(5, 100), 0, 0},
        {tv(5, 100), tv(5, 900), 0, 0}, // negative microseconds, no second to borrow
        {tv(5, 900), tv(6, 100), 0, 0}, // earlier by seconds, later by microseconds
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.t1.tv_sec << "." << r.t1.tv_usec << " - "
                                        << r.t0.tv_sec << "." << r.t0.tv_usec);
        struct timeval d, t1 = r.t1, t0 = r.t0;
        tvsub(&d, &t1, &t0);
        EXPECT_EQ(r.sec, d.tv_sec);
        EXPECT_EQ(r.usec, d.tv_usec);
        EXPECT_EQ((uint64)(r.sec * 1000000 + r.usec), tvdelta(&t0, &t1));
    }
}

TEST(TvsubDeathTest, AbortsOnANonNormalisedInput)
{
    struct timeval d, t1 = tv(5, 100), t0 = tv(3, 2000000);
    // The report names the library's source and line, whatever the build directory.
    EXPECT_DEATH(tvsub(&d, &t1, &t0),
                 ": lib_timing:438: tvsub: Assertion `tdiff->tv_usec >= 0' failed\\.");
}

TEST_F(TimingState, SettimeHoldsADuration)
{
    save_n(42);
    settime(1234567);
    EXPECT_EQ(0, start_tv.tv_sec);
    EXPECT_EQ(0, start_tv.tv_usec);
    EXPECT_EQ(1, stop_tv.tv_sec);
    EXPECT_EQ(234567, stop_tv.tv_usec);
    EXPECT_EQ(1234567u, usecs_spent());
    EXPECT_DOUBLE_EQ(1.234567, timespent());
    EXPECT_EQ(42u, get_n());
}

TEST_F(TimingState, StartAndStopReadTheClock)
{
    fake_clock::set(7000123);
    start(nullptr);
    fake_clock::advance(2500);
    EXPECT_EQ(2500u, stop(nullptr, nullptr));
    EXPECT_EQ(2500u, usecs_spent());

    // With own time values the current timing stays as it was.
    struct timeval a, b;
    start(&a);
    fake_clock::advance(40);
    EXPECT_EQ(40u, stop(&a, &b));
    EXPECT_EQ(2500u, usecs_spent());

    // After settime the start is the Epoch.
    settime(5);
    EXPECT_EQ(7000123u + 2500 + 40, stop(nullptr, nullptr));
}

TEST_F(TimingState, NowDeltaAndDeltaSeconds)
{
    fake_clock::set(3000000250ull);
    EXPECT_EQ(3000000250ull, now());
    EXPECT_DOUBLE_EQ(3000000250.0, Now());

    delta(); // whatever an earlier test left, this reading becomes the previous one
    fake_clock::advance(1500);
    EXPECT_EQ(1500u, delta());

    fake_clock::set(9000000); // a reading of exactly 0 microseconds counts as none
    delta();
    fake_clock::advance(700);
    EXPECT_EQ(0u, delta());
    fake_clock::advance(300);
    EXPECT_EQ(300u, delta());

    settime(0);
    fake_clock::set(2500000);
    EXPECT_DOUBLE_EQ(2.5, Delta());
}

TEST_F(TimingState, UseIntAndUsePointerSignExtend)
{
    uint64 before = use_result_dummy;
    use_int(-1);
    EXPECT_EQ(before - 1, use_result_dummy);
    use_pointer((void *)0x12345678ffffffffull); // low 32 bits: -1
    EXPECT_EQ(before - 2, use_result_dummy);
    use_pointer((void *)0x7);
    EXPECT_EQ(before + 5, use_result_dummy);
}

TEST(DeltaDeathTest, FirstCallOfAProcessGivesZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process, with no earlier reading
    EXPECT_EXIT(exit(delta() == 0 ? 0 : 1), testing::ExitedWithCode(0), "");
}
