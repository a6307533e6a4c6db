// Small helpers for the libquern tests: the port behind a handle, capturing the standard
// output that a child inherits, bounded waits for children and stream data.
#pragma once

#include "pal.h"
#include "quern.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quern_test
{

inline int fd_of(PAL_HANDLE h)
{
    return quern_of(h)->fd;
}

inline unsigned port_of(PAL_HANDLE h)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (getsockname(fd_of(h), reinterpret_cast<sockaddr *>(&sin), &len) != 0)
        return 0;
    return ntohs(sin.sin_port);
}

inline std::string endpoint(const char *scheme, PAL_HANDLE server)
{
    return std::string(scheme) + "127.0.0.1:" + std::to_string(port_of(server));
}

// Points our standard output at a file for as long as it lives; children started meanwhile
// keep writing there.
struct stdout_to_file {
    int saved = -1;
    explicit stdout_to_file(const std::string &path)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        fflush(stdout);
        saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~stdout_to_file()
    {
        if (saved < 0)
            return;
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
};

inline double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The child's exit status, or -1 after killing it when it outlives the time limit.
inline int wait_child(pid_t pid, double timeout_s = 30)
{
    double end = now_s() + timeout_s;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0)
            return -1;
        if (now_s() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
}

// Reads from a stream until `want` bytes came, the stream ended, or the time ran out.
inline std::string read_bytes(PAL_HANDLE h, size_t want, double timeout_s = 10)
{
    std::string got;
    double end = now_s() + timeout_s;
    while (got.size() < want && now_s() < end) {
        PAL_HANDLE ready = TnObjectsWaitAny(1, &h, 100000);
        if (ready != h)
            continue;
        char buf[256];
        PAL_NUM n = TnStreamRead(h, 0, sizeof buf, buf, nullptr, 0);
        if (n == 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

inline PAL_NUM write_text(PAL_HANDLE h, const std::string &text, const char *to = nullptr)
{
    return TnStreamWrite(h, 0, text.size(), text.data(), to);
}

// Closes a handle at the end of a scope, also when an assertion leaves early.
struct handle_closer {
    void operator()(PAL_HANDLE h) const
    {
        TnObjectClose(h);
    }
};
using owned = std::unique_ptr<pal_handle, handle_closer>;

} // namespace quern_test
