// The queue operations that queuelag's four single-process modes time, measured with Google
// Benchmark instead: the same functions, the same fresh key per call and the same counter rule
// for the sending queue. As in queuelag, 60 repetitions of at least 50 milliseconds each; an
// open and a receive are what remains of their bodies after the body without them.
#include "queuelag.h"

#include <benchmark/benchmark.h>
#include <sys/ipc.h>

namespace
{

// Both run on across repetitions, as queuelag's one counter does.
int key = 0;
int counter = 0;

void keyed(benchmark::State &state, void (*body)(int))
{
    for (auto _ : state)
        body(++key);
}

void counted(benchmark::State &state, void (*body)(int *, int))
{
    int id = create_q(IPC_PRIVATE);
    if (id < 0) {
        state.SkipWithError("msgget");
        return;
    }
    for (auto _ : state)
        body(&id, ++counter);
    close_q(id);
}

void register_all()
{
    auto shape = [](benchmark::internal::Benchmark *b) {
        b->MinTime(0.05)->Repetitions(60)->ReportAggregatesOnly(true)->Unit(
            benchmark::kMicrosecond);
    };
    shape(benchmark::RegisterBenchmark("create_close_q", keyed, create_close_q));
    shape(benchmark::RegisterBenchmark("create_open_close_q", keyed, create_open_close_q));
    shape(benchmark::RegisterBenchmark("send_q", counted, send_q));
    shape(benchmark::RegisterBenchmark("send_receive_q", counted, send_receive_q));
}

} // namespace

int main(int argc, char **argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
