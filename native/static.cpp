// The suite's statically linked program: one greeting line with its own name.
#include <stdio.h>

int main(int, char **argv)
{
    printf("Hello world (%s)!\n", argv[0]);
    return 0;
}
