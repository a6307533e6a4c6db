// relauncher, inheritee and static: what crosses an exec (process id, descriptors,
// environment) and the statically linked program.
#include "program_runner.h"
#include "temp_dir.h"

#include <cstdio>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace
{

// Collects a background program once it has ended by itself: signal 0 is never delivered, it
// only checks that the process is there.
run_result wait_for_end(background &bg, double timeout_s)
{
    return stop_program(bg, 0, timeout_s);
}

// A descriptor that the test holds open and that programs it starts inherit.
struct inherited_fd {
    int fd;
    explicit inherited_fd(int f) : fd(f) {}
    ~inherited_fd()
    {
        if (fd >= 0)
            close(fd);
    }
    inherited_fd(const inherited_fd &) = delete;
    inherited_fd &operator=(const inherited_fd &) = delete;
};

} // namespace

TEST(Relauncher, BecomesDotSlashForkUnderTheSameProcessId)
{
    temp_dir dir;
    ASSERT_EQ(0, symlink(program_path("fork").c_str(), dir.file("fork").c_str()));
    background bg;
    ASSERT_TRUE(start_program(bg, program_path("relauncher"), {.cwd = dir.path}));
    pid_t pid = bg.pid;
    run_result r = wait_for_end(bg, 30);
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ("./fork: running as process " + std::to_string(pid) + "\n", r.out);
    EXPECT_EQ("", r.err);
}

// When "./fork" cannot be run from the working directory, relauncher ends quietly with 0; it
// never looks for the program along the command path.
TEST(Relauncher, WithoutARunnableDotSlashForkEndsWithZeroAndNoOutput)
{
    enum class place { nowhere, not_executable, only_on_path };
    const struct {
        const char *name;
        place where;
    } cases[] = {
        {"no ./fork", place::nowhere},
        {"./fork not executable", place::not_executable},
        {"fork only on the command path", place::only_on_path},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        ASSERT_EQ(0, mkdir(dir.file("bin").c_str(), 0755));
        run_options opts{.cwd = dir.path};
        if (c.where == place::not_executable) {
            ASSERT_TRUE(write_file(dir.file("fork"), "#!/bin/sh\necho ran\n"));
        }
        if (c.where == place::only_on_path) {
            ASSERT_EQ(0, symlink(program_path("fork").c_str(), dir.file("bin/fork").c_str()));
            opts.env = {"PATH=" + dir.file("bin")};
        }
        run_result r = run_program(program_path("relauncher"), opts);
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("", r.err);
    }
}

// Without an argument both lines go to standard output; with one, they arrive in the test's
// own file, after what it held already, through the descriptor handed across the exec.
TEST(Inheritee, WritesBothLinesToStandardOutputOrTheInheritedDescriptor)
{
    const struct {
        const char *name;
        bool pass_fd;
        run_options opts;
        const char *value;
    } cases[] = {
        {"no argument, IN_EXECVE set", false, {.env = {"IN_EXECVE=from test"}}, "from test"},
        {"no argument, IN_EXECVE unset", false, {.unset_env = {"IN_EXECVE"}}, "(null)"},
        {"descriptor, IN_EXECVE set", true, {.env = {"IN_EXECVE=42"}}, "42"},
        {"descriptor, IN_EXECVE unset", true, {.unset_env = {"IN_EXECVE"}}, "(null)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string path = dir.file("inherited.txt");
        const std::string before = "already here\n";
        ASSERT_TRUE(write_file(path, before));
        // Opened at offset 0 without O_APPEND: only the program's append mode keeps the text.
        inherited_fd file(c.pass_fd ? open(path.c_str(), O_WRONLY) : -1);
        ASSERT_TRUE(!c.pass_fd || file.fd >= 0);
        run_options opts = c.opts;
        opts.argv0 = "inheritee";
        opts.cwd = dir.path;
        if (c.pass_fd)
            opts.args = {std::to_string(file.fd)};
        run_result r = run_program(program_path("inheritee"), opts);
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ("", r.err);

        std::string lines =
            "Hello World (inheritee)!\nenvp['IN_EXECVE'] = " + std::string(c.value) + "\n";
        if (c.pass_fd) {
            EXPECT_EQ("inherited file descriptor " + std::to_string(file.fd) + "\n", r.out);
            EXPECT_EQ(before + lines, read_file(path));
        } else {
            EXPECT_EQ(lines, r.out);
            EXPECT_EQ(before, read_file(path));
        }
    }
}

TEST(Inheritee, DescriptorThatCannotBeAppendedToEndsWithStatusOne)
{
    temp_dir dir;
    ASSERT_TRUE(write_file(dir.file("input.txt"), "read only\n"));
    inherited_fd read_only(open(dir.file("input.txt").c_str(), O_RDONLY));
    ASSERT_GE(read_only.fd, 0);
    const int not_open = 987;
    ASSERT_EQ(-1, fcntl(not_open, F_GETFD)) << "the test itself holds descriptor " << not_open;
    const struct {
        const char *name;
        int fd;
        const char *error;
    } cases[] = {
        {"not open", not_open, "fdopen: Bad file descriptor\n"},
        {"open for reading only", read_only.fd, "fdopen: Invalid argument\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_program(program_path("inheritee"),
                                   {.args = {std::to_string(c.fd)}, .cwd = dir.path});
        EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
        EXPECT_EQ("inherited file descriptor " + std::to_string(c.fd) + "\n", r.out);
        EXPECT_EQ(c.error, r.err);
    }
}

// Statically linked: no program interpreter and nothing for a dynamic linker to do.
TEST(Static, HasNoProgramInterpreterAndGreets)
{
    std::string image = read_file(program_path("static"));
    ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    memcpy(&eh, image.data(), sizeof eh);
    ASSERT_EQ(0, memcmp(eh.e_ident, ELFMAG, SELFMAG));
    ASSERT_LE(eh.e_phoff + (size_t)eh.e_phnum * sizeof(Elf64_Phdr), image.size());
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        EXPECT_NE((Elf64_Word)PT_INTERP, ph.p_type) << "program header " << i;
        EXPECT_NE((Elf64_Word)PT_DYNAMIC, ph.p_type) << "program header " << i;
    }

    temp_dir dir;
    run_result r = run_program(program_path("static"), {.argv0 = "static", .cwd = dir.path});
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ("Hello world (static)!\n", r.out);
    EXPECT_EQ("", r.err);
}
