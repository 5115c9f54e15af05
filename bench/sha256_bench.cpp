// The SHA-256 engine against OpenSSL's EVP SHA-256 and against our MD5 engine, on the same
// buffers, one whole digest (init, append, finish) per iteration, at 16 KiB and 1 MiB. The engine
// runs on the path this processor takes by default and, for comparison, on the portable path
// forced. After the runs the median throughputs are printed side by side with their ratios.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "korval.h"
#include "sha256/sha256.h"

namespace {

using namespace korval;

// Built on the first call and shared by every benchmark here. The 1 MiB length is also the largest
// size run, so each case reads a prefix of the same bytes; a larger Arg would read past the end.
std::vector<uint8_t> &Input() {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(1 << 20);
        uint32_t s = 0x12345678;
        // The state wraps modulo 2^32 and its top byte is taken, as the low bits of such a
        // generator repeat after short cycles. The fixed seed gives the same bytes in every run:
        // the first state is 0x0B718951, so the first byte is 0x0B.
        for (auto &b : v)
            b = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 24);
        return v;
    }();
    return data;
}

// The loop shared by both engine cases. The context is set up inside it, so the timing covers
// initialization as well as hashing.
void Engine(benchmark::State &state, Sha256Path path) {
    const auto n = static_cast<size_t>(state.range(0));
    const uint8_t *data = Input().data();
    uint8_t digest[Sha256DigestSize];
    for (auto _ : state) {
        Sha256Context context;
        Sha256InitWithPath(&context, path);
        Sha256Append(&context, data, n);
        Sha256Finish(&context, digest);
        benchmark::DoNotOptimize(digest);
    }
    // The library derives bytes_per_second from this total, and RatioReporter reads that counter;
    // without it the table would show 0.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void Sha256Default(benchmark::State &state) {
    // The path is looked up once, before the timed loop starts.
    Engine(state, Sha256DefaultPath());
}

void Sha256Portable(benchmark::State &state) {
    Engine(state, Sha256Path::Portable);
}

void OpenSSLSha256(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    const uint8_t *data = Input().data();
    uint8_t digest[EVP_MAX_MD_SIZE];
    // Allocated once outside the loop, so the heap cost is not timed; EVP_DigestInit_ex starts a
    // new digest in it each time.
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    for (auto _ : state) {
        unsigned int length = 0;
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        EVP_DigestUpdate(context, data, n);
        EVP_DigestFinal_ex(context, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void OurMd5(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    const uint8_t *data = Input().data();
    uint8_t digest[16];
    for (auto _ : state) {
        md5_context context;
        md5_init(&context);
        md5_append(&context, data, n);
        md5_finish(&context, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * n);
}

// Must match the Arg values registered below, since Finalize looks rows up by them: 16 << 10
// becomes the key "16384".
const int64_t kSizes[] = {16 << 10, 1 << 20};

// Keeps the normal console output and gathers medians as runs are reported, so that Finalize has
// them all for the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.aggregate_name != "median")
                continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                rates_[run.run_name.args][run.run_name.function_name] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nSHA-256 engine, default path: %s (SHA extensions %s on this processor)\n",
               Sha256PathName(Sha256DefaultPath()),
               Sha256ExtensionsAvailable() ? "available" : "not available");
        printf("%-8s %12s %12s %12s %12s %12s %12s %12s\n", "size", "ours MB/s", "portable",
               "OpenSSL", "our MD5", "vs OpenSSL", "vs MD5", "portable/OS");
        for (const int64_t size : kSizes) {
            // A benchmark left out by a filter gets a 0 entry here, which is why the ratios below
            // test their divisor first.
            auto &row = rates_[std::to_string(size)];
            const double ours = row["Sha256Default"], portable = row["Sha256Portable"],
                         openssl = row["OpenSSLSha256"], md5 = row["OurMd5"];
            printf("%-8lld %12.1f %12.1f %12.1f %12.1f %11.3fx %11.3fx %11.3fx\n",
                   static_cast<long long>(size), ours / 1e6, portable / 1e6, openssl / 1e6,
                   md5 / 1e6, openssl > 0 ? ours / openssl : 0.0, md5 > 0 ? ours / md5 : 0.0,
                   openssl > 0 ? portable / openssl : 0.0);
        }
    }

  private:
    // Bytes per second by size argument, then by benchmark function name; renaming a function
    // means changing its key in Finalize.
    std::map<std::string, std::map<std::string, double>> rates_;
};

} // namespace

BENCHMARK(Sha256Default)->Arg(16 << 10)->Arg(1 << 20)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(Sha256Portable)->Arg(16 << 10)->Arg(1 << 20)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(OpenSSLSha256)->Arg(16 << 10)->Arg(1 << 20)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(OurMd5)->Arg(16 << 10)->Arg(1 << 20)->Repetitions(9)->ReportAggregatesOnly(true);

int main(int argc, char **argv) {
    // Repetitions of every side run in random order, so that a slow spell of the machine does not
    // fall on one side only. A flag on the command line still overrides this.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    // Placed before the user's own flags because the last setting of a flag wins.
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // Initialize has removed the flags it knows and lowered count, so anything left after the
    // program name is an error.
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
