// The main job's one calibration: the timing library's own, made once so that every queuelag
// run of the job measures with the same interval and overheads instead of calibrating again.
#pragma once

#include "lib_timing.h"

#include <string>

enum class interval_source {
    search,    // the library's search proved a candidate interval linear
    fell_back, // no candidate did; the job measures with the largest candidate instead
    given,     // ENOUGH was set
};

struct job_calibration {
    int interval = 0; // microseconds, handed to every run as ENOUGH
    interval_source source = interval_source::search;
    uint64 clock_overhead = 0;  // microseconds per clock read, handed on as TIMING_O
    bool clock_given = false;   // TIMING_O was set
    double loop_overhead = 0.0; // microseconds per iteration, handed on as LOOP_O
    bool loop_given = false;    // LOOP_O was set
    double seconds = 0.0;       // how long calibrating took
};

// Calibrates this process with the library's own calibration. Where the interval search falls
// back to one second, the overheads are measured, and the job measures, with the largest
// candidate interval instead: one-second runs would give one sample per mode.
job_calibration calibrate_for_job();

// The job's header line: what calibration found, and where each value came from.
std::string header_line(const job_calibration &c);

// The settings that hand the values to every run: "ENOUGH=... TIMING_O=... LOOP_O=...", the
// loop overhead with every digit, so that the runs use exactly the value measured.
std::string settings_line(const job_calibration &c);
