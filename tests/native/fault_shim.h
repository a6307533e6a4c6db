// Runs a program with the scripted faults of fault_shim.cpp preloaded.
#pragma once

#include "program_runner.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace signals_test
{

// The environment that preloads the fault library and turns on the given faults
// ("FAKE_PIPE_FAILS=1", ...). A sanitizer runtime would refuse a library loaded ahead of it,
// and the faults need to come first, so the check is turned off.
inline std::vector<std::string> with_faults(std::vector<std::string> faults)
{
    const char *asan = getenv("ASAN_OPTIONS");
    std::string asan_options = asan && *asan ? std::string(asan) + ":" : std::string();
    faults.push_back("LD_PRELOAD=" + testsupport::build_path("tests/libsignals_fault_shim.so"));
    faults.push_back("ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0");
    return faults;
}

} // namespace signals_test
