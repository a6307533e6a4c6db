// Runs a program with one kind of system call made to fail or to take longer, through a seccomp
// filter that the program and everything it starts inherit. The kernel does it, so the program
// meets a real failure or a real delay; this works for root too, whom resource limits spare.
//
//   syscall_gate fail  CALL PROGRAM [ARG...]   CALL fails: EAGAIN for fork, EIO for the rest
//   syscall_gate delay CALL PROGRAM [ARG...]   the first calls of CALL each wait 3 ms first
//                                               (any CALL but fork, which the gate needs itself)
//
// CALL: fork (fork, vfork, and clone without CLONE_VM, which is how the C library forks; clone3
// answers ENOSYS, so the C library falls back to clone), msgget-create (msgget with IPC_CREAT),
// msgget-open (msgget without it), msgsnd, msgrcv, msgctl (IPC_RMID only), unshare (EPERM, as
// for a process that may make no namespace). The gate ends with the program's exit status, or
// 128 plus the signal that ended it.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// A delayed call waits this long in the gate before it goes on, far longer than anything the
// program does around it, so its cost always stands out, also from a pipe round trip that a
// loaded machine holds up for a millisecond or more.
constexpr long delay_ns = 3000000;
// Only this many calls are delayed; later ones (a clean-up pass over every key, say) go on at
// once, so a run stays short.
constexpr int delay_budget = 500;

using program = std::vector<sock_filter>;

sock_filter stmt(unsigned short code, unsigned k)
{
    return BPF_STMT(code, k);
}

sock_filter jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf)
{
    return BPF_JUMP(code, k, jt, jf);
}

constexpr unsigned arg_low(int i)
{
    return offsetof(seccomp_data, args) + i * sizeof(__u64); // little-endian: low half first
}

// Appends: if the call number is `nr` and (when `arg` >= 0) the masked argument test holds,
// return `action`. Leaves the call number loaded for the next test.
void match(program &p, int nr, unsigned action, int arg = -1, unsigned mask = 0,
           bool want_set = true)
{
    if (arg < 0) {
        p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        p.push_back(stmt(BPF_RET | BPF_K, action));
        return;
    }
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4));
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, arg_low(arg)));
    p.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, mask, want_set ? 0 : 1, want_set ? 1 : 0));
    p.push_back(stmt(BPF_RET | BPF_K, action));
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
}

// msgctl's command is compared whole, not as bits.
void match_equal(program &p, int nr, int arg, unsigned value, unsigned action)
{
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4));
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, arg_low(arg)));
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
    p.push_back(stmt(BPF_RET | BPF_K, action));
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
}

bool build_filter(const std::string &call, unsigned action, program &p)
{
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (call == "fork") {
        match(p, __NR_fork, action);
        match(p, __NR_vfork, action);
        match(p, __NR_clone3, SECCOMP_RET_ERRNO | ENOSYS);
        match(p, __NR_clone, action, 0, CLONE_VM, false); // threads share memory; forks do not
    } else if (call == "msgget-create") {
        match(p, __NR_msgget, action, 1, IPC_CREAT, true);
    } else if (call == "msgget-open") {
        match(p, __NR_msgget, action, 1, IPC_CREAT, false);
    } else if (call == "msgsnd") {
        match(p, __NR_msgsnd, action);
    } else if (call == "msgrcv") {
        match(p, __NR_msgrcv, action);
    } else if (call == "msgctl") {
        match_equal(p, __NR_msgctl, 1, IPC_RMID, action);
    } else if (call == "unshare") {
        match(p, __NR_unshare, action);
    } else {
        return false;
    }
    p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return true;
}

int install(program &p, unsigned flags)
{
    sock_fprog prog{(unsigned short)p.size(), p.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        return -1;
    return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
}

int status_of(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Answers each notification after the delay by letting the call go on, until the program ends.
int supervise(int listener, pid_t child)
{
    int delayed = 0;
    for (;;) {
        int status;
        if (waitpid(child, &status, WNOHANG) == child)
            return status_of(status);
        pollfd pfd{listener, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN))
            continue;
        seccomp_notif req;
        memset(&req, 0, sizeof req);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) < 0)
            continue;
        if (delayed < delay_budget) {
            ++delayed;
            timespec pause{0, delay_ns};
            while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
            }
        }
        seccomp_notif_resp resp;
        memset(&resp, 0, sizeof resp);
        resp.id = req.id;
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp); // the caller may have gone meanwhile
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s fail|delay CALL PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    std::string how = argv[1], call = argv[2];
    bool delay = how == "delay";
    if (!delay && how != "fail") {
        fprintf(stderr, "syscall_gate: unknown action %s\n", argv[1]);
        return 2;
    }
    int error = call == "fork" ? EAGAIN : call == "unshare" ? EPERM : EIO;
    unsigned action = delay ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ERRNO | error;
    program p;
    if ((delay && call == "fork") || !build_filter(call, action, p)) {
        fprintf(stderr, "syscall_gate: unknown call %s\n", argv[2]);
        return 2;
    }
    int listener = install(p, delay ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0);
    if (listener < 0) {
        perror("syscall_gate: seccomp");
        return 2;
    }
    if (!delay) {
        execv(argv[3], argv + 3);
        perror("syscall_gate: execv");
        return 2;
    }
    // The gate stays behind to answer the delayed calls.
    pid_t child = fork();
    if (child < 0) {
        perror("syscall_gate: fork");
        return 2;
    }
    if (child == 0) {
        close(listener);
        execv(argv[3], argv + 3);
        perror("syscall_gate: execv");
        _exit(2);
    }
    return supervise(listener, child);
}
