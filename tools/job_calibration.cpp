/*
 * Runs the library's interval search unless ENOUGH is already set, writes the chosen interval into
 * ENOUGH, and only then calibrates, reading the interval and both overheads back from that
 * calibration and timing the whole step on the monotonic clock. The formatters turn the resulting
 * record into the header line, whose parts say where each value came from, and into the settings
 * line that passes the values on.
 */
#include "job_calibration.h"

#include "timing_internal.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

namespace
{

// queuelag asks for at least this interval, and takes one sample per mode above the largest
// candidate interval.
constexpr int queuelag_interval = 50000;
// The last entry of possibilities, the largest interval the search tries.
constexpr int largest_candidate = possibilities[std::size(possibilities) - 1];

double monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Text longer than 255 characters is cut off by snprintf.
std::string format(const char *fmt, auto... args)
{
    char text[256];
    snprintf(text, sizeof text, fmt, args...);
    return text;
}

std::string interval_part(const job_calibration &c)
{
    std::string s = format("interval %d us", c.interval);
    switch (c.source) {
    case interval_source::search:
        s += " (found by the interval search)";
        break;
    case interval_source::fell_back:
        s += format(" (the interval search fell back to one second; measuring with %d us instead)",
                    c.interval);
        break;
    case interval_source::given:
        s += " (given by ENOUGH)";
        break;
    }
    // Runs measure with at least queuelag_interval, so an interval of 20000 becomes 50000; the
    // one-sample-per-mode note is added only when that exceeds largest_candidate.
    int runs_interval = c.interval > queuelag_interval ? c.interval : queuelag_interval;
    if (runs_interval > largest_candidate)
        s += format(", one sample per mode (queuelag repeats only up to %d us)", largest_candidate);
    return s;
}

std::string clock_part(const job_calibration &c)
{
    std::string s = format("clock-read overhead %llu us", c.clock_overhead);
    if (c.clock_given)
        s += " (given by TIMING_O)";
    else if (c.interval > clock_measure_limit)
        s += format(" (not measured above %d us)", clock_measure_limit);
    return s;
}

std::string loop_part(const job_calibration &c)
{
    std::string s = format("loop overhead %.6f us per iteration", c.loop_overhead);
    if (c.loop_given)
        s += " (given by LOOP_O)";
    return s;
}

} // namespace

job_calibration calibrate_for_job()
{
    job_calibration c;
    double begin = monotonic_seconds();
    if (getenv("ENOUGH")) {
        c.source = interval_source::given;
    } else {
        // The search alone first: the overheads are then measured at the interval the job uses.
        int found = compute_enough();
        // On fallback the job measures at largest_candidate, written into ENOUGH like a found
        // interval, while source stays fell_back for the header.
        if (found == fallback_enough) {
            c.source = interval_source::fell_back;
            found = largest_candidate;
        }
        setenv("ENOUGH", std::to_string(found).c_str(), 1);
    }
    c.clock_given = getenv("TIMING_O") != nullptr;
    c.loop_given = getenv("LOOP_O") != nullptr;
    // Calibrating only after ENOUGH is set makes long_enough and both overheads belong to the
    // interval the runs get.
    get_enough(0);
    c.interval = calibration.long_enough;
    c.clock_overhead = t_overhead();
    c.loop_overhead = l_overhead();
    c.seconds = monotonic_seconds() - begin;
    return c;
}

std::string header_line(const job_calibration &c)
{
    return "calibration: " + interval_part(c) + ", " + clock_part(c) + ", " + loop_part(c) +
           format(", took %.1f s", c.seconds);
}

std::string settings_line(const job_calibration &c)
{
    // %.17g prints enough digits for the double to read back unchanged.
    return format("ENOUGH=%d TIMING_O=%llu LOOP_O=%.17g", c.interval, c.clock_overhead,
                  c.loop_overhead);
}
