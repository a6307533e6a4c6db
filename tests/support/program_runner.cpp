/*
 * Starts a built program in a process group of its own, with standard input, output and error on
 * pipes, and pumps those pipes until it ends. run_program spawns and collects in one go;
 * start_program leaves the program running, wait_for_output reads from it, and stop_program
 * signals it and collects through the same loop. A background that was never stopped has its group
 * killed by its destructor. The first spawn makes the test process a subreaper and ignores
 * SIGPIPE.
 */
#include "program_runner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TESSARIN_BUILD_DIR
#error "TESSARIN_BUILD_DIR must name the build tree"
#endif

extern char **environ;

namespace testsupport
{

std::string build_path(const std::string &relative)
{
    return std::string(TESSARIN_BUILD_DIR) + "/" + relative;
}

std::string program_path(const std::string &name)
{
    return build_path("bin/" + name);
}

namespace
{

double monotonic_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Orphaned grandchildren come back to the test process, so a run can wait for all of them
// and none outlives its test. Writes to a closed input pipe must not kill the test.
void prepare_parent()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
}

bool env_name_matches(const char *entry, const std::string &name)
{
    // The '=' check keeps a name from matching a longer one: "PATH" matches "PATH=/bin" but not
    // "PATHX=1".
    return strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

std::vector<std::string> build_env(const run_options &opts)
{
    // Every overridden name is dropped as well, so opts.env replaces rather than duplicates: with
    // env {"A=1"}, an inherited "A=0" is left out and "A=1" appended.
    std::vector<std::string> names = opts.unset_env;
    for (const auto &e : opts.env)
        names.push_back(e.substr(0, e.find('=')));
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        bool drop = false;
        for (const auto &n : names)
            drop = drop || env_name_matches(*e, n);
        if (!drop)
            env.emplace_back(*e);
    }
    env.insert(env.end(), opts.env.begin(), opts.env.end());
    return env;
}

std::vector<char *> c_strings(std::vector<std::string> &v)
{
    // The pointers point into v's strings, so v must live and stay unchanged until execve has used
    // them.
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct spawned {
    pid_t pid = -1;
    int in_fd = -1, out_fd = -1, err_fd = -1;
};

bool spawn(const std::string &path, const run_options &opts, spawned &sp)
{
    prepare_parent();
    int in[2], out[2], err[2];
    // All ends are close-on-exec; dup2 clears the flag on the copies at 0, 1 and 2, so the program
    // inherits only those.
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return false;
    }
    std::vector<std::string> argv{opts.argv0.empty() ? path : opts.argv0};
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
    std::vector<std::string> env = build_env(opts);
    std::vector<char *> cargv = c_strings(argv), cenv = c_strings(env);

    pid_t pid = fork();
    if (pid == 0) {
        // A new group lets kill_group reach every descendant; the mask and SIGPIPE are reset
        // because blocked signals and an ignored SIGPIPE would pass through exec.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) {
            perror("runner: chdir");
            _exit(127);
        }
        execve(path.c_str(), cargv.data(), cenv.data());
        perror("runner: execve");
        _exit(127);
    }
    // Closing the child's ends here lets the reads see end of file once the program and its
    // descendants close theirs.
    close(in[0]), close(out[1]), close(err[1]);
    if (pid < 0) {
        close(in[1]), close(out[0]), close(err[0]);
        return false;
    }
    setpgid(pid, pid); // whichever of parent and child gets here first
    sp.pid = pid;
    sp.in_fd = in[1];
    sp.out_fd = out[0];
    sp.err_fd = err[0];
    fcntl(sp.in_fd, F_SETFL, O_NONBLOCK);
    return true;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Reads what is available; closes the descriptor at end of file.
void drain(int &fd, std::string &into)
{
    char buf[65536];
    for (;;) {
        // A read that fills the buffer may leave more waiting, so it reads again; a shorter one
        // ends the call. EAGAIN leaves the descriptor open, while end of file or another error
        // closes it.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, n);
            if (n < (ssize_t)sizeof buf)
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            close_fd(fd);
        return;
    }
}

void record_status(run_result &r, int st)
{
    r.exited = WIFEXITED(st);
    r.status = r.exited ? WEXITSTATUS(st) : -1;
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
}

void reap_group(pid_t pgid)
{
    // Reaps finished members of the group without waiting; orphaned grandchildren are included
    // because the subreaper makes them children of the test.
    while (waitpid(-pgid, nullptr, WNOHANG) > 0) {
    }
}

bool group_alive(pid_t pgid)
{
    reap_group(pgid);
    // Signal 0 only tests existence; reaping first matters because an unreaped zombie would still
    // count as alive.
    return kill(-pgid, 0) == 0;
}

void kill_group(pid_t pgid)
{
    kill(-pgid, SIGKILL);
    // The direct kill still reaches the main process should it have left its group.
    kill(pgid, SIGKILL);
}

// Pumps input and output until the main process has ended (and, when asked, every process of
// its group and both output pipes), or until the deadline.
void collect(spawned &sp, const run_options &opts, double deadline, run_result &r, bool main_reaped,
             std::string &out, std::string &err)
{
    size_t input_off = 0;
    if (opts.input.empty())
        close_fd(sp.in_fd);
    fcntl(sp.out_fd, F_SETFL, O_NONBLOCK);
    fcntl(sp.err_fd, F_SETFL, O_NONBLOCK);
    double settle_until = 0;
    for (;;) {
        if (!main_reaped) {
            int st;
            if (waitpid(sp.pid, &st, WNOHANG) == sp.pid) {
                record_status(r, st);
                main_reaped = true;
                // Without wait_descendants, the loop keeps reading output still in the pipes for
                // at most 0.2 s more.
                settle_until = monotonic_now() + 0.2;
            }
        }
        bool pipes_open = sp.out_fd >= 0 || sp.err_fd >= 0;
        if (main_reaped) {
            if (opts.wait_descendants) {
                // Ends only once both pipes are closed and no member of the group is left.
                if (!pipes_open && !group_alive(sp.pid))
                    break;
            } else if (!pipes_open || monotonic_now() > settle_until) {
                break;
            }
        }
        if (monotonic_now() > deadline) {
            r.timed_out = true;
            // On timeout the whole group is killed and the main process is waited for with
            // blocking, so its status is still recorded, as a signal.
            kill_group(sp.pid);
            if (!main_reaped) {
                int st;
                waitpid(sp.pid, &st, 0);
                record_status(r, st);
            }
            reap_group(sp.pid);
            break;
        }
        pollfd fds[3];
        int nfds = 0;
        if (sp.out_fd >= 0)
            fds[nfds++] = {sp.out_fd, POLLIN, 0};
        if (sp.err_fd >= 0)
            fds[nfds++] = {sp.err_fd, POLLIN, 0};
        if (sp.in_fd >= 0)
            fds[nfds++] = {sp.in_fd, POLLOUT, 0};
        // Waits at most 10 ms; whatever it reports, each open descriptor is then tried without
        // blocking.
        poll(fds, nfds, 10);
        if (sp.in_fd >= 0) {
            ssize_t n =
                write(sp.in_fd, opts.input.data() + input_off, opts.input.size() - input_off);
            if (n > 0)
                input_off += n;
            // A hard error, such as EPIPE once the program closed its input (SIGPIPE being
            // ignored), or all input written, closes the pipe.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_off == opts.input.size())
                close_fd(sp.in_fd);
        }
        if (sp.out_fd >= 0)
            drain(sp.out_fd, out);
        if (sp.err_fd >= 0)
            drain(sp.err_fd, err);
    }
    if (sp.out_fd >= 0)
        drain(sp.out_fd, out);
    if (sp.err_fd >= 0)
        drain(sp.err_fd, err);
    close_fd(sp.in_fd);
    close_fd(sp.out_fd);
    close_fd(sp.err_fd);
}

} // namespace

run_result run_program(const std::string &path, const run_options &opts)
{
    run_result r;
    spawned sp;
    if (!spawn(path, opts, sp)) {
        r.err = "runner: could not start " + path + ": " + strerror(errno);
        return r;
    }
    collect(sp, opts, monotonic_now() + opts.timeout_s, r, false, r.out, r.err);
    return r;
}

background::~background()
{
    // A background never stopped has its whole group killed and reaped here.
    if (pid > 0) {
        kill_group(pid);
        waitpid(pid, nullptr, 0);
        reap_group(pid);
    }
    close_fd(out_fd);
    close_fd(err_fd);
}

bool start_program(background &bg, const std::string &path, const run_options &opts)
{
    spawned sp;
    if (!spawn(path, opts, sp))
        return false;
    close_fd(sp.in_fd); // servers read no input
    bg.pid = sp.pid;
    bg.out_fd = sp.out_fd;
    bg.err_fd = sp.err_fd;
    fcntl(bg.out_fd, F_SETFL, O_NONBLOCK);
    fcntl(bg.err_fd, F_SETFL, O_NONBLOCK);
    return true;
}

bool wait_for_output(background &bg, const std::string &text, double timeout_s)
{
    double deadline = monotonic_now() + timeout_s;
    for (;;) {
        if (bg.out_fd >= 0)
            drain(bg.out_fd, bg.out);
        if (bg.err_fd >= 0)
            drain(bg.err_fd, bg.err);
        // The search covers all output collected since the start, not just what this call read.
        if (bg.out.find(text) != std::string::npos)
            return true;
        if (monotonic_now() > deadline)
            return false;
        pollfd fds[2];
        int nfds = 0;
        if (bg.out_fd >= 0)
            fds[nfds++] = {bg.out_fd, POLLIN, 0};
        if (bg.err_fd >= 0)
            fds[nfds++] = {bg.err_fd, POLLIN, 0};
        // With both pipes closed there is nothing to poll, so it sleeps 10 ms at a time until the
        // deadline.
        if (nfds == 0)
            usleep(10000);
        else
            poll(fds, nfds, 10);
    }
}

run_result stop_program(background &bg, int sig, double timeout_s)
{
    run_result r;
    if (bg.pid <= 0)
        return r;
    // Only the main process gets the signal; collect, with default options, then waits for the
    // rest of the group and kills it if the time runs out.
    kill(bg.pid, sig);
    spawned sp;
    sp.pid = bg.pid;
    sp.out_fd = bg.out_fd;
    sp.err_fd = bg.err_fd;
    // The descriptors move to sp, which collect closes, so the destructor will not close them
    // again.
    bg.out_fd = bg.err_fd = -1;
    collect(sp, run_options{}, monotonic_now() + timeout_s, r, false, bg.out, bg.err);
    bg.pid = -1;
    r.out = bg.out;
    r.err = bg.err;
    return r;
}

std::string describe(const run_result &r)
{
    std::ostringstream s;
    if (r.timed_out)
        s << "timed out; ";
    if (r.exited)
        s << "exit status " << r.status;
    else
        s << "signal " << r.signal;
    s << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err;
    return s.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a"; empty text gives no lines.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

} // namespace testsupport
