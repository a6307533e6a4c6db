// Every timing test starts from an uncalibrated library with its settings given in the
// environment, on the fake clock.
#pragma once

#include "fake_clock.h"
#include "timing_internal.h"

#include <cstdlib>
#include <gtest/gtest.h>

struct timing_settings {
    const char *enough = "0";
    const char *timing_o = "0";
    const char *loop_o = "0";
};

inline void set_or_unset(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// Fresh calibration state with these settings; null leaves a setting out of the environment.
inline void reset_calibration(const timing_settings &s)
{
    calibration = calibration_state{};
    set_or_unset("ENOUGH", s.enough);
    set_or_unset("TIMING_O", s.timing_o);
    set_or_unset("LOOP_O", s.loop_o);
}

class TimingTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        reset_calibration({});
        fake_clock::set(1000000000);
        get_enough(0); // calibrate now, reading no clock, so runs see only scripted readings
    }
    void TearDown() override
    {
        fake_clock::use_real();
        reset_calibration({nullptr, nullptr, nullptr});
        timing(nullptr);
    }
};
