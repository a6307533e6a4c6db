#include "store_file.h"
#include "state_dir.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace murex
{

namespace
{

// The kernel's own number for a namespace, never handed out twice while the machine runs; an
// inode number (all older kernels offer) is given to a new namespace once the old one has gone.
constexpr unsigned long ns_get_id = _IOR(0xb7, 0xd, uint64_t);
constexpr size_t id_text_size = 48;

// The boot's identity as 32 hexadecimal digits: queues end with the machine, and namespace
// numbers start again with the next boot.
bool boot_id(char *out)
{
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[64];
    ssize_t n = read(fd, text, sizeof text - 1);
    int saved = errno;
    close(fd);
    if (n < 0) {
        errno = saved;
        return false;
    }
    size_t digits = 0;
    for (ssize_t i = 0; i < n && digits < 32; ++i)
        if (text[i] != '-' && text[i] != '\n')
            out[digits++] = text[i];
    out[digits] = '\0';
    if (digits != 32) {
        errno = EIO;
        return false;
    }
    return true;
}

// The IPC namespace of the calling thread (a thread may have left its process's namespace).
bool namespace_id(char *out)
{
    int fd = open("/proc/thread-self/ns/ipc", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint64_t id = 0;
    struct stat st {
    };
    bool ok = true;
    if (ioctl(fd, ns_get_id, &id) == 0)
        snprintf(out, id_text_size, "n%llu", (unsigned long long)id);
    else if ((ok = fstat(fd, &st) == 0))
        snprintf(out, id_text_size, "i%llu", (unsigned long long)st.st_ino);
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

bool read_at(int fd, void *bytes, size_t n, uint64_t at)
{
    char *p = static_cast<char *>(bytes);
    while (n > 0) {
        ssize_t done = pread(fd, p, n, (off_t)at);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            errno = done < 0 ? errno : EBADMSG; // the file shrank under its lock
            return false;
        }
        p += done;
        n -= (size_t)done;
        at += (uint64_t)done;
    }
    return true;
}

bool reserve(store_file &s, uint64_t need)
{
    return s.cap - s.len >= need || grow(s.data, s.cap, s.len + need, 4096);
}

// Locks the file at `path`, making sure the file locked is still the one the path names: a
// load that emptied the store removes it while others wait for its lock.
int open_locked(const char *path, bool create)
{
    for (;;) {
        int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
        if (fd < 0)
            return -1;
        int r;
        while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat held, named;
        if (r != 0 || fstat(fd, &held) != 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        int found = lstat(path, &named);
        if (found == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
            return fd;
        int saved = errno;
        close(fd);
        if (found != 0 && saved != ENOENT) {
            errno = saved;
            return -1;
        }
        // Removed, or replaced by a new store, while we waited: take the path again.
    }
}

bool aligned_in(uint64_t off, uint64_t end)
{
    return off % 8 == 0 && off >= header_size && off <= end;
}

bool header_sane(const store_header &h)
{
    return memcmp(h.magic, store_magic, sizeof store_magic) == 0 && aligned_in(h.end, h.end) &&
           aligned_in(h.sent, h.end) && aligned_in(h.batch, h.end) && h.op <= op_sending &&
           (h.op == op_none || (aligned_in(h.inflight, h.end) && h.inflight < h.end));
}

// Walks the entries as far as they are whole; no offset that the header names may fall inside
// one of them.
bool walk(store_file &s)
{
    const store_header &h = s.head;
    const uint64_t named[] = {h.sent, h.batch, h.op == op_none ? h.sent : h.inflight};
    bool named_ok = true;
    uint64_t at = header_size;
    entry_view e;
    for (; entry_at(s, at, e); at = e.next)
        for (uint64_t off : named)
            if (off > at && off < e.next)
                named_ok = false;
    s.intact = at;
    if (!named_ok)
        errno = EBADMSG;
    return named_ok;
}

bool start_store(store_file &s)
{
    memcpy(s.head.magic, store_magic, sizeof store_magic);
    s.head.end = s.head.sent = s.head.batch = header_size;
    if (!reserve(s, header_size) || !write_header(s))
        return false;
    memcpy(s.data, &s.head, header_size);
    s.len = s.size = s.intact = header_size;
    return true;
}

bool read_store(store_file &s, uint64_t size)
{
    s.size = size;
    if (size >= header_size && !read_at(s.fd, &s.head, header_size, 0))
        return false;
    if (size < header_size || !header_sane(s.head)) {
        errno = EBADMSG;
        return false;
    }
    uint64_t held = size < s.head.end ? size : s.head.end; // never more than the store says
    if (!reserve(s, held) || !read_at(s.fd, s.data, held, 0))
        return false;
    s.len = held;
    return walk(s);
}

} // namespace

bool grow(unsigned char *&data, uint64_t &cap, uint64_t need, uint64_t first)
{
    if (data && cap >= need)
        return true;
    uint64_t size = cap ? cap : first;
    while (size < need)
        size *= 2;
    void *grown = realloc(data, size);
    if (!grown) {
        errno = ENOMEM;
        return false;
    }
    data = static_cast<unsigned char *>(grown);
    cap = size;
    return true;
}

uint32_t entry_check(uint64_t length, int64_t type, const void *body)
{
    uint32_t hash = 2166136261u;
    auto mix = [&hash](const void *bytes, uint64_t n) {
        const unsigned char *p = static_cast<const unsigned char *>(bytes);
        for (uint64_t i = 0; i < n; ++i)
            hash = (hash ^ p[i]) * 16777619u;
    };
    mix(&length, sizeof length);
    mix(&type, sizeof type);
    mix(body, length);
    return hash;
}

bool store_path(int msqid, const msqid_ds &ds, char *out, size_t size)
{
    char dir[PATH_MAX];
    if (!state_path("MUREX_PERSIST_DIR", nullptr, dir, sizeof dir))
        return false;
    // A directory that the caller named may not exist yet.
    if (mkdir(dir, 0700) != 0 && errno != EEXIST)
        return false;
    char boot[33], ns[id_text_size];
    if (!boot_id(boot) || !namespace_id(ns))
        return false;
    return path_fits(snprintf(out, size, "%s/queue-%s-%s-%d-%x-%u-%u", dir, boot, ns, msqid,
                              (unsigned)ds.msg_perm.__key, (unsigned)ds.msg_perm.cuid,
                              (unsigned)ds.msg_perm.cgid),
                     size);
}

bool open_store(const char *path, bool create, store_file &s)
{
    if (!path_fits(snprintf(s.path, sizeof s.path, "%s", path), sizeof s.path))
        return false;
    s.fd = open_locked(path, create);
    if (s.fd < 0)
        return false;
    struct stat st;
    if (fstat(s.fd, &st) != 0)
        return false;
    if (st.st_size > 0)
        return read_store(s, (uint64_t)st.st_size);
    // Empty: just created, or its maker was killed before it wrote the header. Nothing was
    // stored in it either way.
    if (create) {
        if (start_store(s))
            return true;
        int saved = errno;
        unlink(path); // empty, and ours while we hold its lock
        errno = saved;
        return false;
    }
    unlink(path);
    errno = ENOENT;
    return false;
}

void close_store(store_file &s)
{
    if (s.fd >= 0)
        close(s.fd); // gives back the lock
    free(s.data);
    s.fd = -1;
    s.data = nullptr;
}

bool entry_at(const store_file &s, uint64_t at, entry_view &e)
{
    uint64_t limit = s.len < s.head.end ? s.len : s.head.end;
    if (at < header_size || at % 8 != 0 || at >= limit || limit - at < sizeof(entry_head))
        return false;
    memcpy(&e.head, s.data + at, sizeof e.head);
    if (e.head.length > limit - at - sizeof(entry_head) || entry_size(e.head.length) > limit - at)
        return false;
    e.at = at;
    e.next = at + entry_size(e.head.length);
    e.message = s.data + at + offsetof(entry_head, type);
    return true;
}

uint64_t longest_body(const store_file &s, uint64_t from)
{
    uint64_t longest = 0;
    entry_view e;
    for (uint64_t at = from; entry_at(s, at, e); at = e.next)
        if (e.head.length > longest)
            longest = e.head.length;
    return longest;
}

bool write_at(int fd, const void *bytes, size_t n, uint64_t at)
{
    const char *p = static_cast<const char *>(bytes);
    while (n > 0) {
        ssize_t done = pwrite(fd, p, n, (off_t)at);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            errno = done < 0 ? errno : EIO;
            return false;
        }
        p += done;
        n -= (size_t)done;
        at += (uint64_t)done;
    }
    return true;
}

bool write_header(store_file &s)
{
    return write_at(s.fd, &s.head, sizeof s.head, 0);
}

bool write_flag(store_file &s, uint64_t at, entry_flag flag)
{
    if (!write_at(s.fd, &flag, sizeof flag, at + offsetof(entry_head, flag)))
        return false;
    if (at + sizeof flag <= s.len)
        memcpy(s.data + at + offsetof(entry_head, flag), &flag, sizeof flag);
    return true;
}

bool reserve_entry(store_file &s, uint64_t length)
{
    return reserve(s, entry_size(length));
}

bool append_entry(store_file &s, int64_t type, const void *body, uint64_t length)
{
    uint64_t size = entry_size(length);
    if (!reserve(s, size))
        return false;
    entry_head head{entry_plain, entry_check(length, type, body), length, type};
    memcpy(s.data + s.len, &head, sizeof head);
    memcpy(s.data + s.len + sizeof head, body, length);
    memset(s.data + s.len + sizeof head + length, 0, size - sizeof head - length);
    s.len += size;
    return true;
}

} // namespace murex
