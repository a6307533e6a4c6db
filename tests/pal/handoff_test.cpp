// Courier and Bestow: a parent passes pipe, socket and file handles to a copy of itself.
//
// Each run happens in a fresh directory holding a link to the program, because the parent
// starts its child as "file:Courier" or "file:Bestow", relative to where it runs, and leaves its
// files there. Every run has the fault preload under it, which stays silent on standard error
// unless a handle is closed twice or left open when main returns, and which can make one chosen
// libquern call fail.
#include "fault_env.h"
#include "machine_lock.h"
#include "program_runner.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace
{

using lines = std::vector<std::string>;

constexpr size_t record_size = 20;

// The record of a run: its text, then zero bytes up to 20.
std::string record(const std::string &text)
{
    std::string r = text;
    r.resize(record_size, '\0');
    return r;
}

struct program_dir {
    // Both programs use UDP port 8000: the resource lock orders the tests of one run, this one
    // the runs from several build trees.
    machine_lock port_8000{"tessarin-udp_8000"};
    temp_dir dir;
    std::string name;

    explicit program_dir(const std::string &program, bool with_link = true) : name(program)
    {
        if (with_link) {
            EXPECT_EQ(0, symlink(program_path(name).c_str(), dir.file(name).c_str()));
        }
    }

    run_result run(const lines &args, const std::string &fault = "") const
    {
        run_options opts{.args = args, .env = with_faults(fault), .cwd = dir.path, .timeout_s = 30};
        return run_program(program_path(name), opts);
    }
};

// Takes `taken` out of `text` as whole lines, in this order, wherever they lie: one process's
// line may land in the middle of another's line that is printed in two pieces. False when one
// is missing.
bool take_in_order(std::string &text, const lines &taken)
{
    size_t pos = 0;
    for (const std::string &line : taken) {
        pos = text.find(line + "\n", pos);
        if (pos == std::string::npos)
            return false;
        text.erase(pos, line.size() + 1);
    }
    return true;
}

std::string joined(const lines &ls)
{
    std::string s;
    for (const std::string &l : ls)
        s += l + "\n";
    return s;
}

// Checks a run's output against the parent's lines and, as what remains, the child's.
void expect_transcript(const run_result &r, const lines &parent, const lines &child)
{
    std::string rest = r.out;
    EXPECT_TRUE(take_in_order(rest, parent)) << "parent lines missing or out of order\n"
                                             << describe(r);
    EXPECT_EQ(joined(child), rest) << describe(r);
}

const lines courier_parent_start = {"Parent: Executing the program", "Parent: Creating handles"};
const lines courier_parent_full = {
    "Parent: Executing the program", "Parent: Creating handles", "Parent: Forking child",
    "Parent: Sending Handle 0",      "Parent: Sending Handle 1", "Parent: Sending Handle 2",
    "Parent: Sending Handle 3",      "Parent: Sending Handle 4", "Parent: Finished execution"};
const lines courier_child_full = {"Child: Receiving Handle 0",
                                  "Child: Receiving Handle 1",
                                  "Child: Receiving Handle 2",
                                  "Child: Receiving Handle 3",
                                  "Child: Receiving Handle 4",
                                  "Child: Reading the handles",
                                  "Child: Handle 0 Type Pipe",
                                  "Child: Handle 1 Type Udp",
                                  "Child: Handle 2 Type File Data: Hello World2",
                                  "Child: Handle 3 Type File Data: Hello World3",
                                  "Child: Handle 4 Type File Data: Hello World4",
                                  "Child: Finished execution",
                                  ""};

lines concat(lines a, const lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The record in each test file names the slot it went through: files 0 to 2 are slots 2 to 4.
void expect_test_files(const program_dir &p)
{
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("test_file_" + std::to_string(i));
        EXPECT_EQ(record("Hello World" + std::to_string(i + 2)),
                  read_file(p.dir.file("test_file_" + std::to_string(i))));
    }
}

TEST(Courier, PassesAllFiveHandlesToItsChild)
{
    program_dir p("Courier");
    run_result r = p.run({});
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(0, r.status) << describe(r);
    expect_transcript(r, courier_parent_full, courier_child_full);
    EXPECT_EQ("", r.err);
    expect_test_files(p);
}

TEST(Courier, RepeatedRunsLeaveEachTestFileOneRecordLong)
{
    program_dir p("Courier");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(
            write_file(p.dir.file("test_file_" + std::to_string(i)), std::string(100, 'x')));
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        run_result r = p.run({});
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(0, r.status) << describe(r);
        expect_transcript(r, courier_parent_full, courier_child_full);
        expect_test_files(p);
    }
}

TEST(Courier, StartedByHandWithAnArgumentItIsAChildWithoutAParent)
{
    program_dir p("Courier");
    run_result r = p.run({"anything"});
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(1, r.status) << describe(r);
    EXPECT_EQ("Child: Receiving Handle 0\nChild: Failed receiving handle\n", r.out);
    EXPECT_EQ("", r.err);
}

// Each failure of the parent: what it prints, how it ends, and (through the preload) that every
// handle it still held was closed once.
TEST(Courier, ParentFailuresCloseWhatItHolds)
{
    struct row {
        const char *name;
        const char *fault;
        bool directory_in_place; // test_file_1 is a directory, so that file cannot be opened
        bool program_link;       // without it the child program cannot be found
        int status;
        lines parent;
        lines child;
        const char *err = ""; // what the preload finds left open when main returns
    };
    const lines until_fork = concat(courier_parent_start, {"Parent: Forking child"});
    const row rows[] = {
        {"pipe server does not open",
         "TnStreamOpen 1 parent fail",
         false,
         true,
         0,
         concat(courier_parent_start, {"Parent: TnStreamOpen for pipe failed"}),
         {}},
        {"socket does not open",
         "TnStreamOpen 2 parent fail",
         false,
         true,
         0,
         concat(courier_parent_start, {"Parent: TnStreamOpen for socket failed"}),
         {}},
        {"second file does not open",
         "",
         true,
         true,
         0,
         concat(courier_parent_start, {"Parent: TnStreamOpen failed"}),
         {}},
        {"write to the first file fails",
         "TnStreamWrite 3 parent fail",
         false,
         true,
         0,
         concat(courier_parent_start, {"Parent: TNStreamWrite failed"}),
         {}},
        {"child program missing",
         "",
         false,
         false,
         1,
         concat(until_fork, {"Parent: Failed creating process"}),
         {}},
        {"third pass fails",
         "TnBestow 3 parent fail",
         false,
         true,
         0,
         concat(until_fork, {"Parent: Sending Handle 0", "Parent: Sending Handle 1",
                             "Parent: Sending Handle 2", "Send handle failed"}),
         {"Child: Receiving Handle 0", "Child: Receiving Handle 1", "Child: Receiving Handle 2",
          "Child: Failed receiving handle"},
         // it returns at once, leaving the channel to its child to the end of the process
         "pal_fault: left open: child process\n"},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.name);
        program_dir p("Courier", rw.program_link);
        if (rw.directory_in_place) {
            ASSERT_EQ(0, mkdir(p.dir.file("test_file_1").c_str(), 0700));
        }
        run_result r = p.run({}, rw.fault);
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(rw.status, r.status) << describe(r);
        expect_transcript(r, rw.parent, rw.child);
        EXPECT_EQ(rw.err, r.err);
    }
}

const lines bestow_child_full = {"Receive Handle OK",
                                 "Receive Handle OK",
                                 "Receive Handle OK",
                                 "Receive Pipe Handle: Hello World",
                                 "Receive Socket Handle: Hello World",
                                 "Receive File Handle: Hello World"};

// Bestow's lines are whole: the parent's are all "Send Handle OK", the rest are the child's.
void expect_bestow_run(const run_result &r, int sent, const lines &child)
{
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(0, r.status) << describe(r);
    int parent_lines = 0;
    lines child_lines;
    for (const std::string &l : lines_of(r.out)) {
        if (l == "Send Handle OK")
            ++parent_lines;
        else
            child_lines.push_back(l);
    }
    EXPECT_EQ(sent, parent_lines) << describe(r);
    EXPECT_EQ(child, child_lines) << describe(r);
    EXPECT_EQ("", r.err);
}

TEST(Bestow, AnythingButTheOneWordChildMakesAParentThatPassesThreeHandles)
{
    const lines rows[] = {{}, {"Childish"}, {"Child", "extra"}, {"child"}};
    for (const lines &args : rows) {
        SCOPED_TRACE(args.empty() ? "no arguments" : joined(args));
        program_dir p("Bestow");
        expect_bestow_run(p.run(args), 3, bestow_child_full);
        // What fills the file beyond the record is the platform layer's business.
        std::string file = read_file(p.dir.file("to_send.tmp"));
        EXPECT_EQ(4096u, file.size());
        EXPECT_EQ(record("Hello World"), file.substr(0, record_size));
    }
}

TEST(Bestow, StartedByHandAsChildItReceivesNothingAndSaysNothing)
{
    program_dir p("Bestow");
    run_result r = p.run({"Child"});
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(0, r.status) << describe(r);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
}

TEST(Bestow, AStepThatFailsIsSkippedAndTheOthersGoOn)
{
    struct row {
        const char *name;
        const char *fault;
        int sent;
        bool file_left; // to_send.tmp
        lines child;
    };
    const row rows[] = {
        {"pipe server does not open",
         "TnStreamOpen 1 parent fail",
         2,
         true,
         {"Receive Handle OK", "Receive Handle OK", "Receive Socket Handle: Hello World",
          "Receive File Handle: Hello World"}},
        {"pipe server cannot be passed",
         "TnBestow 1 parent fail",
         3,
         true,
         {"Receive Handle OK", "Receive Handle OK", "Receive Socket Handle: Hello World",
          "Receive File Handle: Hello World"}},
        {"file does not open",
         "TnStreamOpen 5 parent fail",
         2,
         false,
         {"Receive Handle OK", "Receive Handle OK", "Receive Pipe Handle: Hello World",
          "Receive Socket Handle: Hello World"}},
        {"child cannot be started", "TnProcessCreate 1 parent fail", 0, false, {}},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.name);
        program_dir p("Bestow");
        expect_bestow_run(p.run({}, rw.fault), rw.sent, rw.child);
        EXPECT_EQ(rw.file_left, access(p.dir.file("to_send.tmp").c_str(), F_OK) == 0);
    }
}

} // namespace
