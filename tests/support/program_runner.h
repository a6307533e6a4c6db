// Runs built programs for tests: arguments, environment, working directory, standard input and
// a time limit, with the exit status or signal and both output streams collected.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport
{

// Full path of a deliverable program in the build tree (build/bin/<name>).
std::string program_path(const std::string &name);
// Full path of a file under build/<subdir>, for libraries and relocatable objects.
std::string build_path(const std::string &relative);

struct run_options {
    std::vector<std::string> args;      // argv[1...]; argv[0] is the program path unless argv0 set
    std::string argv0;                  // replaces argv[0] when not empty
    std::vector<std::string> env;       // "NAME=value" added to (or replacing in) the environment
    std::vector<std::string> unset_env; // names removed from the environment
    std::string cwd;                    // working directory; empty keeps the test's
    std::string input;                  // written to standard input, which is then closed
    double timeout_s = 60;              // the whole run, descendants included
    bool wait_descendants = true;       // also wait until every process the program started ended
};

struct run_result {
    bool exited = false;    // ended by exit; status holds the exit status
    int status = -1;        // exit status (0..255) when exited
    int signal = 0;         // terminating signal when not exited
    bool timed_out = false; // the time limit ran out and the process group was killed
    std::string out;
    std::string err;
};

run_result run_program(const std::string &path, const run_options &opts = {});

// A program left running in the background (servers). Its process group is killed when stop
// is not called; stop sends a signal, waits within the time limit and collects the output.
struct background {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out;
    std::string err;
    background() = default;
    background(const background &) = delete;
    background &operator=(const background &) = delete;
    ~background();
};

bool start_program(background &bg, const std::string &path, const run_options &opts = {});
// Reads what has arrived on standard output until it contains `text` or the time runs out.
bool wait_for_output(background &bg, const std::string &text, double timeout_s = 10);
run_result stop_program(background &bg, int sig, double timeout_s = 10);

// Describes a result for assertion messages.
std::string describe(const run_result &r);

// Splits text into lines without their newlines; a final line without a newline is kept.
std::vector<std::string> lines_of(const std::string &text);

} // namespace testsupport
