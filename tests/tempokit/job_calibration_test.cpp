// The main job's calibration: what it hands to the runs and what its header line says, with the
// interval search on a model of a machine.
#include "job_calibration.h"
#include "timing_fixture.h"

#include <regex>

namespace
{

// A pointer chase of exactly 10 ns per iteration: the first candidate proves linear.
uint64 linear_probe(long n)
{
    return (uint64)n / 100;
}

// A chase whose cost grows with the square of the count: no candidate proves linear.
uint64 quadratic_probe(long n)
{
    double u = n / 100.0;
    return (uint64)(u * u / 5000);
}

struct row {
    const char *name;
    timing_settings settings;
    uint64 (*probe)(long);
    interval_source source;
    const char *settings_line;
    const char *header; // the header line up to the time calibration took
};

const row rows[] = {
    {"found",
     {nullptr, "2", "0.25"},
     linear_probe,
     interval_source::search,
     "ENOUGH=5000 TIMING_O=2 LOOP_O=0.25",
     "calibration: interval 5000 us (found by the interval search), clock-read overhead 2 us "
     "(given by TIMING_O), loop overhead 0.250000 us per iteration (given by LOOP_O)"},
    {"fell back",
     {nullptr, nullptr, "0"},
     quadratic_probe,
     interval_source::fell_back,
     "ENOUGH=100000 TIMING_O=0 LOOP_O=0",
     "calibration: interval 100000 us (the interval search fell back to one second; measuring "
     "with 100000 us instead), clock-read overhead 0 us (not measured above 50000 us), loop "
     "overhead 0.000000 us per iteration (given by LOOP_O)"},
    {"given",
     {"200000", "0", "-0.5"},
     quadratic_probe,
     interval_source::given,
     "ENOUGH=200000 TIMING_O=0 LOOP_O=-0.5",
     "calibration: interval 200000 us (given by ENOUGH), one sample per mode (queuelag repeats "
     "only up to 100000 us), clock-read overhead 0 us (given by TIMING_O), loop overhead "
     "-0.500000 us per iteration (given by LOOP_O)"},
};

} // namespace

TEST(JobCalibration, HandsOnWhatItFoundAndSaysWhereItCameFrom)
{
    const std::regex took(R"(, took \d+\.\d s$)");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset_calibration(r.settings);
        calibration.probe = r.probe;
        job_calibration c = calibrate_for_job();
        EXPECT_EQ(r.source, c.source);
        EXPECT_EQ(r.settings_line, settings_line(c));
        std::string header = header_line(c);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(header, m, took)) << header;
        EXPECT_EQ(r.header, header.substr(0, m.position(0)));
    }
    reset_calibration({nullptr, nullptr, nullptr});
}

TEST(JobCalibration, LoopOverheadIsHandedOnWithEveryDigit)
{
    reset_calibration({"1000", "0", "0.1234567890123456789"});
    job_calibration c = calibrate_for_job();
    std::string line = settings_line(c);
    EXPECT_EQ(c.loop_overhead, strtod(line.substr(line.find("LOOP_O=") + 7).c_str(), nullptr));
    reset_calibration({nullptr, nullptr, nullptr});
}
