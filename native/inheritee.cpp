// Target of another test's exec: reports the descriptor it inherited and writes two lines
// through it, one showing the environment variable IN_EXECVE.
//   inheritee [descriptor]
#include <stdio.h>
#include <stdlib.h>

namespace
{

constexpr const char *env_name = "IN_EXECVE";

} // namespace

int main(int argc, char **argv)
{
    FILE *out = stdout;
    if (argc > 1) {
        int fd = atoi(argv[1]);
        printf("inherited file descriptor %d\n", fd);
        out = fdopen(fd, "a");
        if (!out) {
            perror("fdopen");
            exit(1);
        }
    }
    fprintf(out, "Hello World (%s)!\n", argv[0]);
    const char *value = getenv(env_name);
    fprintf(out, "envp['IN_EXECVE'] = %s\n", value ? value : "(null)");
    return 0; // the normal end flushes the stream
}
