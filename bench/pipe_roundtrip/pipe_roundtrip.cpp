// A one-byte pipe round trip between two processes, written apart from conduitrate so that it
// can serve as an independent reference where perf bench is not available.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

void BM_PipeRoundTrip(benchmark::State &state)
{
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    pid_t echo = fork();
    if (echo < 0) {
        state.SkipWithError("fork failed");
        return;
    }
    if (echo == 0) {
        close(there[1]);
        close(back[0]);
        char byte;
        while (read(there[0], &byte, 1) == 1 && write(back[1], &byte, 1) == 1) {
        }
        _exit(0);
    }
    close(there[0]);
    close(back[1]);
    char byte = 'x';
    for (auto _ : state) {
        if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1) {
            state.SkipWithError("the echo process went away");
            break;
        }
    }
    close(there[1]); // the echo process reads end of file and ends
    close(back[0]);
    waitpid(echo, nullptr, 0);
}

BENCHMARK(BM_PipeRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
