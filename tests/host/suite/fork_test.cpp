// The "./fork" stand-in says under which name and process id it runs; the exec tests compare
// that id with the one of the process they started.
#include "program_runner.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

using namespace testsupport;

TEST(Fork, ReportsItsNameAndItsOwnProcessId)
{
    temp_dir dir;
    background bg;
    ASSERT_TRUE(start_program(bg, program_path("fork"), {.argv0 = "./fork", .cwd = dir.path}));
    pid_t pid = bg.pid;
    // Signal 0 is never delivered: this only collects the program once it has ended.
    run_result r = stop_program(bg, 0, 30);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ("./fork: running as process " + std::to_string(pid) + "\n", r.out);
    EXPECT_EQ("", r.err);
}
