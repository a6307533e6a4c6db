// msgpersist for plain Linux: storing takes every message out of the queue into a file of the
// queue's own; loading sends them back into the same queue in the order they were taken out.
#include "shim_unistd.h"
#include "state_dir.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A store file: the magic, then per message its body length (unsigned long), its type (long)
// and its body. Type and body lie together as msgsnd wants them, so an entry is sent in place.
constexpr char kMagic[8] = {'M', 'U', 'R', 'E', 'X', 'Q', '1', '\n'};
constexpr size_t kLengthSize = sizeof(unsigned long);
constexpr size_t kHeadSize = kLengthSize + sizeof(long);
// The kernel's default largest message; a larger one grows the receive buffer.
constexpr size_t kFirstBodyCapacity = 8192;

// Entries in store-file form, without the magic.
struct image {
    unsigned char *data = nullptr;
    size_t len = 0;
    size_t cap = 0;
};

struct store_paths {
    char dir[PATH_MAX];
    char file[PATH_MAX];
    char fresh[PATH_MAX]; // written in full, then renamed over `file`
};

bool append(image &img, const void *bytes, size_t n)
{
    if (n == 0)
        return true; // an empty image has no buffer yet to copy into
    if (img.cap - img.len < n) {
        size_t cap = img.cap ? img.cap : 4096;
        while (cap - img.len < n)
            cap *= 2;
        void *grown = realloc(img.data, cap);
        if (!grown) {
            errno = ENOMEM;
            return false;
        }
        img.data = static_cast<unsigned char *>(grown);
        img.cap = cap;
    }
    memcpy(img.data + img.len, bytes, n);
    img.len += n;
    return true;
}

unsigned long body_length(const unsigned char *entry)
{
    unsigned long length;
    memcpy(&length, entry, kLengthSize);
    return length;
}

bool paths_for(int msqid, store_paths &p)
{
    if (!murex::state_path("MUREX_PERSIST_DIR", nullptr, p.dir, sizeof p.dir))
        return false;
    // A directory that the caller named may not exist yet.
    if (mkdir(p.dir, 0700) != 0 && errno != EEXIST)
        return false;
    int a = snprintf(p.file, sizeof p.file, "%s/queue-%d", p.dir, msqid);
    int b = snprintf(p.fresh, sizeof p.fresh, "%s/queue-%d.new", p.dir, msqid);
    if (a < 0 || b < 0 || (size_t)b >= sizeof p.fresh) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool write_all(int fd, const void *bytes, size_t n)
{
    const char *p = static_cast<const char *>(bytes);
    while (n > 0) {
        ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        p += done;
        n -= (size_t)done;
    }
    return true;
}

// Entries walk from one to the next without leaving the image, and every type is positive.
bool well_formed(const image &img)
{
    size_t at = 0;
    while (at < img.len) {
        if (img.len - at < kHeadSize)
            return false;
        unsigned long length = body_length(img.data + at);
        long mtype;
        memcpy(&mtype, img.data + at + kLengthSize, sizeof mtype);
        if (mtype <= 0 || length > img.len - at - kHeadSize)
            return false;
        at += kHeadSize + length;
    }
    return true;
}

// Reads the store into `img` (entries only). No store: false with ENOENT; a damaged one:
// false with EBADMSG.
bool read_store(const store_paths &p, image &img)
{
    int fd = open(p.file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char magic[sizeof kMagic];
    size_t magic_len = 0;
    bool ok = true;
    for (;;) {
        unsigned char chunk[65536];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        size_t skip = 0;
        while (magic_len < sizeof magic && skip < (size_t)n)
            magic[magic_len++] = (char)chunk[skip++];
        if (!append(img, chunk + skip, (size_t)n - skip)) {
            ok = false;
            break;
        }
    }
    int saved = errno;
    close(fd);
    if (!ok) {
        errno = saved;
        return false;
    }
    if (magic_len != sizeof kMagic || memcmp(magic, kMagic, sizeof kMagic) != 0 ||
        !well_formed(img)) {
        errno = EBADMSG;
        return false;
    }
    return true;
}

// Replaces the store with the magic and `n` bytes of entries: the new file is written and
// flushed in full before it takes the old one's name, so a crash leaves one or the other.
bool write_store(const store_paths &p, const unsigned char *entries, size_t n)
{
    int fd = open(p.fresh, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, kMagic, sizeof kMagic) && write_all(fd, entries, n) && fsync(fd) == 0;
    int saved = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(p.fresh, p.file) == 0) {
        // The rename is done; flushing the directory only makes it outlive a crash.
        int dir = open(p.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
        return true;
    }
    saved = ok ? errno : saved;
    unlink(p.fresh);
    errno = saved;
    return false;
}

// Sends the entries from `at` on with IPC_NOWAIT (the caller must not block on a full queue);
// returns how many were sent and leaves `at` at the first one that was not.
int send_entries(int msqid, const image &img, size_t &at)
{
    int sent = 0;
    while (at < img.len) {
        const unsigned char *entry = img.data + at;
        unsigned long length = body_length(entry);
        int r;
        do
            r = msgsnd(msqid, entry + kLengthSize, length, IPC_NOWAIT);
        while (r < 0 && errno == EINTR);
        if (r < 0)
            break;
        at += kHeadSize + length;
        ++sent;
    }
    return sent;
}

// Takes every message out of the queue, oldest first, onto the end of `img`.
int drain(int msqid, image &img)
{
    size_t capacity = kFirstBodyCapacity;
    unsigned char *buf = static_cast<unsigned char *>(malloc(sizeof(long) + capacity));
    int taken = 0;
    for (;;) {
        if (!buf) {
            errno = ENOMEM;
            return -1;
        }
        ssize_t n = msgrcv(msqid, buf, capacity, 0, IPC_NOWAIT);
        if (n < 0 && errno == E2BIG) {
            capacity *= 2;
            void *grown = realloc(buf, sizeof(long) + capacity);
            if (!grown)
                free(buf);
            buf = static_cast<unsigned char *>(grown);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int saved = errno;
            free(buf);
            errno = saved;
            return saved == ENOMSG ? taken : -1;
        }
        unsigned long length = (unsigned long)n;
        if (!append(img, &length, kLengthSize) || !append(img, buf, sizeof(long) + length)) {
            free(buf);
            return -1;
        }
        ++taken;
    }
}

int store(int msqid, const store_paths &p, image &img)
{
    // Messages stored earlier and not loaded yet stay ahead of the ones taken now.
    if (!read_store(p, img) && errno != ENOENT)
        return -1;
    size_t earlier = img.len;
    int taken = drain(msqid, img);
    if (taken >= 0 && write_store(p, img.data, img.len))
        return taken;
    // Nothing was stored: what was taken out goes back into the queue it came from.
    int saved = errno;
    send_entries(msqid, img, earlier);
    errno = saved;
    return -1;
}

int load(int msqid, const store_paths &p, image &img)
{
    if (!read_store(p, img))
        return -1;
    size_t at = 0;
    int sent = send_entries(msqid, img, at);
    if (at == img.len) {
        unlink(p.file);
        return sent;
    }
    // The queue is full: what did not fit stays stored for a later load.
    int saved = errno;
    if (sent > 0)
        write_store(p, img.data + at, img.len - at);
    errno = saved;
    return -1;
}

} // namespace

extern "C" int msgpersist(int msqid, int cmd)
{
    if (cmd != MSGPERSIST_STORE && cmd != MSGPERSIST_LOAD) {
        errno = EINVAL;
        return -1;
    }
    struct msqid_ds ds;
    if (msgctl(msqid, IPC_STAT, &ds) != 0)
        return -1; // EINVAL for a queue that does not exist, EACCES for one not ours to read
    store_paths p;
    if (!paths_for(msqid, p))
        return -1;
    image img;
    int result = cmd == MSGPERSIST_STORE ? store(msqid, p, img) : load(msqid, p, img);
    int saved = errno;
    free(img.data);
    errno = saved;
    return result;
}
