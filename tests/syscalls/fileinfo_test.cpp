// stat, lstat, fstat and readlink on real paths and descriptors of the stand-in library OS,
// and on scripted file systems for what real ones never lack.
#include "handler_fixture.h"
#include "scripted_fs.h"
#include "temp_dir.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
// Each returns 0 or a negated errno value, as the expectations below check.
int shim_do_stat(const char *path, void *statbuf);
int shim_do_lstat(const char *path, void *statbuf);
int shim_do_fstat(int fd, void *statbuf);
int shim_do_readlink(const char *path, char *buf, int bufsize);
}

namespace
{

// A status record filled with a byte no field takes by chance.
struct poisoned_stat {
    struct stat st;
    poisoned_stat()
    {
        // Every byte, padding included, is set to 0xa5.
        memset(&st, 0xa5, sizeof st);
    }
    // Compares against a freshly poisoned record, so this holds only if the call wrote no byte at
    // all.
    bool untouched() const
    {
        poisoned_stat fresh;
        return memcmp(&st, &fresh.st, sizeof st) == 0;
    }
};

::testing::AssertionResult same_file(const struct stat &want, const struct stat &got)
{
    // Only device, inode, mode, size and link count are compared; the times are not.
    if (want.st_dev == got.st_dev && want.st_ino == got.st_ino && want.st_mode == got.st_mode &&
        want.st_size == got.st_size && want.st_nlink == got.st_nlink)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "inode " << got.st_ino << " mode " << std::oct << got.st_mode << std::dec << " size "
           << got.st_size << ", wanted inode " << want.st_ino << " mode " << std::oct
           << want.st_mode << std::dec << " size " << want.st_size;
}

struct path_handler {
    const char *name;
    int (*call)(const char *, void *);
};
// Each path test runs the same rows once through stat and once through lstat.
const path_handler path_handlers[] = {{"stat", shim_do_stat}, {"lstat", shim_do_lstat}};

class FileInfo : public handler_test::libos_fixture
{
  protected:
    // A member, so the directory exists before SetUp runs and goes away with the fixture, taking
    // the files and links with it.
    testsupport::temp_dir dir;
    std::string file, link, dangling;

    void SetUp() override
    {
        libos_fixture::SetUp();
        scripted::reset_fs();
        file = dir.file("data");
        link = dir.file("link");
        dangling = dir.file("dangling");
        ASSERT_TRUE(testsupport::write_file(file, "12345"));
        // chmod makes the mode that is compared independent of the umask.
        ASSERT_EQ(0, chmod(file.c_str(), 0640));
        ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
        // The target "nowhere" is never created, so following this link fails with ENOENT.
        ASSERT_EQ(0, symlink(dir.file("nowhere").c_str(), dangling.c_str()));
    }

    // The host's own status of path, used as the reference; a failing host call is recorded, and
    // the zero-filled record is still returned.
    struct stat host_stat(const std::string &path)
    {
        struct stat st {
        };
        EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
        return st;
    }
};

// No path is a symbolic link here: lstat follows one like stat does.
TEST_F(FileInfo, StatAndLstatOnRealPaths)
{
    for (const path_handler &h : path_handlers) {
        struct row {
            const char *name;
            std::string path;
            // For "a link to it" this is the target file, because both handlers follow the link.
            std::string status_of; // "" where the call fails
            int expected;
        } rows[] = {
            {"a file", file, file, 0},
            {"a link to it", link, file, 0},
            {"the directory", dir.path, dir.path, 0},
            {"a relative path", ".", ".", 0},
            {"a missing file", dir.file("missing"), "", -ENOENT},
            {"a dangling link", dangling, "", -ENOENT},
            {"below a file", file + "/x", "", -ENOTDIR},
            {"an empty path", "", "", -ENOENT},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(h.name) + " of " + r.name);
            poisoned_stat got;
            // A failure must leave the record byte for byte as poisoned; a success must match the
            // host's status of status_of.
            EXPECT_EQ(r.expected, EXPECT_REFS_BALANCED(h.call(r.path.c_str(), &got.st)));
            if (r.expected == 0)
                EXPECT_TRUE(same_file(host_stat(r.status_of), got.st));
            else
                EXPECT_TRUE(got.untouched());
        }
        SCOPED_TRACE(h.name);
        poisoned_stat got;
        // A null path gives -EFAULT without writing the record.
        EXPECT_EQ(-EFAULT, EXPECT_REFS_BALANCED(h.call(nullptr, &got.st)));
        EXPECT_TRUE(got.untouched());
    }
}

TEST_F(FileInfo, StatAndLstatOnScriptedFileSystems)
{
    scripted::scripted_mount full("/tessarin-full", &scripted::fs_full);
    scripted::scripted_mount no_table("/tessarin-no-entry-ops", &scripted::fs_no_entry_ops);
    scripted::scripted_mount no_stat("/tessarin-no-stat", &scripted::fs_no_stat);
    for (const path_handler &h : path_handlers) {
        struct row {
            const char *path;
            // Return values queued for the scripted status operation; an empty queue means it
            // succeeds, as the first row's expected 0 shows.
            std::deque<int> results; // of the status operation
            int expected;
            bool stat_called;
        } rows[] = {
            {"/tessarin-full/a", {}, 0, true},
            {"/tessarin-full/a", {-5}, -5, true}, // passed on unchanged
            {"/tessarin-full/missing", {}, -ENOENT, false},
            {"/tessarin-no-entry-ops/a", {}, -EACCES, false},
            {"/tessarin-no-stat/a", {}, -EACCES, false},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(h.name) + " of " + r.path);
            scripted::reset_fs();
            // "missing" is the name the scripted lookup does not find, so that row fails with
            // -ENOENT before any status call.
            scripted::mounted.missing = {"missing"};
            scripted::fs.results = r.results;
            handler_test::ref_snapshot before;
            poisoned_stat got;
            EXPECT_EQ(r.expected, EXPECT_REFS_BALANCED(h.call(r.path, &got.st)));
            // No dentry record may stay alive after the call, whether it succeeded or failed.
            EXPECT_EQ(0, before.live_change(libos_ref_dentry));
            ASSERT_EQ(1u, scripted::mounted.calls.size());
            EXPECT_EQ("lookup", scripted::mounted.calls[0].op);
            // Exactly one lookup, with TN_LOOKUP_FOLLOW for lstat as well as stat.
            EXPECT_EQ(TN_LOOKUP_FOLLOW, scripted::mounted.calls[0].flags_or_mode);
            ASSERT_EQ(r.stat_called ? 1u : 0u, scripted::fs.calls.size());
            if (r.stat_called) {
                EXPECT_EQ("stat", scripted::fs.calls[0].op);
                // The operation gets the caller's buffer pointer itself, with no copy in between.
                EXPECT_EQ(&got.st, scripted::fs.calls[0].buf); // the application's, unchanged
            }
        }
    }
}

TEST_F(FileInfo, FstatOnRealDescriptors)
{
    int host_file = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Host descriptors are wrapped in handles and installed at 3, 0 and 65535; 65535 is the
    // largest value that install's 16-bit cast keeps intact.
    install(libos_handle_from_host_fd(host_file), 3);
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    install(libos_handle_from_host_fd(p[0]), 0);
    install(libos_handle_from_host_fd(p[1]), 65535);

    poisoned_stat got;
    EXPECT_EQ(0, EXPECT_REFS_BALANCED(shim_do_fstat(3, &got.st)));
    EXPECT_TRUE(same_file(host_stat(file), got.st));
    EXPECT_EQ(0, EXPECT_REFS_BALANCED(shim_do_fstat(0, &got.st)));
    // For the pipe's read end only the file type is checked.
    EXPECT_TRUE(S_ISFIFO(got.st.st_mode));
    struct stat pipe_end {
    };
    ASSERT_EQ(0, fstat(p[1], &pipe_end));
    EXPECT_EQ(0, EXPECT_REFS_BALANCED(shim_do_fstat(65535, &got.st)));
    EXPECT_TRUE(same_file(pipe_end, got.st));
    // A count back at 1 shows that fstat gave back the reference it took.
    EXPECT_EQ(1, libos_handle_refs(at(3))); // only the table's left
}

TEST_F(FileInfo, FstatRefusals)
{
    // This handle has no file system, which is the -EACCES row for descriptor 4.
    install(libos_handle_new(nullptr, TN_MAY_READ, nullptr), 4);
    install(libos_handle_new(&scripted::fs_no_handle_ops, TN_MAY_READ, nullptr), 5);
    install(libos_handle_new(&scripted::fs_no_hstat, TN_MAY_READ, nullptr), 6);
    install(libos_handle_new(&scripted::fs_full, TN_MAY_READ, nullptr), 7);
    struct row {
        const char *name;
        int fd;
        std::deque<int> results; // of the status operation
        int expected;
        bool hstat_called;
    } rows[] = {
        {"a closed descriptor", 9, {}, -EBADF, false},
        {"a negative descriptor", -1, {}, -EBADF, false},
        // Cut to 16 bits it would be descriptor 7, which is open.
        {"a descriptor past the table", 65536 + 7, {}, -EBADF, false},
        {"a handle without file system", 4, {}, -EACCES, false},
        {"no handle operations", 5, {}, -EACCES, false},
        {"no status operation", 6, {}, -EACCES, false},
        {"the operation's error", 7, {-75}, -75, true},
        {"the operation's success", 7, {}, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scripted::reset_fs();
        scripted::fs.results = r.results;
        poisoned_stat got;
        EXPECT_EQ(r.expected, EXPECT_REFS_BALANCED(shim_do_fstat(r.fd, &got.st)));
        // The scripted operation writes nothing, so even a success leaves the poison in place.
        EXPECT_TRUE(got.untouched()); // the scripted operation writes nothing
        ASSERT_EQ(r.hstat_called ? 1u : 0u, scripted::fs.calls.size());
        if (r.hstat_called) {
            // The status operation is handed the handle installed at descriptor 7.
            EXPECT_EQ(at(7), scripted::fs.calls[0].target);
            EXPECT_EQ(&got.st, scripted::fs.calls[0].buf);
        }
    }
    // No refusal may leave an extra reference on any of the installed handles.
    for (int fd = 4; fd <= 7; fd++)
        EXPECT_EQ(1, libos_handle_refs(at(fd))) << fd;

    // Without a thread record even the open descriptor 7 gives -EBADF.
    libos_set_current(&tcb, nullptr); // a thread without descriptors
    poisoned_stat got;
    EXPECT_EQ(-EBADF, shim_do_fstat(7, &got.st));
}

// No path is a symbolic link, so every readlink fails; nothing is looked up or written.
TEST_F(FileInfo, ReadlinkFindsNoLinks)
{
    scripted::scripted_mount full("/tessarin-full", &scripted::fs_full);
    // The scripted path is included, and the empty call list afterwards shows that no lookup
    // happens.
    const std::string paths[] = {link, dangling, file, dir.file("missing"), "", "/tessarin-full/a"};
    for (const std::string &path : paths) {
        // Every size, including negative and zero, gives -EINVAL and leaves all 64 bytes of the
        // buffer unchanged.
        for (int size : {-1, 0, 1, 64, 4096}) {
            SCOPED_TRACE("\"" + path + "\" into " + std::to_string(size) + " bytes");
            char buf[64];
            memset(buf, 0x5a, sizeof buf);
            EXPECT_EQ(-EINVAL, EXPECT_REFS_BALANCED(shim_do_readlink(path.c_str(), buf, size)));
            EXPECT_EQ(std::string(sizeof buf, '\x5a'), std::string(buf, sizeof buf));
        }
    }
    EXPECT_TRUE(scripted::mounted.calls.empty());
    char buf[8] = {};
    // A null path gives -EFAULT at every size, even -1, which gives -EINVAL when a path is passed.
    for (int size : {-1, 0, 8})
        EXPECT_EQ(-EFAULT, shim_do_readlink(nullptr, buf, size)) << size;
}

} // namespace
