// The report printers and the utilities beside them.
#include "report_helpers.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace
{

class Printers : public ::testing::Test
{
  protected:
    // timing(nullptr) leaves the report stream unset again, so a stream a test chose never reaches
    // the next test.
    void TearDown() override
    {
        timing(nullptr);
    }
};

// What print_results writes to standard error; the report stream must get none of it.
std::string dumped(int details)
{
    std::string err;
    // print_results runs inside printed, so whatever it sends to the report stream is collected
    // apart from what goes to standard error, and each is checked on its own.
    std::string reported = printed([&] {
        testing::internal::CaptureStderr();
        print_results(details);
        err = testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ("", reported) << "print_results wrote to the report stream";
    return err;
}

} // namespace

// Each row: the current timing's elapsed microseconds, a print, and the line it must give.
TEST_F(Printers, PrintRatesAndTimesOfTheCurrentTiming)
{
    // usecs is the elapsed time settime installs before print runs, and expected is the whole text
    // print must write to the report stream.
    struct row {
        const char *name;
        uint64 usecs;
        void (*print)();
        const char *expected;
    };
    // The units are decimal, as in kb(3000000) over 2000000 us, which gives 3000000 / 2 / 1000 =
    // 1500 KB/sec. latency(10, 65536) over 2 s gives 200 ms per transfer, 655360 / 2 / 1000 =
    // 327.68 KB/sec, and a size printed as 65KB because it is truncated. For milli, 3001999 us
    // becomes 3001 ms, and 3001 / 2 truncates to 1500.
    const row rows[] = {
        {"kb, zero interval as a second", 0, [] { kb(2048); }, "2 KB/sec\n"},
        {"mb, zero interval as a second", 0, [] { mb(2500000); }, "2.50 MB/sec\n"},
        {"kb", 2000000, [] { kb(3000000); }, "1500 KB/sec\n"},
        {"mb", 2000000, [] { mb(5000000); }, "2.50 MB/sec\n"},
        {"latency, many slow transfers", 2000000, [] { latency(10, 65536); },
         "10 65KB xfers in 2.00 secs, 200 millisec/xfer, 327.68 KB/sec\n"},
        {"latency, one transfer", 500000, [] { latency(1, 1000000); },
         "1000.0KB in 500 millisecs, 2.00 MB/sec\n"},
        {"latency, quick transfers", 1000, [] { latency(4, 1000); },
         "4 1KB xfers in 0.00 secs, 0.2500 millisec/xfer, 4.00 MB/sec\n"},
        {"micromb below 10 us", 95, [] { micromb(1000000, 10); }, "1.000000 9.500\n"},
        {"micromb from 10 us", 100, [] { micromb(1500000, 10); }, "1.500000 10\n"},
        {"bandwidth verbose", 2000000, [] { bandwidth(4000000, 2, 1); },
         "4.0000 MB in 1.0000 secs, 4.0000 MB/sec\n"},
        {"bandwidth terse", 2000000, [] { bandwidth(4000000, 2, 0); }, "4.00 4.00\n"},
        {"bandwidth terse, below one", 2000000, [] { bandwidth(500000, 1, 0); },
         "0.500000 0.250000\n"},
        {"context", 1500000, [] { context(3000); },
         "3000 context switches in 1.50 secs, 500 microsec/switch\n"},
        {"nano", 1500, [] { nano("op", 1000); }, "op: 1500 nanoseconds\n"},
        {"milli truncates twice", 3001999, [] { milli("op", 2); }, "op: 1500 milliseconds\n"},
        {"ptime", 2000000, [] { ptime(4); }, "4 in 2.00 secs, 500000 microseconds each\n"},
        // No operations: an infinite figure, and milli reports the whole time.
        {"milli of none", 2500000, [] { milli("op", 0); }, "op: 2500 milliseconds\n"},
        {"nano of none", 1500, [] { nano("op", 0); }, "op: inf nanoseconds\n"},
        {"ptime of none", 2000000, [] { ptime(0); }, "0 in 2.00 secs, inf microseconds each\n"},
        {"latency of none", 1000000, [] { latency(0, 1000); },
         "1.0KB in inf millisecs, 0.00 KB/sec\n"},
        {"bandwidth of no passes", 1000000, [] { bandwidth(1000000, 0, 1); },
         "1.0000 MB in inf secs, 0.0000 MB/sec\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each print reads the elapsed time at the moment it is called, so the time is set again
        // for every row.
        settime(r.usecs);
        EXPECT_EQ(r.expected, printed(r.print));
    }
}

TEST_F(Printers, AnUnsetStreamBecomesStandardError)
{
    settime(0);
    // Once the stream is unset, the first print must pick standard error and keep it in ftiming.
    timing(nullptr);
    testing::internal::CaptureStderr();
    kb(2048);
    EXPECT_EQ("2 KB/sec\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(stderr, ftiming);
}

TEST(Texts, HexAndScaledForms)
{
    struct row {
        const char *(*format)(uint64);
        uint64 value;
        const char *expected;
    };
    // p64sz stays in a unit up to 512 of it and moves to the next unit above that. 513 becomes 513
    // / 1024 = 0.5010K, 1000000 becomes 1000000 / 1048576 = 0.9537M, and 2^64 - 1 becomes
    // 16.0000E. Values shown without a unit end in a space so they line up with the ones that
    // carry a letter.
    const row rows[] = {
        {p64, 4660, "0x1234"},
        {p64, 0, "0x0"},
        {p64, 1ull << 32, "0x100000000"},
        {p64, (1ull << 32) + 255, "0x1000000ff"},
        {p64, ~0ull, "0xffffffffffffffff"},
        {p64sz, 0, "0"},
        {p64sz, 1, "1.0000 "},
        {p64sz, 512, "512.00 "},
        {p64sz, 513, "0.5010K"},
        {p64sz, 1536, "1.5000K"},
        {p64sz, 1048576, "1.0000M"},
        {p64sz, 1000000, "0.9537M"},
        {p64sz, ~0ull, "16.0000E"},
    };
    for (const row &r : rows) {
        // The label is chosen by comparing function pointers, because the row holds no name.
        SCOPED_TRACE((r.format == p64 ? "p64 " : "p64sz ") + std::to_string(r.value));
        EXPECT_STREQ(r.expected, r.format(r.value));
    }
}

TEST(Texts, ATextLastsNineMoreCallsOfEither)
{
    const char *first = p64(1);
    const char *second = p64sz(2);
    const char *zero = p64sz(0); // takes a buffer although it returns a constant text
    EXPECT_STREQ("0", zero);
    for (uint64 v = 4; v <= 10; ++v)
        p64(v);
    EXPECT_STREQ("0x1", first);
    EXPECT_STREQ("2.0000 ", second);
    // Up to here there have been ten calls (first, second, zero and seven in the loop), so this
    // eleventh call gets the same buffer as the first. Its text overwrites the first result, while
    // the second result is untouched.
    const char *eleventh = p64(0xabc);
    EXPECT_EQ(first, eleventh);
    EXPECT_STREQ("0xabc", first);
    EXPECT_STREQ("2.0000 ", second);
}

TEST(Texts, ByteCountsAndLastCharacter)
{
    struct row {
        const char *text;
        size_t count;
    };
    const row rows[] = {
        {"64", 64},      {"4k", 4096},      {"4K", 4096}, {"2M", 2097152},
        {"2m", 2097152}, {"1.5M", 1048576}, // the fraction is not read
        {"10kb", 10},                       // only the last character picks the unit
        {"", 0},         {"abc", 0},        {"k", 0},     {"x12", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("bytes of \"") + r.text + "\"");
        EXPECT_EQ(r.count, bytes(r.text));
    }
    // last gives the final character, or '\0' when the text is empty.
    EXPECT_EQ('c', last("abc"));
    EXPECT_EQ('x', last("x"));
    EXPECT_EQ('\0', last(""));
}

TEST_F(Printers, SamplesGoToStandardErrorWithOrWithoutDetails)
{
    // With no samples, dumped(0) is a bare newline, and the detailed form adds one more newline
    // for the empty sample list.
    result_t empty = record_of({});
    save_results(&empty);
    EXPECT_EQ("\n", dumped(0));
    EXPECT_EQ("\n\n", dumped(1));

    // The two samples give 600/100 = 6.00 and 500/100 = 5.00, largest first, and the detailed line
    // lists each sample as time/count in the same order.
    result_t two = record_of({{500, 100}, {600, 100}});
    save_results(&two);
    EXPECT_EQ("6.00 5.00\n", dumped(0));
    EXPECT_EQ("6.00 5.00\n600/100 500/100\n", dumped(1));
}

TEST(Utilities, TouchWritesTheFirstByteOfEachWholePage)
{
    const size_t page = (size_t)getpagesize();
    struct row {
        const char *name;
        size_t nbytes;
        std::vector<size_t> written;
    };
    // Only whole pages count, so page - 1 bytes gets no write and two and a half pages get writes
    // at offsets 0 and page.
    const row rows[] = {
        {"one byte short of a page", page - 1, {}},
        {"one page", page, {0}},
        {"two and a half pages", page * 5 / 2, {0, page}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The buffer is three pages long and zeroed, so any byte that touch writes shows up,
        // including one past nbytes.
        std::vector<char> buf(page * 3, 0);
        touch(buf.data(), r.nbytes);
        std::vector<size_t> written;
        for (size_t i = 0; i < buf.size(); ++i) {
            if (buf[i]) {
                EXPECT_EQ(1, buf[i]);
                written.push_back(i);
            }
        }
        EXPECT_EQ(r.written, written);
    }
}

TEST(Utilities, MorefdsRaisesTheOpenFileLimitToItsMaximum)
{
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit lowered = saved;
    // The soft limit is dropped to 64, or to the hard limit when that is smaller, so that morefds
    // has something to raise.
    lowered.rlim_cur = saved.rlim_max > 64 ? 64 : saved.rlim_max;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
    morefds();
    rlimit after;
    getrlimit(RLIMIT_NOFILE, &after);
    // The saved limits are put back before the checks, so the rest of the test process runs with
    // its original limits.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(saved.rlim_max, after.rlim_cur);
    EXPECT_EQ(saved.rlim_max, after.rlim_max);
}
