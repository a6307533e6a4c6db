// Shared by the tests of the message-queue programs: their fixed keys, their timing lines and
// the scripted faults that make one side of a run fail.
#pragma once

#include "msg_queues.h"
#include "program_runner.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace queuetests {

// The first `n` values of the C library's rand without a seed: the keys the programs use.
std::vector<key_t> program_keys(int n = 1000);

// The queue of `key`, if there is one.
std::optional<testsupport::queue_info> queue_of(key_t key);

// Environment entries that load the scripted-fault library with `plan` (see call_faults.cpp).
std::vector<std::string> fault_env(const std::string &plan);

// `out` holds exactly one timing line "time spent on 1000 <what>: <n> microsecond" for each
// of `whats`, in that order when `ordered`.
::testing::AssertionResult timing_lines(const std::string &out,
                                        const std::vector<std::string> &whats, bool ordered);

// Each test starts without queues of the programs' keys (an aborted earlier run may have left
// some) and in a fresh directory, and leaves no queue behind, also when it fails.
class QueueProgramTest : public ::testing::Test {
protected:
    bool leftovers_removed = remove_leftovers();
    testsupport::queue_guard guard;
    testsupport::temp_dir dir;

    testsupport::run_result run(const std::string &program, std::vector<std::string> args = {},
                                std::vector<std::string> env = {}) const;

private:
    static bool remove_leftovers();
};

} // namespace queuetests
