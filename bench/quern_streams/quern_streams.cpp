// libquern's stream reads and writes of 20 bytes (the handle-passing programs' record) against
// the host's own calls on the same descriptors, side by side: on a pipe connection, write()
// then read(); on a file, where a stream names the offset of each transfer, pwrite() and pread()
// at that offset.
//   quern_streams [directory for the scratch file]
#include "pal.h"
#include "quern.h"
#include "rounds.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

constexpr PAL_NUM record = 20;

char out[record] = "Hello World1";
char in[record];

void report(const char *what, const bench::side_by_side &t, const char *theirs)
{
    printf("%-24s ours %8.1f ns   %-16s %8.1f ns   ratio %.3f\n", what, t.ours_ns, theirs,
           t.theirs_ns, t.ratio());
}

PAL_HANDLE open_stream(const std::string &uri, PAL_FLG share)
{
    return TnStreamOpen(uri.c_str(), PAL_ACCESS_RDWR, share, PAL_CREATE_TRY, 0);
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    PAL_HANDLE server = open_stream("pipe.srv:quern-streams", 0);
    PAL_HANDLE near = open_stream("pipe:quern-streams", 0);
    PAL_HANDLE far = server ? TnStreamWaitForClient(server) : nullptr;
    std::string path = dir + "/quern_streams." + std::to_string(getpid());
    PAL_HANDLE file = open_stream("file:" + path, 0600);
    unlink(path.c_str()); // nothing left behind, whatever happens
    if (!near || !far || !file) {
        fprintf(stderr, "quern_streams: cannot open the streams\n");
        return 1;
    }
    int near_fd = quern_of(near)->fd, far_fd = quern_of(far)->fd, file_fd = quern_of(file)->fd;

    printf("medians of %d rounds of %.1f s each, the two sides in turn; ratio: ours / theirs\n",
           bench::rounds, bench::round_seconds);
    report("pipe write+read 20 B",
           bench::compare(
               [&] {
                   return TnStreamWrite(near, 0, record, out, nullptr) == record &&
                          TnStreamRead(far, 0, record, in, nullptr, 0) == record;
               },
               [&] {
                   return write(near_fd, out, record) == ssize_t(record) &&
                          read(far_fd, in, record) == ssize_t(record);
               }),
           "write()+read()");
    report("file write 20 B",
           bench::compare([&] { return TnStreamWrite(file, 0, record, out, nullptr) == record; },
                          [&] { return pwrite(file_fd, out, record, 0) == ssize_t(record); }),
           "pwrite()");
    report("file read 20 B",
           bench::compare([&] { return TnStreamRead(file, 0, record, in, nullptr, 0) == record; },
                          [&] { return pread(file_fd, in, record, 0) == ssize_t(record); }),
           "pread()");

    for (PAL_HANDLE h : {near, far, server, file})
        TnObjectClose(h);
    return 0;
}
