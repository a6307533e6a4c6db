// What the native test programs share, in the order a program calls it.
//
// Any program:
//   hold_standard_streams()                  first in main: descriptors 0 to 2 stay taken
//   fork_child()                             fork; a failure prints "fork failed"
//   start_thread(&thread, body, arg)         a thread, or the end of the run
//   now_us()                                 the time of day in microseconds
//   print_span(count, what, start, end)      "time spent on <count> <what>: <n> microsecond"
//   write_line(format, ...)                  one formatted line, in one write to standard output
//   write_whole(text, length)                the same for a line built by hand (signal handlers)
//   end_child(status)                        a forked child's end: standard output flushed, _exit
//
// Two sides, a server and a client, spread over processes and handing over through a start
// and a done pipe (postrate, queuebirth). The program owns one `two_sides` record:
//   run_of(argc, argv)                       the run that the command line asks for
//   open_pipes(sides)                        the two pipes, before any side is forked
//   run_pair / run_children / run_serial / run_in_process
//   in a side: client_waits_for_start(sides), then the side's work, then
//              server_handshake(sides) or client_reports_done(sides), then
//              finish_side(sides, count, what, start, end)
//   fail_side(sides, call)                   a failed call: report, remove, end
//
// Signal pairs, a first and a second process bouncing a signal (signalrally, spawnstorm):
//   start_pair(firstpid, secondpid, run_first, run_second)
//   read_partner(program, fd, partner)       in the first process: the second's id
//   wait_for_count(program, count, threshold, partner)
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

// Keeps descriptors 0, 1 and 2 taken before a program opens anything of its own, so that a
// standard stream closed at start is not handed to the program's first pipe, socket or file.
void hold_standard_streams();

// fork(); in the parent a failed fork prints "fork failed" on standard output.
pid_t fork_child();

// Starts a thread; one that cannot be made is reported and ends the process.
void start_thread(pthread_t *thread, void *(*body)(void *), void *arg);

uint64_t now_us();

// "time spent on <count> <what>: <end - start> microsecond", through the C library's stream.
void print_span(int count, const char *what, uint64_t start, uint64_t end);

// One formatted line of at most 127 bytes handed to standard output in a single write, for
// processes and raw clones that print at the same time.
__attribute__((format(printf, 1, 2))) void write_line(const char *format, ...);

// Writes all of `text` to standard output, taking up interrupted and short writes; false when
// a write fails (errno tells why). Safe in a signal handler.
bool write_whole(const char *text, size_t length);

[[noreturn]] void end_child(int status);

enum class run_kind { nothing, plain, reverse, children, serial, in_process };

// How the sides of this process run: at once in two processes that hand over through the
// pipes, one after the other in two children, or both in this process.
enum class side_mode { parallel, serial, in_process };

// One two-sided program's run. The program fills in its sides and how it fails; the rest is
// the run's state.
struct two_sides {
    int (*server)();
    int (*client)();
    int failure_status;
    void (*remove_on_failure)(); // what a failing process removes first; may be null
    side_mode mode = side_mode::parallel;
    int pipes[4] = {-1, -1, -1, -1}; // start pipe from server to client, done pipe back
    bool in_child = false; // children leave with _exit: nothing of the parent's runs twice
};

// A word counts only as the one and only argument; no argument is the plain run.
run_kind run_of(int argc, char **argv);

// False, reported, when a pipe cannot be made.
bool open_pipes(two_sides &sides);

// One side in a child and the other here; both end inside their sides.
[[noreturn]] void run_pair(two_sides &sides, int (*child_side)(), int (*own_side)());
// Both sides in children at once; false when a fork failed.
bool run_children(two_sides &sides);
// Each side in a child of its own, the client's after the server's has ended; false when a
// fork failed.
bool run_serial(two_sides &sides);
// Both sides in this process, the server's first; neither ends the process.
void run_in_process(two_sides &sides);

// The hand-over of a run of two processes at once; in the other runs they do nothing.
void client_waits_for_start(two_sides &sides);
void server_handshake(two_sides &sides);
void client_reports_done(two_sides &sides);

// Prints the side's span; the side's process ends here unless both sides run in this one.
void finish_side(two_sides &sides, int count, const char *what, uint64_t start, uint64_t end);

// A failed call: perror(call), then the program's removal, then the end of the process with
// the program's failure status.
[[noreturn]] void fail_side(two_sides &sides, const char *call);

// Starts one pair: the first process, then the second, which sends its id to the first over a
// fresh pipe. Each runs its role and never comes back. False after a failed fork.
bool start_pair(int &firstpid, int &secondpid, void (*run_first)(const int *),
                void (*run_second)(const int *));

// Reads the partner's id from the pair's pipe; false, reported with `program`'s name, unless a
// whole, positive id came.
bool read_partner(const char *program, int fd, int &partner);

// Waits until the handler's `count` reaches `threshold`; false, reported, when the partner has
// ended before.
bool wait_for_count(const char *program, const volatile sig_atomic_t &count, int threshold,
                    int partner);
