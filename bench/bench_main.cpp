// bench_main.cpp - runs the benchmarks with the engine's terminal output on
// standard error, so that standard output carries the report alone (valid
// JSON with --benchmark_format=json).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include "core/sys_shared.h"

int main(int argc, char **argv)
{
    terminal_fd = STDERR_FILENO;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
