// A file system whose operations give what a test scripts and record how they were called,
// with file-system records that lack one table or operation each, so that a handler's every
// refusal can be reached.
#pragma once

#include "libos_host.h"
#include "shim.h"

#include <deque>
#include <set>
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
// Resets the mount script too.
void reset_fs();

// Every table and operation present.
extern tn_fs fs_full;
// One piece missing each.
extern tn_fs fs_no_handle_ops, fs_no_entry_ops, fs_no_read, fs_no_write, fs_no_hstat, fs_no_stat;

// Path lookups and permission checks under a mount of one of these file systems, scripted
// and recorded like the operations. Paths are those within the mount.
struct mount_call {
    std::string op; // "lookup" or "permission"
    std::string path;
    int flags_or_mode;
    int real_ids; // permission only
};

struct mount_script {
    std::set<std::string> missing; // looking these up gives -2
    // Results of the next permission checks, in order; when none is left, 0.
    std::deque<int> permissions;
    std::vector<mount_call> calls;
};

extern mount_script mounted;

// Mounts fs at point for its lifetime, with the scripted lookup and permission check.
struct scripted_mount {
    std::string point;
    scripted_mount(const std::string &at, tn_fs *fs);
    ~scripted_mount();
    scripted_mount(const scripted_mount &) = delete;
    scripted_mount &operator=(const scripted_mount &) = delete;
};

} // namespace scripted
