// A file system whose operations give what a test scripts and record how they were called,
// with file-system records that lack one table or operation each, so that a handler's every
// refusal can be reached.
#pragma once

#include "shim.h"

#include <deque>
#include <string>
#include <vector>

namespace scripted
{

struct fs_call {
    std::string op; // "read", "write", "hstat" or "stat"
    void *target;   // the handle or dentry
    const void *buf;
    uint64_t len; // 0 for the status operations
};

struct fs_script {
    // Results of the next calls, in order; when none is left, a transfer gives the length
    // asked (cut to an int) and a status operation 0. Nothing is ever written to a buffer.
    std::deque<int> results;
    std::vector<fs_call> calls;
};

extern fs_script fs;
void reset_fs();

// Every table and operation present.
extern tn_fs fs_full;
// One piece missing each.
extern tn_fs fs_no_handle_ops, fs_no_entry_ops, fs_no_read, fs_no_write, fs_no_hstat, fs_no_stat;

} // namespace scripted
