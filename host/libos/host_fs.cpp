// The host file system: handle operations over host descriptors, dentries over host paths,
// mounts of other file systems, path lookup and the permission check.
#include "libos_internal.h"

#include <climits>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// As Linux does, one host transfer moves at most this much, so its count fits the int result.
constexpr size_t max_host_transfer = 0x7ffff000;

int host_read(tn_handle *hdl, void *buf, size_t count)
{
    ssize_t n =
        read(libos_handle_host_fd(hdl), buf, count < max_host_transfer ? count : max_host_transfer);
    return n < 0 ? -errno : int(n);
}

int host_write(tn_handle *hdl, const void *buf, size_t count)
{
    ssize_t n = write(libos_handle_host_fd(hdl), buf,
                      count < max_host_transfer ? count : max_host_transfer);
    return n < 0 ? -errno : int(n);
}

int host_hstat(tn_handle *hdl, void *statbuf)
{
    return fstat(libos_handle_host_fd(hdl), static_cast<struct stat *>(statbuf)) == 0 ? 0 : -errno;
}

struct mount_point {
    std::string point; // absolute, without a trailing '/'
    tn_fs *fs;
    libos_mount_ops ops;
};

std::mutex mounts_lock;
std::vector<mount_point> mounts;

// A dentry stands for a path from a base: a directory descriptor of its own, or the current
// directory. Dentries of a mount keep the absolute path and the mount's operations.
struct host_dentry {
    tn_dentry pub; // first: the handlers see only this
    libos::counted count;
    int base_fd; // AT_FDCWD or a descriptor owned by the dentry
    std::string path;
    bool follow;
    const mount_point *mount; // copied out of the table, owned by the dentry
};

host_dentry *host_of(tn_dentry *dent)
{
    return reinterpret_cast<host_dentry *>(dent);
}

int host_entry_stat(tn_dentry *dent, void *statbuf)
{
    host_dentry *rec = host_of(dent);
    int at = rec->follow ? 0 : AT_SYMLINK_NOFOLLOW;
    auto *st = static_cast<struct stat *>(statbuf);
    return fstatat(rec->base_fd, rec->path.c_str(), st, at) == 0 ? 0 : -errno;
}

const tn_handle_ops host_handle_ops = {host_read, host_write, host_hstat};
const tn_entry_ops host_entry_ops = {host_entry_stat};

// The part of a path below the mount point that holds it ("" for the point itself).
std::string path_within(const std::string &path, const std::string &point)
{
    return path.size() > point.size() ? path.substr(point.size() + 1) : "";
}

// The mount that holds an absolute path, and the path within it; null for a host path.
const mount_point *mount_of(const std::string &path, std::string *within)
{
    const mount_point *best = nullptr;
    for (const mount_point &m : mounts) {
        const std::string &p = m.point;
        bool under =
            path.compare(0, p.size(), p) == 0 && (path.size() == p.size() || path[p.size()] == '/');
        if (under && (!best || p.size() > best->point.size()))
            best = &m;
    }
    if (best)
        *within = path_within(path, best->point);
    return best;
}

tn_dentry *new_dentry(tn_fs *fs, int base_fd, std::string path, bool follow,
                      const mount_point *mount)
{
    auto *rec = new host_dentry{
        {fs}, {}, base_fd, std::move(path), follow, mount ? new mount_point(*mount) : nullptr};
    libos::ref_new(&rec->count, libos_ref_dentry);
    return &rec->pub;
}

// A base descriptor of one's own, so that a dentry outlives the descriptor it started from.
int own_base(int base_fd)
{
    return base_fd == AT_FDCWD ? AT_FDCWD : fcntl(base_fd, F_DUPFD_CLOEXEC, 0);
}

int lookup(int base_fd, const std::string &path, bool follow, tn_dentry **found)
{
    if (path.size() >= PATH_MAX)
        return -ENAMETOOLONG;
    std::string within;
    std::unique_lock<std::mutex> hold(mounts_lock);
    const mount_point *mount = path[0] == '/' ? mount_of(path, &within) : nullptr;
    if (mount) {
        int ret = mount->ops.lookup
                      ? mount->ops.lookup(within.c_str(), follow ? TN_LOOKUP_FOLLOW : 0)
                      : 0;
        if (ret < 0)
            return ret;
        *found = new_dentry(mount->fs, -1, path, follow, mount);
        return 0;
    }
    hold.unlock();
    struct stat st;
    if (fstatat(base_fd, path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    int own = own_base(base_fd);
    if (own == -1)
        return -errno;
    *found = new_dentry(&libos_host_fs, own, path, follow, nullptr);
    return 0;
}

} // namespace

extern "C" {

tn_fs libos_host_fs = {&host_handle_ops, &host_entry_ops};

int libos_mount(const char *point, tn_fs *fs, const libos_mount_ops *ops)
{
    std::string p = point ? point : "";
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p.size() < 2 || p[0] != '/' || !fs) // "/" itself would hide the host file system
        return -EINVAL;
    std::lock_guard<std::mutex> hold(mounts_lock);
    for (const mount_point &m : mounts)
        if (m.point == p)
            return -EBUSY;
    mounts.push_back({p, fs, ops ? *ops : libos_mount_ops{}});
    return 0;
}

void libos_unmount(const char *point)
{
    std::string p = point ? point : "";
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    std::lock_guard<std::mutex> hold(mounts_lock);
    for (auto it = mounts.begin(); it != mounts.end(); ++it)
        if (it->point == p) {
            mounts.erase(it);
            return;
        }
}

const char *libos_dentry_path(tn_dentry *dent)
{
    return host_of(dent)->path.c_str();
}

int path_lookupat(tn_dentry *start, const char *path, int flags, tn_dentry **found)
{
    if (!path || !found || (flags & ~TN_LOOKUP_FOLLOW))
        return -EINVAL;
    if (!*path)
        return -ENOENT;
    bool follow = flags & TN_LOOKUP_FOLLOW;
    if (path[0] == '/' || !start)
        return lookup(AT_FDCWD, path, follow, found);
    host_dentry *base = host_of(start);
    std::string joined = base->path + "/" + path;
    return lookup(base->mount ? AT_FDCWD : base->base_fd, joined, follow, found);
}

int path_startat(int dirfd, tn_dentry **dir)
{
    if (!dir)
        return -EINVAL;
    if (dirfd == AT_FDCWD)
        return lookup(AT_FDCWD, ".", true, dir);
    if (!fd_in_table(dirfd))
        return -EBADF;
    tn_handle *hdl = get_fd_handle(uint16_t(dirfd), nullptr, nullptr);
    if (!hdl)
        return -EBADF;
    int host_fd = libos_handle_host_fd(hdl);
    struct stat st;
    int ret;
    if (host_fd < 0)
        ret = -ENOTDIR;
    else if (fstat(host_fd, &st) != 0)
        ret = -errno;
    else if (!S_ISDIR(st.st_mode))
        ret = -ENOTDIR;
    else
        ret = lookup(host_fd, ".", true, dir);
    put_handle(hdl);
    return ret;
}

int permission(tn_dentry *dent, int mode, int real_ids)
{
    host_dentry *rec = host_of(dent);
    if (const mount_point *m = rec->mount) {
        std::string within = path_within(rec->path, m->point);
        return m->ops.permission ? m->ops.permission(within.c_str(), mode, real_ids) : 0;
    }
    int at = real_ids ? 0 : AT_EACCESS;
    return faccessat(rec->base_fd, rec->path.c_str(), mode, at) == 0 ? 0 : -errno;
}

void put_dentry(tn_dentry *dent)
{
    host_dentry *rec = host_of(dent);
    if (!libos::ref_put(rec ? &rec->count : nullptr, libos_ref_dentry))
        return;
    if (rec->base_fd >= 0)
        close(rec->base_fd);
    delete rec->mount;
    delete rec;
}

} // extern "C"
