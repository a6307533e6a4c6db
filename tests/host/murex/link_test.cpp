// How libmurex and its programs are bound: by soname, and by name under the symbol version
// GLIBC_2.12; a program that needs the library does not start without it; a C program uses it
// through its header.
#include "build_tools.h"
#include "msg_queues.h"
#include "program_runner.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sys/stat.h>

using namespace testsupport;

namespace
{

// `EXPECT` rather than `ASSERT`, so the output is still returned when readelf fails.
std::string readelf(std::vector<std::string> args, const std::string &file)
{
    args.push_back(file);
    run_result r = run_tool(build_tool::readelf, args);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    return r.out;
}

// Dynamic symbols as "name@version" (defined) or "name@version UND" (wanted from elsewhere).
std::set<std::string> dynamic_symbols(const std::string &file, bool defined)
{
    std::set<std::string> names;
    // The columns are Num, Value, Size, Type, Bind, Vis, Ndx and Name; `m[1]` is the section
    // index, "UND" for undefined, and `m[2]` is the name.
    static const std::regex row(R"(^\s*\d+: \S+\s+\d+ \w+\s+\w+\s+\w+\s+(\S+) (\S+))");
    for (const auto &line : lines_of(readelf({"--dyn-syms", "-W"}, file))) {
        std::smatch m;
        if (std::regex_search(line, m, row) && (m[1] != "UND") == defined)
            names.insert(std::regex_replace(m[2].str(), std::regex(R"( \(\d+\)$)"), ""));
    }
    return names;
}

TEST(MurexLink, LibraryExportsBothCallsUnderTheVersion)
{
    std::string lib = build_path("lib/libmurex.so.1");
    EXPECT_NE(std::string::npos, readelf({"-d"}, lib).find("Library soname: [libmurex.so.1]"));
    // The bare "GLIBC_2.12" is the version definition's own symbol; "@@" marks the default
    // version.
    EXPECT_EQ((std::set<std::string>{"GLIBC_2.12", "msgpersist@@GLIBC_2.12",
                                     "sandbox_create@@GLIBC_2.12"}),
              dynamic_symbols(lib, true));
}

TEST(MurexLink, ProgramsBindByNameAndVersion)
{
    struct row {
        const char *program;
        std::vector<std::string> calls;
    };
    const row rows[] = {
        {"postkeep", {"msgpersist"}},
        {"birthkeep", {"msgpersist"}},
        {"cagemaker", {"sandbox_create"}},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.program);
        std::string path = program_path(c.program);
        EXPECT_NE(std::string::npos, readelf({"-d"}, path).find("Shared library: [libmurex.so.1]"));
        std::set<std::string> wanted = dynamic_symbols(path, false);
        for (const auto &call : c.calls)
            EXPECT_EQ(1u, wanted.count(call + "@GLIBC_2.12")) << call;
    }
}

TEST(MurexLink, ProgramDoesNotStartWithoutTheLibrary)
{
    temp_dir dir;
    // The copy sits in a fresh directory, and `LD_LIBRARY_PATH` is unset, so the loader has no way
    // to the built library; it then exits with 127.
    std::string copy = dir.file("postkeep");
    ASSERT_TRUE(write_file(copy, read_file(program_path("postkeep"))));
    ASSERT_EQ(0, chmod(copy.c_str(), 0700));
    run_options opts;
    opts.cwd = dir.path;
    opts.unset_env = {"LD_LIBRARY_PATH"};
    opts.timeout_s = 30;
    run_result r = run_program(copy, opts);
    EXPECT_TRUE(r.exited && r.status == 127) << describe(r);
    EXPECT_NE(std::string::npos, r.err.find("libmurex.so.1")) << r.err;
    EXPECT_EQ("", r.out);
}

TEST(MurexLink, CProgramStoresAndLoadsThroughTheHeader)
{
    queue_guard guard;
    temp_dir dir;
    run_options opts;
    opts.env = {"MUREX_PERSIST_DIR=" + dir.file("store")};
    opts.timeout_s = 30;
    run_result r = run_program(build_path("tests/murex_c_caller"), opts);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ("ok\n", r.out);
    // The C caller must leave no message queue behind.
    EXPECT_TRUE(guard.made_since().empty());
}

} // namespace
