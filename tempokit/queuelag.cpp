// queuelag: times System V message-queue operations in one of eight modes.
#include "queuelag.h"

int main(int ac, char **av)
{
    return queuelag_main(ac, av);
}
