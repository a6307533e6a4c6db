// libquern's processes: starting programs with a channel, and passing handles of every kind
// to a child that uses them after the sender has closed its own copies.
#include "program_runner.h"
#include "quern_test_util.h"
#include "temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <string>
#include <sys/syscall.h>
#include <vector>

using namespace quern_test;
using testsupport::build_path;
using testsupport::lines_of;
using testsupport::read_file;
using testsupport::temp_dir;

namespace
{

PAL_HANDLE open_stream(const std::string &uri)
{
    return TnStreamOpen(uri.c_str(), PAL_ACCESS_RDWR, 0, PAL_CREATE_TRY, 0);
}

std::string file_uri(const std::string &path)
{
    return "file:" + path;
}

// Starts a program through libquern with its output going to `out`.
PAL_HANDLE start(const std::string &program, std::vector<const char *> args, const std::string &out)
{
    stdout_to_file capture(out);
    args.push_back(nullptr);
    return TnProcessCreate(file_uri(program).c_str(), 0, args.data());
}

// Whether the process is, within a time limit, asleep in a futex wait.
bool sleeps_in_futex(pid_t pid, double timeout_s = 10)
{
    const std::string want = std::to_string(SYS_futex) + " ";
    double end = now_s() + timeout_s;
    while (now_s() < end) {
        if (read_file("/proc/" + std::to_string(pid) + "/syscall").rfind(want, 0) == 0)
            return true;
        usleep(2000);
    }
    return false;
}

// Passes a handle and closes the sender's copy, as the programs do.
bool pass(PAL_HANDLE child, PAL_HANDLE h)
{
    bool ok = TnBestow(child, h);
    TnObjectClose(h);
    return ok;
}

TEST(QuernProcess, StartsAProgramWithItsArgumentsAndCollectsItsStatus)
{
    temp_dir dir;
    owned child{
        start(build_path("tests/entry_probe"), {"probe-name", "status=9"}, dir.file("out"))};
    ASSERT_TRUE(child);
    EXPECT_EQ(PAL_IDX(pal_type_process), child->type);
    pid_t pid = quern_of(child.get())->pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(9, wait_child(pid));
    auto lines = lines_of(read_file(dir.file("out")));
    ASSERT_GE(lines.size(), 5u) << read_file(dir.file("out"));
    EXPECT_EQ("argc=2", lines[2]);
    EXPECT_EQ("argv[0]=probe-name", lines[3]);
    EXPECT_EQ("argv[1]=status=9", lines[4]);
}

TEST(QuernProcess, RefusesWhatItCannotStart)
{
    temp_dir dir;
    ASSERT_TRUE(testsupport::write_file(dir.file("not-a-program"), "text"));
    const char *args[] = {"x", nullptr};
    const std::string bad[] = {file_uri(dir.file("missing")), file_uri(dir.file("not-a-program")),
                               "pipe:x", "file:"};
    for (const std::string &uri : bad) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(nullptr, TnProcessCreate(uri.c_str(), 0, args));
    }
    EXPECT_EQ(nullptr, TnProcessCreate(file_uri(build_path("tests/entry_probe")).c_str(), 1, args));
    // A failed start leaves no child behind.
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

TEST(QuernProcess, PassesEveryKindOfHandleInOrder)
{
    temp_dir dir;
    const std::string shared = dir.file("shared");
    owned child{start(build_path("tests/quern_peer"), {"quern_peer", "receive"}, dir.file("out"))};
    ASSERT_TRUE(child);
    PAL_HANDLE c = child.get();

    PAL_HANDLE file =
        TnStreamOpen(file_uri(shared).c_str(), PAL_ACCESS_RDWR, 0600, PAL_CREATE_TRY, 0);
    ASSERT_TRUE(file);
    ASSERT_EQ(10u, write_text(file, "hello-file"));

    // Servers: the child serves them after our copies are closed.
    PAL_HANDLE pipe_srv = open_stream("pipe.srv:peer-srv");
    PAL_HANDLE tcp_srv = open_stream("tcp.srv:127.0.0.1:0");
    PAL_HANDLE udp_srv = open_stream("udp.srv:127.0.0.1:0");
    ASSERT_TRUE(pipe_srv && tcp_srv && udp_srv);
    ASSERT_EQ(5u, write_text(pipe_srv, "early")); // goes with the server to the child
    const std::string tcp_at = endpoint("tcp:", tcp_srv), udp_at = endpoint("udp:", udp_srv);

    // Connections: the child gets one end, we keep the other.
    owned pair_srv{open_stream("pipe.srv:peer-pair")};
    owned pipe_near{open_stream("pipe:peer-pair")};
    PAL_HANDLE pipe_far = TnStreamWaitForClient(pair_srv.get());
    owned cli_srv{open_stream("pipe.srv:peer-cli")};
    PAL_HANDLE cli_far = open_stream("pipe:peer-cli");
    owned cli_near{TnStreamWaitForClient(cli_srv.get())};
    owned conn_srv{open_stream("tcp.srv:127.0.0.1:0")};
    owned tcp_near{open_stream(endpoint("tcp:", conn_srv.get()))};
    PAL_HANDLE tcp_far = TnStreamWaitForClient(conn_srv.get());
    owned receiver{open_stream("udp.srv:127.0.0.1:0")};
    PAL_HANDLE udp_cli = open_stream(endpoint("udp:", receiver.get()));
    owned sem{TnSemaphoreCreate(0, 1)};
    ASSERT_TRUE(pipe_near && pipe_far && cli_far && cli_near && tcp_near && tcp_far && udp_cli &&
                sem);

    EXPECT_FALSE(TnBestow(c, c)); // a process handle does not travel
    EXPECT_FALSE(TnBestow(c, pal_control_addr()->first_thread));
    EXPECT_FALSE(TnBestow(file, file)); // not a process
    for (PAL_HANDLE h : {file, pipe_srv, tcp_srv, udp_srv, pipe_far, cli_far, tcp_far, udp_cli})
        EXPECT_TRUE(pass(c, h));
    PAL_HANDLE s = sem.get();
    ASSERT_EQ(s, TnObjectsWaitAny(1, &s, 0)); // held until the child waits for it
    EXPECT_TRUE(TnBestow(c, s));              // kept: we check below that the child took it

    owned pipe_cli{open_stream("pipe:peer-srv")};
    ASSERT_TRUE(pipe_cli);
    write_text(pipe_cli.get(), "hello-pipesrv\n");
    EXPECT_EQ("earlyack", read_bytes(pipe_cli.get(), 8));
    owned tcp_cli{open_stream(tcp_at)};
    ASSERT_TRUE(tcp_cli);
    write_text(tcp_cli.get(), "hello-tcpsrv\n");
    EXPECT_EQ("ack", read_bytes(tcp_cli.get(), 3));
    owned udp_peer{open_stream(udp_at)};
    ASSERT_TRUE(udp_peer);
    write_text(udp_peer.get(), "hello-udpsrv");
    EXPECT_EQ("ack", read_bytes(udp_peer.get(), 3));
    for (PAL_HANDLE near : {pipe_near.get(), cli_near.get(), tcp_near.get()}) {
        write_text(near, std::string("hello-") + (near == pipe_near.get()  ? "pipe\n"
                                                  : near == cli_near.get() ? "pipecli\n"
                                                                           : "tcp\n"));
        EXPECT_EQ("ack", read_bytes(near, 3));
    }
    EXPECT_EQ("from-child", read_bytes(receiver.get(), 10));
    // The semaphore comes last: once the child sleeps in the kernel waiting for it, our release
    // must wake it across the processes.
    EXPECT_TRUE(sleeps_in_futex(quern_of(c)->pid));
    TnSemaphoreRelease(s, 1);

    pid_t pid = quern_of(c)->pid;
    child.reset(); // the child's receive loop ends with the channel
    ASSERT_EQ(0, wait_child(pid)) << read_file(dir.file("out"));

    const std::vector<std::string> expected = {
        "file:hello-file",
        "file-write:5",
        "pipesrv:hello-pipesrv",
        "tcpsrv:hello-tcpsrv",
        "udpsrv:hello-udpsrv from " + endpoint("udp:", udp_peer.get()),
        "pipe:hello-pipe",
        "pipecli:hello-pipecli",
        "tcp:hello-tcp",
        "udp:sent 10",
        "semaphore:taken",
        "end",
    };
    EXPECT_EQ(expected, lines_of(read_file(dir.file("out"))));
    EXPECT_EQ(std::string("hello-file\0\0\0\0\0\0\0\0\0\0child", 25), read_file(shared));
    // The child took the one place of the semaphore we share with it.
    EXPECT_EQ(nullptr, TnObjectsWaitAny(1, &s, 0));
    TnSemaphoreRelease(s, 1);
    EXPECT_EQ(s, TnObjectsWaitAny(1, &s, 0));
}

// Pipe names are shared with the processes a process creates, and with nobody else.
TEST(QuernProcess, ChildrenShareThePipeNameSpace)
{
    temp_dir dir;
    owned srv{open_stream("pipe.srv:family")};
    ASSERT_TRUE(srv);
    owned child{start(build_path("tests/quern_peer"), {"quern_peer", "dial", "pipe:family"},
                      dir.file("out"))};
    ASSERT_TRUE(child);
    PAL_HANDLE s = srv.get();
    ASSERT_EQ(s, TnObjectsWaitAny(1, &s, 10000000));
    owned conn{TnStreamWaitForClient(s)};
    ASSERT_TRUE(conn);
    EXPECT_EQ("dialled\n", read_bytes(conn.get(), 8));
    EXPECT_EQ(0, wait_child(quern_of(child.get())->pid));
    EXPECT_EQ("dial:ok\n", read_file(dir.file("out")));

    // Started by other means, the same program has a name space of its own.
    auto r = testsupport::run_program(build_path("tests/quern_peer"),
                                      {.args = {"dial", "pipe:family"}, .cwd = dir.path});
    EXPECT_EQ("dial:failed\n", r.out) << testsupport::describe(r);
    EXPECT_EQ(nullptr, TnObjectsWaitAny(1, &s, 0));
}

// A program on the platform layer alone starts a copy of itself, passes it a file and ends
// first; the copy still receives the file and finds the channel's end after it.
TEST(QuernProcess, FreestandingParentPassesToItsOwnCopy)
{
    temp_dir dir;
    auto r = testsupport::run_program(build_path("tests/quern_peer"),
                                      {.args = {"relay", dir.file("relayed")}, .cwd = dir.path});
    ASSERT_TRUE(r.exited) << testsupport::describe(r);
    EXPECT_EQ(0, r.status) << testsupport::describe(r);
    auto lines = lines_of(r.out);
    std::sort(lines.begin(), lines.end()); // the two processes' lines interleave
    const std::vector<std::string> expected = {"end", "file-write:5", "file:relayed",
                                               "relay:passed"};
    EXPECT_EQ(expected, lines) << r.out;
    EXPECT_EQ(std::string("relayed\0\0\0\0\0\0\0\0\0\0\0\0\0child", 25),
              read_file(dir.file("relayed")));
}

TEST(QuernProcess, ProgramStartedByHandHasNoParent)
{
    const std::vector<std::string> envs[] = {{}, {"QUERN_PARENT=0"}, {"QUERN_PARENT=junk"}};
    for (const auto &env : envs) {
        SCOPED_TRACE(env.empty() ? "no channel" : env[0]);
        temp_dir dir;
        auto r = testsupport::run_program(build_path("tests/quern_peer"),
                                          {.args = {"receive"}, .env = env, .cwd = dir.path});
        ASSERT_TRUE(r.exited) << testsupport::describe(r);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("end\n", r.out);
    }
}

size_t open_descriptors()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d))
        ++n;
    if (d)
        closedir(d);
    return n;
}

// A channel that delivers something other than one well-formed handle gives null and leaves
// no descriptor behind.
TEST(QuernProcess, MalformedHandoffsAreRefused)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv));
    quern_handle channel{};
    channel.hdr.type = pal_type_process;
    channel.fd = sv[0];

    auto send_with_fds = [&](const void *data, size_t len, std::vector<int> fds) {
        iovec iov{const_cast<void *>(data), len};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (!fds.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
        }
        return sendmsg(sv[1], &msg, 0) == ssize_t(len);
    };
    int pipe_fds[2];
    ASSERT_EQ(0, pipe2(pipe_fds, O_CLOEXEC));
    size_t before = open_descriptors();
    const char junk[24] = "not a handle";
    struct {
        uint32_t magic;
        PAL_IDX type;
        PAL_NUM max;
        uint32_t pending;
    } socket_claim{0x51524e31, pal_type_tcp, 0, 0}; // a pipe is no socket
    ASSERT_TRUE(send_with_fds(junk, sizeof junk, {pipe_fds[0]}));
    ASSERT_TRUE(send_with_fds(&socket_claim, sizeof socket_claim, {pipe_fds[0], pipe_fds[1]}));
    ASSERT_TRUE(send_with_fds(&socket_claim, sizeof socket_claim, {pipe_fds[0]}));
    ASSERT_TRUE(send_with_fds(junk, sizeof junk, {}));
    // A semaphore comes as its doorbell and a memory file with its count; a file on disk in
    // that place would be written to.
    temp_dir dir;
    const std::string page(4096, 'f');
    ASSERT_TRUE(testsupport::write_file(dir.file("page"), page));
    int disk_file = open(dir.file("page").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(disk_file, 0);
    auto semaphore_claim = socket_claim;
    semaphore_claim.type = pal_type_semaphore;
    semaphore_claim.max = 1;
    ASSERT_TRUE(send_with_fds(&semaphore_claim, sizeof semaphore_claim, {pipe_fds[0]}));
    ASSERT_TRUE(send_with_fds(&semaphore_claim, sizeof semaphore_claim, {pipe_fds[0], disk_file}));
    ASSERT_TRUE(
        send_with_fds(&semaphore_claim, sizeof semaphore_claim, {pipe_fds[0], pipe_fds[1]}));
    close(disk_file);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(nullptr, TnReceiveHandle(&channel.hdr)) << "message " << i;
    EXPECT_EQ(before, open_descriptors());
    EXPECT_EQ(page, read_file(dir.file("page")));
    close(sv[1]);
    EXPECT_EQ(nullptr, TnReceiveHandle(&channel.hdr)); // the sender has gone
    close(sv[0]);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

} // namespace
