// Our MD5 engine against OpenSSL's on the same buffers, one whole digest (init, append, finish)
// per iteration, at 64 B, 16 KiB and 1 MiB. After the runs the median throughputs of the
// repetitions are printed side by side with their ratio.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "korval.h"

namespace {

std::vector<uint8_t> &Input() {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(1 << 20);
        uint32_t s = 0x12345678;
        for (auto &b : v)
            b = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 24);
        return v;
    }();
    return data;
}

void Korval(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    const uint8_t *data = Input().data();
    uint8_t digest[16];
    for (auto _ : state) {
        md5_context ctx;
        md5_init(&ctx);
        md5_append(&ctx, data, n);
        md5_finish(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * n);
}

void OpenSSL(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    const uint8_t *data = Input().data();
    uint8_t digest[16];
    for (auto _ : state) {
        MD5_CTX ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, data, n);
        MD5_Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * n);
}

const int64_t kSizes[] = {64, 16 << 10, 1 << 20};

// Collects the median rows so that the ratio can be printed once at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.aggregate_name != "median")
                continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            const std::string name = run.run_name.function_name;
            const std::string size = run.run_name.args;
            rates_[size][name] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\n%-10s %14s %14s %8s\n", "size", "korval MB/s", "openssl MB/s", "ratio");
        for (const int64_t size : kSizes) {
            auto &row = rates_[std::to_string(size)];
            const double ours = row["Korval"], theirs = row["OpenSSL"];
            printf("%-10lld %14.1f %14.1f %8.3f\n", static_cast<long long>(size), ours / 1e6,
                   theirs / 1e6, theirs > 0 ? ours / theirs : 0.0);
        }
    }

  private:
    std::map<std::string, std::map<std::string, double>> rates_;
};

} // namespace

// Interleaved so that both sides see the same machine state.
BENCHMARK(Korval)->Arg(64)->Arg(16 << 10)->Arg(1 << 20)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(OpenSSL)->Arg(64)->Arg(16 << 10)->Arg(1 << 20)->Repetitions(9)->ReportAggregatesOnly(
    true);

int main(int argc, char **argv) {
    // Repetitions of the two sides run in random order, so that a slow spell of the machine does
    // not fall on one side only. A flag on the command line still overrides this.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
