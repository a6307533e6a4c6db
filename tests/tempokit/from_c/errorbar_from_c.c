/*
 * A C benchmark linking errorbar.o alone for ci_width. Ends with 0 when the half-width is right;
 * with the argument "zero" it asks for the half-width of no samples and aborts.
 */
#include "lib_timing.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "zero") == 0)
        return ci_width(1.0, 0) > 0;
    double half = ci_width(2.0, 4);
    if (fabs(half - 2.776) > 1e-12) {
        fprintf(stderr, "errorbar_from_c: ci_width(2.0, 4) gave %f\n", half);
        return 1;
    }
    return 0;
}
