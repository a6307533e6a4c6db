// "./fork", the program relauncher replaces itself with: it shows that it ran, under which
// name and which process id, so a test can see that the exec kept the process.
#include <stdio.h>
#include <unistd.h>

int main(int, char **argv)
{
    printf("%s: running as process %d\n", argv[0], getpid());
    return 0;
}
