// The stand-in library OS on its own: reference bookkeeping, descriptor tables, handles over
// host descriptors, host paths and mounts, permission, error conversion and held-back signals.
#include "handler_fixture.h"
#include "scripted_fs.h"
#include "temp_dir.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using handler_test::ref_snapshot;

// Each test gets its own temporary directory, and make_file places files in it.
class Libos : public handler_test::libos_fixture
{
  protected:
    testsupport::temp_dir dir;

    std::string make_file(const std::string &name, const std::string &text = "", int mode = 0600)
    {
        std::string path = dir.file(name);
        EXPECT_TRUE(testsupport::write_file(path, text));
        // chmod is not filtered by the umask, so the file ends up with exactly the given mode.
        chmod(path.c_str(), mode_t(mode));
        return path;
    }
};

TEST_F(Libos, TalliesEveryReferenceAndCatchesDoublePuts)
{
    ref_snapshot before;
    tn_handle *hdl = libos_handle_new(&scripted::fs_full, TN_MAY_READ, nullptr);
    EXPECT_EQ(1, before.live_change());
    // Installing the handle at descriptor 3 gives the table one reference of its own.
    EXPECT_EQ(3, set_new_fd_handle_by_fd(3, hdl, 0, table));
    EXPECT_EQ(1, before.table_held_change());
    tn_handle *got = get_fd_handle(3, nullptr, table);
    EXPECT_EQ(hdl, got);
    // Three references: the creator's, the table's and the lookup's.
    EXPECT_EQ(3, libos_handle_refs(hdl));
    EXPECT_FALSE(before.balanced()); // the creator's and the lookup's are still out
    put_handle(got);
    put_handle(hdl);
    // The snapshot reads balanced although descriptor 3 still holds a reference, so the table's
    // reference is tallied apart from the others.
    EXPECT_TRUE(before.balanced());

    // The table's reference moves to the caller on detach; the close gives it back last.
    tn_handle *detached = detach_fd_handle(3, nullptr, table);
    EXPECT_EQ(hdl, detached);
    EXPECT_EQ(0, before.table_held_change());
    // The detached reference is the last one, so closing it brings the live count back to where
    // the snapshot started.
    close_handle(detached);
    EXPECT_EQ(0, before.live_change());
    EXPECT_TRUE(before.balanced());

    // Given back once more: counted, not freed again.
    put_handle(detached);
    // A null put is counted as a bad put too, which makes two together with the repeated put
    // above.
    put_handle(nullptr);
    libos_ref_counts now = libos_ref_counts_of(libos_ref_handle);
    EXPECT_EQ(2u, now.bad_puts - before.at[libos_ref_handle].bad_puts);
    EXPECT_FALSE(before.balanced());
    start = ref_snapshot(); // the fixture's own check would count them once more
}

TEST_F(Libos, DescriptorTableSlots)
{
    tn_handle *hdl = libos_handle_new(&scripted::fs_full, TN_MAY_READ, nullptr);
    // Descriptor 0 is taken here, so the lowest free slot for the next call is 1.
    install(hdl, 0, 3);
    // 9 is stored as the descriptor's flags and read back through get_fd_handle below.
    EXPECT_EQ(1, set_new_fd_handle(hdl, 9, table)); // the lowest free
    // An occupied slot is refused rather than replaced.
    EXPECT_EQ(-EBUSY, set_new_fd_handle_by_fd(1, hdl, 0, table));
    EXPECT_EQ(65535, set_new_fd_handle_by_fd(65535, hdl, 0, table)); // every 16-bit slot
    int flags = 0;
    tn_handle *got = get_fd_handle(1, &flags, nullptr); // null: the calling thread's table
    EXPECT_EQ(hdl, got);
    EXPECT_EQ(9, flags);
    put_handle(got);
    EXPECT_EQ(nullptr, get_fd_handle(2, &flags, table));
    EXPECT_EQ(nullptr, detach_fd_handle(2, nullptr, table));

    // A limit of 3 allows descriptors 0 to 2. Slot 2 is the last free one, after that the table is
    // full, and an explicit 3 is out of range. Slot 65535, installed earlier, stays.
    libos_fd_table_set_limit(table, 3);
    EXPECT_EQ(2, set_new_fd_handle(hdl, 0, table));
    EXPECT_EQ(-EMFILE, set_new_fd_handle(hdl, 0, table));
    EXPECT_EQ(-EBADF, set_new_fd_handle_by_fd(3, hdl, 0, table));
    EXPECT_EQ(4, libos_handle_refs(hdl)); // descriptors 0, 1, 2 and 65535

    // Without a thread record, a null table argument finds no table: a lookup gives null and an
    // install gives -EBADF.
    libos_set_current(&tcb, nullptr);
    EXPECT_EQ(nullptr, get_fd_handle(0, nullptr, nullptr)); // no thread record, no table
    EXPECT_EQ(-EBADF, set_new_fd_handle(hdl, 0, nullptr));
    // The thread record is restored so that the rest of the test and the fixture see its table
    // again.
    libos_set_current(&tcb, &thread);
}

TEST_F(Libos, HostHandlesFollowTheOpenMode)
{
    std::string path = make_file("f", "hello");
    struct row {
        int open_flags;
        uint32_t acc;
    } rows[] = {
        {O_RDONLY, TN_MAY_READ}, {O_WRONLY, TN_MAY_WRITE}, {O_RDWR, TN_MAY_READ | TN_MAY_WRITE}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.open_flags);
        int fd = open(path.c_str(), r.open_flags | O_CLOEXEC);
        tn_handle *hdl = libos_handle_from_host_fd(fd);
        ASSERT_NE(nullptr, hdl);
        // The access mode is derived from the host descriptor's open mode, as each row shows.
        EXPECT_EQ(r.acc, hdl->acc_mode);
        EXPECT_EQ(&libos_host_fs, hdl->fs);
        EXPECT_EQ(fd, libos_handle_host_fd(hdl));
        put_handle(hdl);
        // The host descriptor must be gone after the last put, so fcntl on it fails.
        errno = 0;
        EXPECT_EQ(-1, fcntl(fd, F_GETFD)); // closed with the last reference
    }
    // An invalid host descriptor gives no handle.
    EXPECT_EQ(nullptr, libos_handle_from_host_fd(-1));

    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    tn_handle *hdl = libos_handle_from_host_fd(fd);
    char buf[8] = {};
    // The read stops at end of file after 5 bytes and leaves the offset at 5. The 3-byte write
    // therefore lands after "hello" and makes the size 8.
    EXPECT_EQ(5, hdl->fs->hops->read(hdl, buf, sizeof buf));
    EXPECT_EQ("hello", std::string(buf, 5));
    EXPECT_EQ(3, hdl->fs->hops->write(hdl, "abc", 3));
    struct stat st;
    EXPECT_EQ(0, hdl->fs->hops->hstat(hdl, &st));
    EXPECT_EQ(8, st.st_size);
    put_handle(hdl);

    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    close(p[1]);
    // This is the pipe's read end, so the host refuses the write with EBADF, which comes back as
    // -EBADF.
    hdl = libos_handle_from_host_fd(p[0]);
    EXPECT_EQ(-EBADF, hdl->fs->hops->write(hdl, "x", 1)); // errors come back negated
    put_handle(hdl);
}

TEST_F(Libos, LooksUpHostPaths)
{
    std::string file = make_file("f", "12345");
    std::string link = dir.file("l");
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    struct row {
        const char *name;
        std::string path;
        int flags;
        int expected;
        int size; // of what the dentry's status gives, -1 for a link itself
    } rows[] = {
        {"file", file, TN_LOOKUP_FOLLOW, 0, 5},
        {"link followed", link, TN_LOOKUP_FOLLOW, 0, 5},
        {"link itself", link, 0, 0, -1},
        {"missing", dir.file("none"), TN_LOOKUP_FOLLOW, -ENOENT, 0},
        {"through a file", file + "/x", TN_LOOKUP_FOLLOW, -ENOTDIR, 0},
        {"empty", "", TN_LOOKUP_FOLLOW, -ENOENT, 0},
        {"unknown flag", file, TN_LOOKUP_FOLLOW | 1, -EINVAL, 0},
        {"too long", "/" + std::string(5000, 'a'), TN_LOOKUP_FOLLOW, -ENAMETOOLONG, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tn_dentry *dent = nullptr;
        // A failed lookup must leave the result pointer null, as checked below.
        ASSERT_EQ(r.expected, path_lookupat(nullptr, r.path.c_str(), r.flags, &dent));
        if (r.expected < 0) {
            EXPECT_EQ(nullptr, dent);
            continue;
        }
        EXPECT_EQ(&libos_host_fs, dent->fs);
        struct stat st;
        // For "link itself" the flags are 0, so the link is not followed and the status is the
        // link's own.
        ASSERT_EQ(0, dent->fs->eops->stat(dent, &st));
        if (r.size < 0)
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        else
            EXPECT_EQ(r.size, st.st_size);
        put_dentry(dent);
    }
}

TEST_F(Libos, StartsRelativeLookupsAtADirectoryDescriptor)
{
    make_file("f", "abc");
    ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
    make_file("sub/g", "abcdefg");
    // Descriptor 4 holds the temporary directory and descriptor 5 holds a plain file inside it.
    install(libos_handle_from_host_fd(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
            4);
    install(libos_handle_from_host_fd(open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC)), 5);

    tn_dentry *start = nullptr;
    ASSERT_EQ(0, path_startat(4, &start));
    tn_dentry *sub = nullptr;
    ASSERT_EQ(0, path_lookupat(start, "sub", TN_LOOKUP_FOLLOW, &sub));
    put_dentry(start); // a dentry stands on its own once made
    tn_dentry *g = nullptr;
    ASSERT_EQ(0, path_lookupat(sub, "g", TN_LOOKUP_FOLLOW, &g));
    struct stat st;
    ASSERT_EQ(0, g->fs->eops->stat(g, &st));
    EXPECT_EQ(7, st.st_size);
    tn_dentry *none = nullptr;
    // f lies in the parent directory, not in sub, so a lookup relative to sub does not find it.
    EXPECT_EQ(-ENOENT, path_lookupat(sub, "f", TN_LOOKUP_FOLLOW, &none));
    put_dentry(g);
    put_dentry(sub);

    struct row {
        int dirfd;
        int expected;
    } rows[] = {{5, -ENOTDIR}, {6, -EBADF}, {-1, -EBADF}, {65536 + 4, -EBADF}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.dirfd);
        tn_dentry *dent = nullptr;
        EXPECT_EQ(r.expected, EXPECT_REFS_BALANCED(path_startat(r.dirfd, &dent)));
        EXPECT_EQ(nullptr, dent);
    }
    // -100 is the value Linux uses for AT_FDCWD.
    ASSERT_EQ(0, path_startat(-100, &start)); // the current directory
    EXPECT_STREQ(".", libos_dentry_path(start));
    put_dentry(start);
}

TEST_F(Libos, PermissionAsksTheHost)
{
    std::string path = make_file("f", "", 0644);
    tn_dentry *dent = nullptr;
    ASSERT_EQ(0, path_lookupat(nullptr, path.c_str(), TN_LOOKUP_FOLLOW, &dent));
    // Modes use access()'s bits: 0 tests existence, 4 read, 2 write, 1 execute. With mode 0644 the
    // owner may read and write but not execute.
    EXPECT_EQ(0, permission(dent, 0, 1));
    EXPECT_EQ(0, permission(dent, 4, 1));
    EXPECT_EQ(0, permission(dent, 6, 0));
    EXPECT_EQ(-EACCES, permission(dent, 1, 1)); // no execute bit, for root too
    // 8 is outside the read, write and execute bits.
    EXPECT_EQ(-EINVAL, permission(dent, 8, 1));
    put_dentry(dent);
}

// Records the path handed to the mount's lookup, so the test can see what part of the full path
// the mount receives.
std::string last_lookup;
int scripted_lookup(const char *path, int)
{
    last_lookup = path;
    return std::string(path) == "missing" ? -ENOENT : 0;
}
int scripted_permission(const char *path, int mode, int)
{
    // Only a real access check on dir/locked is refused; a mode of 0 always passes.
    return std::string(path) == "dir/locked" && mode != 0 ? -EACCES : 0;
}

TEST_F(Libos, MountsHandOutDentriesOfTheirFileSystem)
{
    libos_mount_ops ops = {scripted_lookup, scripted_permission};
    // The trailing slash is accepted, so "/scripted" below names the same mount and is refused as
    // busy.
    ASSERT_EQ(0, libos_mount("/scripted/", &scripted::fs_no_stat, &ops));
    EXPECT_EQ(-EBUSY, libos_mount("/scripted", &scripted::fs_full, nullptr));
    EXPECT_EQ(-EINVAL, libos_mount("/", &scripted::fs_full, nullptr));
    EXPECT_EQ(-EINVAL, libos_mount("relative", &scripted::fs_full, nullptr));

    tn_dentry *dir_dent = nullptr, *locked = nullptr, *none = nullptr;
    ASSERT_EQ(0, path_lookupat(nullptr, "/scripted/dir", TN_LOOKUP_FOLLOW, &dir_dent));
    EXPECT_EQ(&scripted::fs_no_stat, dir_dent->fs);
    // The mount's lookup receives the path with the mount point removed.
    EXPECT_EQ("dir", last_lookup);
    ASSERT_EQ(0, path_lookupat(dir_dent, "locked", TN_LOOKUP_FOLLOW, &locked));
    // The dentry still reports its full path, mount point included.
    EXPECT_STREQ("/scripted/dir/locked", libos_dentry_path(locked));
    EXPECT_EQ(-EACCES, permission(locked, 4, 1));
    EXPECT_EQ(0, permission(locked, 0, 1));
    EXPECT_EQ(0, permission(dir_dent, 4, 1));
    EXPECT_EQ(-ENOENT, path_lookupat(nullptr, "/scripted/missing", 0, &none));
    // Matching is by whole components, so "/scriptedx" is not under the mount and is looked up on
    // the host, where it does not exist.
    EXPECT_EQ(-ENOENT, path_lookupat(nullptr, "/scriptedx", 0, &none)); // a host path

    libos_unmount("/scripted");
    EXPECT_EQ(0, permission(locked, 0, 1)); // a dentry keeps its mount's operations
    put_dentry(locked);
    put_dentry(dir_dent);
    // After the unmount the path goes to the host, which has no such file.
    EXPECT_EQ(-ENOENT, path_lookupat(nullptr, "/scripted/dir", 0, &none));
}

// Rows cover in-range numbers, a negated one (-9 maps like 9), and 0, 26 and INT64_MIN, which all
// become EINVAL. The loop checks that every value from -30 to 30 gives a positive number.
TEST(ConvertPalErrno, GivesAPositiveLinuxNumber)
{
    struct row {
        int64_t pal;
        int linux_errno;
    } rows[] = {
        {1, ENOSYS},  {3, EOPNOTSUPP}, {4, EINVAL},  {5, ENAMETOOLONG},   {6, EACCES},
        {7, EBADF},   {8, EEXIST},     {9, ENOENT},  {11, EISDIR},        {13, EINTR},
        {15, EFAULT}, {16, ENOMEM},    {19, EAGAIN}, {22, ENOTCONN},      {25, EADDRNOTAVAIL},
        {-9, ENOENT}, {0, EINVAL},     {26, EINVAL}, {INT64_MIN, EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.pal);
        EXPECT_EQ(r.linux_errno, convert_pal_errno(r.pal));
    }
    for (int64_t n = -30; n <= 30; n++)
        EXPECT_GT(convert_pal_errno(n), 0) << n;
}

// Counts calls of count_delivery, so each step can check how many signals actually reached the
// handler.
int delivered;
void count_delivery(int)
{
    delivered++;
}

TEST_F(Libos, HoldsSignalsBackWhilePreemptionIsOff)
{
    ASSERT_EQ(0, libos_hold_back_signal(SIGUSR2, count_delivery));
    delivered = 0;
    raise(SIGUSR2);
    EXPECT_EQ(1, delivered); // preemption on: at once

    // A count of 1 alongside the flag turns preemption off, so raised signals are held back.
    tcb.preempt = TN_PREEMPT_FLAG | 1;
    raise(SIGUSR2);
    raise(SIGUSR2); // one of a kind is held, as the host holds a pending signal
    EXPECT_EQ(1, delivered);
    tn_tcb other{};
    // __handle_signal delivers what is held for the given control block; a different block
    // releases nothing.
    __handle_signal(&other, 0, nullptr); // another thread's block takes nothing of ours
    EXPECT_EQ(1, delivered);
    __handle_signal(&tcb, 0, nullptr);
    EXPECT_EQ(2, delivered);
    // The held signal was delivered once, so a second call finds nothing.
    __handle_signal(&tcb, 0, nullptr);
    EXPECT_EQ(2, delivered);

    tcb.preempt = TN_PREEMPT_FLAG; // the flag alone is no count
    raise(SIGUSR2);
    EXPECT_EQ(3, delivered);
    // The handler is released and preemption reset, so neither outlasts the test.
    libos_release_signal(SIGUSR2);
    tcb.preempt = 0;
}

} // namespace
