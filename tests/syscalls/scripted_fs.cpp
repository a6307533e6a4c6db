/*
 * Stands in for a file system whose operations answer from a script. Each handle or dentry
 * operation appends an fs_call to fs.calls, then takes the next queued result or a default. The
 * mount's lookup and permission check record into mounted.calls the same way. The fs_* records
 * pair the tables so that each lacks one table or operation. reset_fs clears both scripts.
 */
#include "scripted_fs.h"

#include <climits>

namespace scripted
{

fs_script fs;
mount_script mounted;

void reset_fs()
{
    fs = fs_script{};
    mounted = mount_script{};
}

namespace
{

// Shared by both scripts: pops the front result, or gives otherwise when the queue is empty.
int next_of(std::deque<int> &results, int otherwise)
{
    if (results.empty())
        return otherwise;
    int r = results.front();
    results.pop_front();
    return r;
}

int next_result(int otherwise)
{
    return next_of(fs.results, otherwise);
}

// Cuts a transfer length to an int. For example, a count of 3000000000 gives INT_MAX (2147483647),
// so a default result never turns negative.
int asked(size_t count)
{
    return count < size_t(INT_MAX) ? int(count) : INT_MAX;
}

int read_op(tn_handle *hdl, void *buf, size_t count)
{
    fs.calls.push_back({"read", hdl, buf, count});
    return next_result(asked(count));
}

int write_op(tn_handle *hdl, const void *buf, size_t count)
{
    fs.calls.push_back({"write", hdl, buf, count});
    return next_result(asked(count));
}

int hstat_op(tn_handle *hdl, void *statbuf)
{
    fs.calls.push_back({"hstat", hdl, statbuf, 0});
    return next_result(0);
}

int stat_op(tn_dentry *dent, void *statbuf)
{
    fs.calls.push_back({"stat", dent, statbuf, 0});
    return next_result(0);
}

// Each table after the first leaves one operation null, for the matching fs_* record below.
const tn_handle_ops hops_full = {read_op, write_op, hstat_op};
const tn_handle_ops hops_no_read = {nullptr, write_op, hstat_op};
const tn_handle_ops hops_no_write = {read_op, nullptr, hstat_op};
const tn_handle_ops hops_no_hstat = {read_op, write_op, nullptr};
const tn_entry_ops eops_full = {stat_op};
const tn_entry_ops eops_no_stat = {nullptr};

int mount_lookup(const char *path, int flags)
{
    mounted.calls.push_back({"lookup", path, flags, 0});
    // The call is recorded before the check, so a missing path still shows in mounted.calls.
    return mounted.missing.count(path) ? -2 : 0;
}

int mount_permission(const char *path, int mode, int real_ids)
{
    mounted.calls.push_back({"permission", path, mode, real_ids});
    return next_of(mounted.permissions, 0);
}

const libos_mount_ops mount_ops = {mount_lookup, mount_permission};

} // namespace

tn_fs fs_full = {&hops_full, &eops_full};
tn_fs fs_no_handle_ops = {nullptr, &eops_full};
tn_fs fs_no_entry_ops = {&hops_full, nullptr};
tn_fs fs_no_read = {&hops_no_read, &eops_full};
tn_fs fs_no_write = {&hops_no_write, &eops_full};
tn_fs fs_no_hstat = {&hops_no_hstat, &eops_full};
tn_fs fs_no_stat = {&hops_full, &eops_no_stat};

scripted_mount::scripted_mount(const std::string &at, tn_fs *fs) : point(at)
{
    // An empty point tells the destructor that nothing was mounted, so it skips libos_unmount.
    if (libos_mount(point.c_str(), fs, &mount_ops) != 0)
        point.clear(); // the test's lookups then fail on the host and show it
}

scripted_mount::~scripted_mount()
{
    if (!point.empty())
        libos_unmount(point.c_str());
}

} // namespace scripted
