// The main job's calibration step: calibrates the timing library once and prints the job's
// header line, then the settings line that hands the values to every run.
#include "job_calibration.h"

#include <cstdio>

int main()
{
    job_calibration c = calibrate_for_job();
    int failed = printf("%s\n%s\n", header_line(c).c_str(), settings_line(c).c_str()) < 0;
    failed |= fflush(stdout) != 0;
    if (failed)
        perror("calibrate: stdout");
    return failed;
}
