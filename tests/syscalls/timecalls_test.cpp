// gettimeofday, time, clock_gettime, nanosleep and pause against a scripted platform that gives
// the wall-clock readings and the delays a test asks for.
#include "handler_fixture.h"
#include "linux_abi.h"
#include "scripted_pal.h"

#include <climits>
#include <cstring>
#include <string>

extern "C" {
int shim_do_gettimeofday(linux_timeval *tv, void *tz);
int shim_do_time(int64_t *tloc);
int shim_do_clock_gettime(int clock_id, linux_timespec *ts);
int shim_do_pause(void);
int shim_do_nanosleep(const linux_timespec *req, linux_timespec *rem);
}

namespace
{

constexpr int64_t poison = 0x5a5a5a5a5a5a5a5a;

class TimeCalls : public handler_test::libos_fixture
{
  protected:
    void SetUp() override
    {
        libos_fixture::SetUp();
        scripted::reset_pal();
    }

    // The microseconds of each delay asked, in order.
    std::vector<uint64_t> delays_asked()
    {
        std::vector<uint64_t> asked;
        for (const scripted::pal_event &e : scripted::pal.events)
            if (e.what == "delay")
                asked.push_back(e.arg);
        return asked;
    }
};

// What the three handlers make of one wall-clock reading, in each one's record.
struct reading {
    int result;
    linux_timeval tv;
    linux_timespec ts;
    int64_t seconds;
};

reading read_all_three(int clock_id)
{
    reading r{};
    r.tv = {poison, poison};
    r.ts = {poison, poison};
    r.seconds = poison;
    char tz[8];
    memset(tz, 0x77, sizeof tz);
    int results[3] = {shim_do_gettimeofday(&r.tv, tz), shim_do_clock_gettime(clock_id, &r.ts),
                      shim_do_time(&r.seconds)};
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
    EXPECT_EQ(std::string(sizeof tz, '\x77'), std::string(tz, sizeof tz)); // never written
    r.result = results[0];
    return r;
}

TEST_F(TimeCalls, OneReadingInEachRecord)
{
    struct row {
        const char *name;
        PAL_NUM micros;
        int64_t sec, usec;
    } rows[] = {
        {"3 s and 25 us", 3000025, 3, 25},
        {"the epoch", 0, 0, 0},
        {"a whole second", 1000000, 1, 0},
        {"a reading of now", 1700000000123456, 1700000000, 123456},
        // Before the epoch both parts keep the reading's sign.
        {"before the epoch", PAL_NUM(-1500001), -1, -500001},
        {"just short of failure", PAL_NUM(-2), 0, -2},
    };
    // Clock ids that Linux defines and ones it does not: all read the wall clock.
    for (int clock_id : {0, 1, 4, 7, 11, -1, INT_MAX}) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + " on clock " + std::to_string(clock_id));
            scripted::reset_pal();
            scripted::pal.times = {r.micros, r.micros, r.micros};
            reading got = read_all_three(clock_id);
            EXPECT_EQ(0, got.result); // zero from time too, not the seconds
            EXPECT_EQ(r.sec, got.tv.tv_sec);
            EXPECT_EQ(r.usec, got.tv.tv_usec);
            EXPECT_EQ(r.sec, got.ts.tv_sec);
            EXPECT_EQ(r.usec * 1000, got.ts.tv_nsec);
            EXPECT_EQ(r.sec, got.seconds);
            EXPECT_EQ(3u, scripted::pal.events.size());
        }
    }
}

TEST_F(TimeCalls, NullRecordsAreRefusedWithoutReadingTheClock)
{
    char tz[8] = {};
    EXPECT_EQ(-EINVAL, shim_do_gettimeofday(nullptr, tz));
    EXPECT_EQ(-EINVAL, shim_do_gettimeofday(nullptr, nullptr));
    EXPECT_EQ(-EINVAL, shim_do_time(nullptr));
    EXPECT_EQ(-EINVAL, shim_do_clock_gettime(0, nullptr));
    EXPECT_TRUE(scripted::pal.events.empty());

    linux_timeval tv{poison, poison};
    scripted::pal.times = {5000000};
    EXPECT_EQ(0, shim_do_gettimeofday(&tv, nullptr)); // a time zone is never asked for
    EXPECT_EQ(5, tv.tv_sec);
}

// The error number the failed query left in the calling thread's block, converted and
// negated; nothing is written for the application.
TEST_F(TimeCalls, FailedQueryGivesTheConvertedError)
{
    // The platform's numbers and what the stand-in makes of them.
    struct row {
        int32_t pal_error;
        int expected;
    } rows[] = {
        {19, -EAGAIN},
        {13, -EINTR},
        {16, -ENOMEM},
        // Widened with its sign, a negative number is the same error; cut off, another.
        {-15, -EFAULT},
        {0, -EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("platform error " + std::to_string(r.pal_error));
        scripted::reset_pal();
        scripted::pal.times = {PAL_NUM(-1), PAL_NUM(-1), PAL_NUM(-1)};
        scripted::pal.time_error = r.pal_error;
        ASSERT_EQ(-convert_pal_errno(r.pal_error), r.expected);
        reading got = read_all_three(0);
        EXPECT_EQ(r.expected, got.result);
        EXPECT_EQ(poison, got.tv.tv_sec);
        EXPECT_EQ(poison, got.tv.tv_usec);
        EXPECT_EQ(poison, got.ts.tv_sec);
        EXPECT_EQ(poison, got.ts.tv_nsec);
        EXPECT_EQ(poison, got.seconds);
    }

    // A thread without a control block has recorded no error; the call still fails.
    libos_set_current(nullptr, &thread);
    scripted::pal.times = {PAL_NUM(-1)};
    int64_t seconds = poison;
    EXPECT_EQ(-convert_pal_errno(0), shim_do_time(&seconds));
    EXPECT_EQ(poison, seconds);
}

TEST_F(TimeCalls, NanosleepDelays)
{
    constexpr int64_t int64_max = INT64_MAX;
    constexpr PAL_NUM longest = ~PAL_NUM(0);
    struct row {
        const char *name;
        linux_timespec req;
        std::deque<PAL_NUM> delayed; // empty: as long as asked
        PAL_NUM asked;
        int expected;
        linux_timespec left; // {poison, poison}: not written
    } rows[] = {
        {"nothing", {0, 0}, {}, 0, 0, {poison, poison}},
        {"nanoseconds under a microsecond", {0, 999}, {}, 0, 0, {poison, poison}},
        {"a full delay", {1, 500000000}, {}, 1500000, 0, {poison, poison}},
        {"the longest sub-second part", {0, 999999999}, {}, 999999, 0, {poison, poison}},
        {"longer than asked", {0, 5000}, {6}, 5, 0, {poison, poison}},
        {"cut short", {3, 2000}, {1000000}, 3000002, -EINTR, {2, 2000}},
        {"cut short at once", {0, 999999999}, {0}, 999999, -EINTR, {0, 999999000}},
        {"one microsecond short", {7, 0}, {6999999}, 7000000, -EINTR, {0, 1000}},
        // Past the platform's count the request is held at the longest delay, not wrapped.
        {"the longest request", {int64_max, 999999999}, {}, longest, 0, {poison, poison}},
        {"the longest request cut short",
         {int64_max, 0},
         {0},
         longest,
         -EINTR,
         {18446744073709, 551615000}},
        {"the whole count", {18446744073709, 551615000}, {}, longest, 0, {poison, poison}},
        // Wrapped round, this would be no delay at all.
        {"a microsecond past the count",
         {18446744073709, 551616000},
         {},
         longest,
         0,
         {poison, poison}},
        {"the last whole second within",
         {18446744073708, 999999000},
         {},
         18446744073708999999u,
         0,
         {poison, poison}},
    };
    for (const row &r : rows) {
        for (bool with_left : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (with_left ? "" : " without a time-left record"));
            scripted::reset_pal();
            scripted::pal.delays = r.delayed;
            linux_timespec left{poison, poison};
            EXPECT_EQ(r.expected, shim_do_nanosleep(&r.req, with_left ? &left : nullptr));
            EXPECT_EQ(std::vector<uint64_t>{r.asked}, delays_asked());
            linux_timespec want = with_left ? r.left : linux_timespec{poison, poison};
            EXPECT_EQ(want.tv_sec, left.tv_sec);
            EXPECT_EQ(want.tv_nsec, left.tv_nsec);
        }
    }
}

// A request Linux refuses is refused, instead of sleeping for its fields wrapped round.
TEST_F(TimeCalls, NanosleepRefusesInvalidRequests)
{
    struct row {
        const char *name;
        linux_timespec req;
    } rows[] = {
        {"negative seconds", {-1, 0}},
        {"the most negative seconds", {INT64_MIN, 0}},
        {"negative seconds with nanoseconds", {-1, 999999999}},
        {"negative nanoseconds", {0, -1}},
        {"a whole second of nanoseconds", {0, 1000000000}},
        {"the most nanoseconds", {5, INT64_MAX}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scripted::reset_pal();
        linux_timespec left{poison, poison};
        EXPECT_EQ(-EINVAL, shim_do_nanosleep(&r.req, &left));
        EXPECT_TRUE(scripted::pal.events.empty());
        EXPECT_EQ(poison, left.tv_sec);
        EXPECT_EQ(poison, left.tv_nsec);
    }
    linux_timespec left{poison, poison};
    EXPECT_EQ(-EFAULT, shim_do_nanosleep(nullptr, &left));
    EXPECT_EQ(-EFAULT, shim_do_nanosleep(nullptr, nullptr));
    EXPECT_TRUE(scripted::pal.events.empty());
    EXPECT_EQ(poison, left.tv_sec);
}

// pause delays a millisecond at a time and returns 0 only once a delay gives 0: a delay that
// passes in full, or is cut short after some time, goes round again.
TEST_F(TimeCalls, PauseLoopsUntilADelayGivesZero)
{
    scripted::pal.delays = {1000, 1000, 1, 999, 1000, 0, 1000};
    EXPECT_EQ(0, shim_do_pause());
    EXPECT_EQ(std::vector<uint64_t>(6, 1000), delays_asked());
    EXPECT_EQ(1u, scripted::pal.delays.size()); // no delay after the one that gave 0

    scripted::reset_pal();
    scripted::pal.delays = {0};
    EXPECT_EQ(0, shim_do_pause());
    EXPECT_EQ(std::vector<uint64_t>{1000}, delays_asked());
}

} // namespace
