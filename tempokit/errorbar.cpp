// Half-width of the two-sided 95% confidence interval of a mean, from Student's t.
#include "timing_internal.h"

#include <cmath>

namespace
{

// Each row's factor is the t value for the row's lowest count taken as degrees of freedom;
// from 120 on the normal value.
struct t_row {
    int from;
    double factor;
};

constexpr t_row t_table[] = {
    {120, 1.96}, {90, 1.987}, {60, 2.0},  {40, 2.021}, {30, 2.042}, {25, 2.06}, {20, 2.086},
    {15, 2.131}, {10, 2.228}, {5, 2.571}, {4, 2.776},  {3, 3.182},  {2, 4.303}, {1, 12.706},
};

} // namespace

extern "C" double ci_width(double stddev, int n)
{
    TEMPOKIT_REQUIRE(n > 0, "errorbar", 13);
    double c = 0;
    for (const t_row &row : t_table) {
        if (n >= row.from) {
            c = row.factor;
            break;
        }
    }
    return c * stddev / sqrt((double)n);
}
