// cagemaker: the directory it makes and the sandbox request that reaches libmurex.
#include "program_runner.h"
#include "temp_dir.h"

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace testsupport;

namespace
{

class CagemakerTest : public ::testing::Test
{
  protected:
    temp_dir dir;

    // Runs cagemaker in the fixture's own temporary directory, so test_sandbox is made there.
    // MUREX_SANDBOX_LOG names the file where each sandbox request is recorded.
    run_result run(std::vector<std::string> args = {}) const
    {
        run_options opts;
        opts.args = std::move(args);
        opts.cwd = dir.path;
        opts.env = {"MUREX_SANDBOX_LOG=" + dir.file("sandboxes")};
        opts.timeout_s = 30;
        return run_program(program_path("cagemaker"), opts);
    }

    // The record of one request: flags 7, the directory as root, one rule to 127.0.0.1:8000.
    std::string request() const
    {
        // The record holds the directory with links resolved, so the expected text is built from
        // realpath rather than dir.path.
        char real[PATH_MAX];
        EXPECT_TRUE(realpath(dir.path.c_str(), real));
        return "sandbox flags=7 rules=1 root=" + std::string(real) +
               "/test_sandbox\n"
               "rule local=- remote=127.0.0.1:8000\n";
    }
};

mode_t current_umask()
{
    // umask can only be read by setting it, so the old mask is put straight back.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

TEST_F(CagemakerTest, SecondRunInOneDirectoryAsksAgain)
{
    // The second run finds the directory already there and must still succeed. It also asks for a
    // sandbox again, which is why the log below holds two records.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        run_result r = run();
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("", r.err);
    }
    struct stat st {
    };
    ASSERT_EQ(0, stat(dir.file("test_sandbox").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The directory is made with mode 0700, less whatever the process umask removes.
    EXPECT_EQ(0700 & ~current_umask(), st.st_mode & 07777);
    EXPECT_EQ(request() + request(), read_file(dir.file("sandboxes")));
}

TEST_F(CagemakerTest, ArgumentsChangeNothing)
{
    run_result r = run({"--help", "other"});
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ("", r.out + r.err);
    EXPECT_EQ(request(), read_file(dir.file("sandboxes")));
}

// A file named like the directory: the sandbox is refused, silently, and the run still ends
// well.
TEST_F(CagemakerTest, FileInThePlaceOfTheDirectory)
{
    // The file is left as it was, and since no request is recorded, the log file is never created.
    ASSERT_TRUE(write_file(dir.file("test_sandbox"), "kept\n"));
    run_result r = run();
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ("", r.out + r.err);
    EXPECT_EQ("kept\n", read_file(dir.file("test_sandbox")));
    struct stat st {
    };
    EXPECT_NE(0, stat(dir.file("sandboxes").c_str(), &st)) << "a refused request was recorded";
}

} // namespace
