// Host benchmark of the window scan: nanoseconds per window of
// IsDevStudioOpen over stand-in desktops of 10, 1,000 and 100,000 windows,
// beside a floor that only reads each title into a stack buffer and searches
// it, and the ratio of the two. Prints figures; judges nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "desktop.h"
#include "devstudio_scan.h"
#include "scan_floor.h"

namespace {

void LayOut(int windows)
{
    desktop::Reset();
    for (int i = 0; i < windows; ++i) {
        char title[128];
        scan_floor::Title(i, title, sizeof title);
        desktop::Open({title});
    }
}

// Both loops forget the desktop's record of each scan (a clear of two
// vectors), so that neither grows without end over millions of scans.
void Gate(benchmark::State &state)
{
    LayOut(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        desktop::ForgetRecords();
        benchmark::DoNotOptimize(IsDevStudioOpen());
    }
}

void Floor(benchmark::State &state)
{
    LayOut(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        desktop::ForgetRecords();
        benchmark::DoNotOptimize(scan_floor::FloorScan());
    }
}

BENCHMARK(Gate)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kNanosecond);
BENCHMARK(Floor)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kNanosecond);

// Keeps the median (or the only) time per scan of each benchmark and size,
// for the table printed at the end.
class Collector : public benchmark::ConsoleReporter {
public:
    Collector() : ConsoleReporter(OO_None) {} // plain text: the output is kept in files
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            std::string name = run.run_name.function_name;
            long windows = std::stol(run.run_name.args);
            if (median || (run.run_type == Run::RT_Iteration && run.repetitions <= 1))
                perScan[name][windows] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::map<long, double>> perScan; // ns, by name and size
};

} // namespace

int main(int argc, char **argv)
{
    // Defaults that a flag on the command line overrides (the last one wins).
    // Repetitions of the gate and the floor are interleaved at random, so
    // that a slow spell of the machine does not fall on one of them alone.
    std::vector<char *> args{argv[0], const_cast<char *>("--benchmark_repetitions=9"),
                             const_cast<char *>("--benchmark_enable_random_interleaving=true"),
                             const_cast<char *>("--benchmark_report_aggregates_only=true")};
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::printf("\n| windows | IsDevStudioOpen ns/window | floor ns/window | ratio |\n"
                "|---:|---:|---:|---:|\n");
    for (const auto &[windows, gate] : collector.perScan["Gate"]) {
        auto floor = collector.perScan["Floor"].find(windows);
        if (floor == collector.perScan["Floor"].end())
            continue;
        double n = static_cast<double>(windows);
        std::printf("| %ld | %.1f | %.1f | %.2f |\n", windows, gate / n, floor->second / n,
                    gate / floor->second);
    }
    return 0;
}
