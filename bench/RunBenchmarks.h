#pragma once

#include <benchmark/benchmark.h>

namespace kestrovalen::bench {

// What BENCHMARK_MAIN() does, for a main that sets up its process first.
inline int runBenchmarks(int& argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace kestrovalen::bench
