// A small program for clockspread to start: appends its second argument and the value of
// TARGET_SUFFIX to the file named by its first, so a test can count the runs and see that the
// arguments and the environment arrived.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const char *suffix = getenv("TARGET_SUFFIX");
    char line[256] = {};
    strncat(line, argv[2], 100);
    strncat(line, suffix ? suffix : "", 100);
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return 1;
    // One write per run, so runs never mix even if they overlapped.
    ssize_t n = write(fd, line, strlen(line));
    close(fd);
    return n == (ssize_t)strlen(line) ? 0 : 1;
}
