#include "program_runner.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace
{

run_result rootcalc(const std::string &input)
{
    temp_dir dir;
    return run_program(program_path("rootcalc"),
                       {.cwd = dir.path, .input = input, .timeout_s = 10});
}

} // namespace

TEST(RootCalc, PrintsTheRootOfTheNumberReadAsAFloat)
{
    const std::string prompt = "enter a float: ";
    struct row {
        const char *input;
        const char *root;
    } rows[] = {
        {"16\n", "4.000000"},
        {"16 and more text\n", "4.000000"},
        // Read as a float this is 30000001024; read as a double its root would be 173205.080757,
        // and a float root 173205.078125.
        {"30000000000\n", "173205.083713"},
        {"not a number\n", "nan"},
        {"", "nan"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.input);
        run_result r = rootcalc(row.input);
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ(prompt + "sqrt(x) = " + row.root + "\n", r.out);
        EXPECT_EQ("", r.err);
    }
}

TEST(RootCalc, NegativeNumberPrintsNotANumber)
{
    run_result r = rootcalc("-4\n");
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    // The C library writes the sign of the not-a-number that the square root produced.
    EXPECT_TRUE(r.out == "enter a float: sqrt(x) = -nan\n" ||
                r.out == "enter a float: sqrt(x) = nan\n")
        << r.out;
}
