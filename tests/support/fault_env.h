// Starting a program under the fault preload (fault_preload.cpp, whose top gives the plan's
// grammar).
#pragma once

#include <string>
#include <vector>

namespace testsupport
{

// The environment entries that load the fault preload into a program with `plan`; with an empty
// plan it fails nothing and only keeps account of a platform-layer program's handles. The
// preload is loaded ahead of a sanitized program's sanitizer runtime, whose check of that order
// is turned off. `more` entries follow.
std::vector<std::string> with_faults(const std::string &plan = "",
                                     const std::vector<std::string> &more = {});

} // namespace testsupport
