/*
 * Runs one of the build's binary tools by indexing a table of configured paths with the enum, so
 * the table's order must follow build_tool's.
 */
#include "build_tools.h"

#if !defined(TESSARIN_NM) || !defined(TESSARIN_READELF) || !defined(TESSARIN_OBJDUMP)
#error "TESSARIN_NM, TESSARIN_READELF and TESSARIN_OBJDUMP must name the build's tools"
#endif

namespace testsupport
{

run_result run_tool(build_tool tool, const std::vector<std::string> &args)
{
    static const char *const paths[] = {TESSARIN_NM, TESSARIN_READELF, TESSARIN_OBJDUMP};
    run_options opts;
    opts.args = args;
    opts.timeout_s = 30;
    return run_program(paths[int(tool)], opts);
}

} // namespace testsupport
