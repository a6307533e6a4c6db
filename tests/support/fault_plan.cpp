/*
 * Reads plan text into a fixed array of steps without allocating, and decides at each counted call
 * which step strikes it. read_plan takes an optional "<pid>:" mark, then up to most_steps
 * semicolon-separated steps of four words each (call, count, place, action), leaving *bad at the
 * word it could not read. strike counts each call against every step whose call word and place
 * match and returns the first that reached its count. error_of then picks the errno a failed call
 * reports.
 */
#include "fault_plan.h"

#include <cstdlib>
#include <cstring>

namespace faults
{

namespace
{

// Words that stand for several calls.
struct call_class {
    const char *name;
    const char *members[4];
};

constexpr call_class classes[] = {
    {"writes", {"write", "pwrite", "ftruncate"}}, // the calls that change a file
    {"alloc", {"malloc", "realloc"}},
};

// The errno of a failed call that its step does not name: what the real call gives in the
// case the tests stand for. Platform-layer calls report failure by their result alone.
struct own_error {
    const char *call;
    int error;
};

constexpr own_error own_errors[] = {
    {"fork", EAGAIN},
    {"pipe", EMFILE},
    {"malloc", ENOMEM},
    {"realloc", ENOMEM},
};

bool in_class(const char *word, const char *call)
{
    for (const call_class &c : classes)
        if (strcmp(word, c.name) == 0)
            for (const char *m : c.members)
                if (m && strcmp(m, call) == 0)
                    return true;
    return false;
}

bool names(const char *word, const char *call)
{
    // "any" covers every call but the alloc class, so "any 4 any fail" counts pread and never
    // counts malloc.
    if (strcmp(word, "any") == 0)
        return !in_class("alloc", call);
    return strcmp(word, call) == 0 || in_class(word, call);
}

bool here(const plan &p, const step &s)
{
    switch (s.where) {
    case place::any:
        return true;
    case place::parent:
        // parent and child are judged against the started pid: the one from the text's mark, or
        // this process when there is no mark.
        return getpid() == p.started;
    case place::child:
        return getpid() != p.started;
    case place::child_of_fork:
        // born_at is 0 where none of our forks made the process, and read_place requires fork to
        // be at least 1, so child=N never matches there.
        return p.born_at == s.fork;
    }
    return false;
}

bool word_end(char c)
{
    return c == '\0' || c == ' ' || c == ';';
}

void skip_blanks(const char *&c)
{
    while (*c == ' ')
        ++c;
}

// True when the word at `c` is `word`, then past it.
bool take_word(const char *&c, const char *word)
{
    size_t n = strlen(word);
    // The word must end at a blank, semicolon or the end, so "any" does not match "anywhere" and
    // "kill" does not match "kill-after".
    if (strncmp(c, word, n) != 0 || !word_end(c[n]))
        return false;
    c += n;
    return true;
}

// True when `c` starts with `prefix`, then past it.
bool take_prefix(const char *&c, const char *prefix)
{
    size_t n = strlen(prefix);
    if (strncmp(c, prefix, n) != 0)
        return false;
    c += n;
    return true;
}

// A decimal number of at least `least`, then past it.
bool take_number(const char *&c, long least, long &out)
{
    // Demanding a digit here, or a minus followed by a digit, keeps strtol from skipping blanks or
    // reading no number at all.
    if (!(*c >= '0' && *c <= '9') && !(*c == '-' && c[1] >= '0' && c[1] <= '9'))
        return false;
    char *end;
    out = strtol(c, &end, 10);
    c = end;
    return out >= least;
}

bool read_call(const char *&c, step &s)
{
    size_t n = 0;
    while (!word_end(c[n]))
        ++n;
    // At least one character, with room left for the terminating NUL, so a call name holds at most
    // 31 characters.
    if (n == 0 || n >= sizeof s.call)
        return false;
    memcpy(s.call, c, n);
    s.call[n] = '\0';
    c += n;
    return true;
}

bool read_count(const char *&c, step &s)
{
    if (!take_number(c, 1, s.at))
        return false;
    // A '+' straight after the count makes the step strike that call and every later one; c
    // advances by 0 or 1.
    s.onward = *c == '+';
    c += s.onward;
    return word_end(*c);
}

bool read_place(const char *&c, step &s)
{
    if (take_word(c, "any"))
        s.where = place::any;
    else if (take_word(c, "parent"))
        s.where = place::parent;
    else if (take_word(c, "child"))
        s.where = place::child;
    else if (take_prefix(c, "child="))
        s.where = place::child_of_fork;
    else
        return false;
    return s.where != place::child_of_fork || (take_number(c, 1, s.fork) && word_end(*c));
}

bool read_action(const char *&c, step &s)
{
    // n starts at -1 so that a bare "fail" leaves error at -1, which error_of takes as the call's
    // own errno.
    long n = -1, queue = 0;
    s.error = -1;
    if (take_word(c, "fail") || (take_prefix(c, "fail=") && take_number(c, 0, n))) {
        s.action = act::fail;
        s.error = int(n);
    } else if (take_word(c, "kill")) {
        s.action = act::kill;
    } else if (take_word(c, "kill-after")) {
        s.action = act::kill_after;
    } else if (take_word(c, "clock")) {
        s.action = act::clock;
    } else if (take_prefix(c, "short=") && take_number(c, 1, s.most)) {
        s.action = act::shorten;
    } else if (take_prefix(c, "take=") && take_number(c, 0, queue) && *c++ == ':' &&
               take_number(c, -__LONG_MAX__, s.type)) {
        s.action = act::take;
        s.queue = int(queue);
    } else {
        return false;
    }
    return word_end(*c);
}

// One step's four words, in order; on failure `c` stays at the word that could not be read.
bool read_step(const char *&c, step &s, unsigned allowed)
{
    using reader = bool (*)(const char *&, step &);
    const reader readers[] = {read_call, read_count, read_place, read_action};
    for (reader read : readers) {
        skip_blanks(c);
        const char *word = c;
        // An action outside the caller's mask is refused like a malformed one, and c goes back to
        // the start of that word.
        if (!read(c, s) || (read == read_action && !(acts(s.action) & allowed))) {
            c = word;
            return false;
        }
    }
    return true;
}

// The mark that the started process puts in front of the plan: "<pid>:".
void read_mark(const char *&c, plan &p)
{
    const char *from = c;
    long pid;
    if (take_number(c, 1, pid) && *c == ':') {
        p.started = pid_t(pid);
        p.marked = true;
        ++c;
    } else {
        c = from;
        p.started = getpid();
    }
}

} // namespace

bool read_plan(const char *text, unsigned allowed, plan &p, const char **bad)
{
    p = plan{};
    const char *c = text;
    skip_blanks(c);
    read_mark(c, p);
    for (;;) {
        skip_blanks(c);
        if (!*c)
            return true;
        if (p.count == most_steps)
            break;
        step &s = p.steps[p.count];
        if (!read_step(c, s, allowed))
            break;
        ++p.count;
        skip_blanks(c);
        // One ';' between steps, or a trailing one, is accepted; anything else after a step stops
        // reading there.
        if (*c == ';')
            ++c;
        else if (*c)
            break;
    }
    *bad = c;
    return false;
}

step *strike(plan &p, const char *call)
{
    step *struck = nullptr;
    for (int i = 0; i < p.count; ++i) {
        step &s = p.steps[i];
        // Every matching step counts the call, even after another step has struck, so each step
        // keeps its own count.
        if (!names(s.call, call) || !here(p, s))
            continue;
        ++s.count;
        // The first step in plan order to reach its count wins: under "msgsnd 2 any fail; msgsnd
        // 1+ any kill", call 1 gets the kill step and call 2 the fail step.
        if (!struck && (s.count == s.at || (s.onward && s.count > s.at)))
            struck = &s;
    }
    return struck;
}

int error_of(const step &s, const char *call)
{
    if (s.error >= 0)
        return s.error;
    for (const own_error &e : own_errors)
        if (strcmp(e.call, call) == 0)
            return e.error;
    // Calls whose names start with Tn get 0, which leaves errno alone; any other unlisted call
    // gets EIO.
    return strncmp(call, "Tn", 2) == 0 ? 0 : EIO;
}

} // namespace faults
