// The build's own binary tools (nm, readelf, objdump), for tests that read the symbols, sections
// and dynamic entries of what the build made.
#pragma once

#include "program_runner.h"

#include <string>
#include <vector>

namespace testsupport
{

enum class build_tool { nm, readelf, objdump };

// Runs the tool with the arguments under a time limit; the caller checks how it ended.
run_result run_tool(build_tool tool, const std::vector<std::string> &args);

} // namespace testsupport
