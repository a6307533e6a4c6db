// access and faccessat on real paths and directory descriptors of the stand-in library OS, and
// on a scripted file system whose permission check answers as a test scripts.
#include "handler_fixture.h"
#include "scripted_fs.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
int shim_do_access(const char *path, int mode);
int shim_do_faccessat(int dirfd, const char *path, int mode);
}

namespace
{

constexpr int at_cwd = -100;

// What the host's access says for the real ids, as a handler result.
int host_access(const std::string &path, int mode)
{
    return access(path.c_str(), mode) == 0 ? 0 : -errno;
}

class PermQuery : public handler_test::libos_fixture
{
  protected:
    testsupport::temp_dir dir;
    std::string file;

    void SetUp() override
    {
        libos_fixture::SetUp();
        scripted::reset_fs();
        file = dir.file("data");
        ASSERT_TRUE(testsupport::write_file(file, "x"));
        // No execute bit anywhere: refused for every user, root included.
        ASSERT_EQ(0, chmod(file.c_str(), 0600));
        ASSERT_EQ(0, symlink(file.c_str(), dir.file("link").c_str()));
        ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
        ASSERT_TRUE(testsupport::write_file(dir.file("sub/inner"), "y"));
        // The directory at descriptor 5, the file at 6.
        install(libos_handle_from_host_fd(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY)), 5);
        install(libos_handle_from_host_fd(open(file.c_str(), O_RDONLY)), 6);
    }
};

// The same answers by an absolute path (access, and faccessat with any directory descriptor)
// and by a path relative to the directory's descriptor.
TEST_F(PermQuery, RealPathsAbsoluteAndRelative)
{
    struct row {
        const char *name;
        int mode;
        int expected; // 1: what the host's access says
    } rows[] = {
        {"data", F_OK, 0},
        {"data", R_OK | W_OK, 1},
        {"data", X_OK, -EACCES},
        {"link", X_OK, -EACCES}, // the link is followed
        {"sub", R_OK | W_OK | X_OK, 1},
        {"sub/inner", F_OK, 0},
        {"missing", F_OK, -ENOENT},
        {"data/below", F_OK, -ENOTDIR},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " mode " + std::to_string(r.mode));
        std::string absolute = dir.file(r.name);
        int expected = r.expected == 1 ? host_access(absolute, r.mode) : r.expected;
        EXPECT_EQ(expected, EXPECT_REFS_BALANCED(shim_do_access(absolute.c_str(), r.mode)));
        // The directory descriptor of an absolute path is not used, even one not open.
        for (int dirfd : {5, 6, 9, -1, at_cwd})
            EXPECT_EQ(expected,
                      EXPECT_REFS_BALANCED(shim_do_faccessat(dirfd, absolute.c_str(), r.mode)))
                << "directory descriptor " << dirfd;
        EXPECT_EQ(expected, EXPECT_REFS_BALANCED(shim_do_faccessat(5, r.name, r.mode)));
    }
    EXPECT_EQ(0, EXPECT_REFS_BALANCED(shim_do_faccessat(at_cwd, ".", F_OK)));
    EXPECT_EQ(1, libos_handle_refs(at(5)));
}

TEST_F(PermQuery, Refusals)
{
    struct row {
        const char *name;
        int (*call)();
        int expected;
    } rows[] = {
        {"access without a path", [] { return shim_do_access(nullptr, F_OK); }, -EINVAL},
        {"faccessat without a path", [] { return shim_do_faccessat(5, nullptr, F_OK); }, -EINVAL},
        {"faccessat without a path from a closed descriptor",
         [] { return shim_do_faccessat(9, nullptr, F_OK); }, -EINVAL},
        {"access of an empty path", [] { return shim_do_access("", F_OK); }, -ENOENT},
        {"relative to a closed descriptor", [] { return shim_do_faccessat(9, "data", F_OK); },
         -EBADF},
        {"relative to a negative descriptor", [] { return shim_do_faccessat(-1, "data", F_OK); },
         -EBADF},
        // Cut to 16 bits it would be descriptor 5, the directory.
        {"relative to a descriptor past the table",
         [] { return shim_do_faccessat(65536 + 5, "data", F_OK); }, -EBADF},
        {"relative to a file's descriptor", [] { return shim_do_faccessat(6, "data", F_OK); },
         -ENOTDIR},
        {"a relative path the lookup rejects", [] { return shim_do_faccessat(5, "missing", F_OK); },
         -ENOENT},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        handler_test::ref_snapshot before;
        EXPECT_EQ(r.expected, EXPECT_REFS_BALANCED(r.call()));
        EXPECT_EQ(0, before.live_change(libos_ref_dentry));
    }
}

// Whatever the check answers, for any mode bits, is the result; the looked-up dentry and the
// starting one are each given back once.
TEST_F(PermQuery, PermissionDecides)
{
    scripted::scripted_mount full("/tessarin-full", &scripted::fs_full);
    struct row {
        const char *name;
        int (*call)();
        int check; // the permission check's answer
        int mode;
    } rows[] = {
        {"access allowed", [] { return shim_do_access("/tessarin-full/a", 4); }, 0, 4},
        {"access refused", [] { return shim_do_access("/tessarin-full/a", 2); }, -EACCES, 2},
        {"access with any bits", [] { return shim_do_access("/tessarin-full/a", 0x7ff8); }, -1,
         0x7ff8},
        {"access with a negative mode", [] { return shim_do_access("/tessarin-full/a", -3); },
         -EROFS, -3},
        {"faccessat of an absolute path",
         [] { return shim_do_faccessat(9, "/tessarin-full/a", 1); }, -EACCES, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scripted::reset_fs();
        scripted::mounted.permissions = {r.check};
        handler_test::ref_snapshot before;
        EXPECT_EQ(r.check, EXPECT_REFS_BALANCED(r.call()));
        EXPECT_EQ(0, before.live_change(libos_ref_dentry));
        ASSERT_EQ(2u, scripted::mounted.calls.size());
        const scripted::mount_call &lookup = scripted::mounted.calls[0];
        EXPECT_EQ("lookup", lookup.op);
        EXPECT_EQ("a", lookup.path);
        EXPECT_EQ(TN_LOOKUP_FOLLOW, lookup.flags_or_mode);
        const scripted::mount_call &check = scripted::mounted.calls[1];
        EXPECT_EQ("permission", check.op);
        EXPECT_EQ("a", check.path);
        EXPECT_EQ(r.mode, check.flags_or_mode);
        EXPECT_EQ(1, check.real_ids); // the real ids decide, as for access(2)
    }

    scripted::reset_fs();
    scripted::mounted.missing = {"gone"};
    EXPECT_EQ(-ENOENT, EXPECT_REFS_BALANCED(shim_do_access("/tessarin-full/gone", 0)));
    ASSERT_EQ(1u, scripted::mounted.calls.size()); // no check without a dentry
}

} // namespace
