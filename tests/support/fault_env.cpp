/*
 * Builds the environment that preloads the fault library: any ASAN_OPTIONS already set are kept
 * and verify_asan_link_order=0 is appended after a colon, and TESSARIN_FAULTS is added only for a
 * nonempty plan.
 */
#include "fault_env.h"

#include "program_runner.h"

#include <cstdlib>

namespace testsupport
{

std::vector<std::string> with_faults(const std::string &plan, const std::vector<std::string> &more)
{
    const char *asan = getenv("ASAN_OPTIONS");
    std::string asan_options = asan && *asan ? std::string(asan) + ":" : std::string();
    std::vector<std::string> env = {"LD_PRELOAD=" + build_path("tests/libfaults.so"),
                                    "ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0"};
    if (!plan.empty())
        env.push_back("TESSARIN_FAULTS=" + plan);
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

} // namespace testsupport
