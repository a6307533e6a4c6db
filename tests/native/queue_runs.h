// Shared by the tests of the message-queue programs: their fixed keys, their timing lines and
// the scripted faults that make one side of a run fail.
#pragma once

#include "fault_env.h"
#include "msg_queues.h"
#include "program_runner.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace queuetests
{

// The first `n` values of the C library's rand without a seed: the keys the programs use.
std::vector<key_t> program_keys(int n = 1000);

// The queue of `key`, if there is one.
std::optional<testsupport::queue_info> queue_of(key_t key);

// `out` holds exactly one timing line "time spent on 1000 <what>: <n> microsecond" for each
// of `whats`, in that order when `ordered`.
::testing::AssertionResult timing_lines(const std::string &out,
                                        const std::vector<std::string> &whats, bool ordered);

// The command line as a trace names it.
std::string command_line(const std::vector<std::string> &args);

// What a side prints when its partner has gone without a word.
inline const std::string start_pipe_gone = "start pipe: the other side ended without a word";
inline const std::string done_pipe_gone = "done pipe: the other side ended without a word";
// A server side without a client: its start byte finds no reader, or, when the parent had not
// yet closed its read end, it waits in vain for the done byte.
inline const std::string sender_alone = "write: Broken pipe|" + done_pipe_gone;

// A run with a scripted fault, and how it must end.
struct fault_row {
    const char *name;
    std::vector<std::string> args;
    const char *fault; // a fault plan (fault_preload.cpp)
    int status;
    std::vector<std::string> reports;    // on standard error; "a|b": a or b
    std::vector<std::string> lines = {}; // timing lines printed before the failure
};

// A run in which a side failed: it ended in time with `status`, printed `lines` (timing lines,
// as for timing_lines) before the failure and each of `reports` on standard error, where a
// report "a|b" is met by either text.
void expect_failed_run(const testsupport::run_result &r, int status,
                       const std::vector<std::string> &reports,
                       const std::vector<std::string> &lines = {});

// `made` holds one queue for each of the programs' keys and no other.
::testing::AssertionResult one_queue_per_key(const std::vector<testsupport::queue_info> &made);

// Each test starts without queues of the programs' keys (an aborted earlier run may have left
// some) and in a fresh directory, and leaves no queue behind, also when it fails.
class QueueProgramTest : public ::testing::Test
{
  protected:
    testsupport::queue_guard guard; // first: it holds the machine-wide queue lock
    bool leftovers_removed = remove_leftovers();
    testsupport::temp_dir dir;

    testsupport::run_result run(const std::string &program, std::vector<std::string> args = {},
                                std::vector<std::string> env = {}) const;

    // Runs `program` as the row says and checks how it ended.
    void run_fault_row(const std::string &program, const fault_row &row) const;

    // Each command line runs no side: status 0, nothing printed, no queue left.
    void expect_no_side_runs(const std::string &program,
                             const std::vector<std::vector<std::string>> &command_lines);

  private:
    static bool remove_leftovers();
};

} // namespace queuetests
