// Throughput of AesGcmCipher::encrypt and ::decrypt, set against `openssl speed -evp aes-256-gcm` at the
// same message sizes, measured in the same run. The cipher makes a new OpenSSL context and loads its key on
// every call and allocates each output; openssl speed streams one buffer through one context, so the ratio
// shows what that per-message cost takes away.
#include "crypto/AesGcmCipher.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using kivanto::AesGcmCipher;

namespace {

constexpr int64_t Sizes[] = {1024, 64 * 1024, 1024 * 1024}; // bytes of plaintext
constexpr std::size_t RingBytes = 1024 * 1024;              // pre-sealed messages kept for the decrypt runs

std::unique_ptr<AesGcmCipher> makeCipher(AesGcmCipher::Role role)
{
    return std::make_unique<AesGcmCipher>(std::vector<uint8_t>(32, 0x42), std::vector<uint8_t>(12, 0x24),
                                          "bench-session", role, std::vector<uint8_t>(32, 0x17));
}

void encrypt(benchmark::State& state)
{
    const auto cipher = makeCipher(AesGcmCipher::Role::Master);
    const std::vector<uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0xab);
    for (auto _ : state)
        benchmark::DoNotOptimize(cipher->encrypt(plaintext));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A receiver takes each counter once, so decrypt works through a ring of sealed messages and starts a
// fresh receiver (outside the timing) whenever the ring comes round.
void decrypt(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::size_t ringSize = std::max<std::size_t>(2, RingBytes / size);
    const auto sender = makeCipher(AesGcmCipher::Role::Master);
    const std::vector<uint8_t> plaintext(size, 0xab);
    std::vector<std::vector<uint8_t>> ring;
    for (std::size_t i = 0; i < ringSize; ++i)
        ring.push_back(sender->encrypt(plaintext));

    auto receiver = makeCipher(AesGcmCipher::Role::Target);
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == ringSize) {
            state.PauseTiming();
            receiver = makeCipher(AesGcmCipher::Role::Target);
            next = 0;
            state.ResumeTiming();
        }
        auto opened = receiver->decrypt(ring[next++]);
        if (opened.size() != size) {
            state.SkipWithError("decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Medians of several repetitions: a shared build machine is noisy.
constexpr int Repetitions = 5;
BENCHMARK(encrypt)->Arg(Sizes[0])->Arg(Sizes[1])->Arg(Sizes[2])->Repetitions(Repetitions)->ReportAggregatesOnly(true);
BENCHMARK(decrypt)->Arg(Sizes[0])->Arg(Sizes[1])->Arg(Sizes[2])->Repetitions(Repetitions)->ReportAggregatesOnly(true);

// Bytes per second of one `openssl speed -evp aes-256-gcm` run for one buffer size, or 0 when it cannot run.
double opensslSpeedOnce(int64_t size)
{
    const std::string command =
        "openssl speed -evp aes-256-gcm -seconds 1 -mr -bytes " + std::to_string(size) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return 0;
    double rate = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        // Machine-readable result line: "+F:<n>:AES-256-GCM:<bytes per second>".
        const std::string text(line);
        if (text.rfind("+F:", 0) == 0) {
            const auto colon = text.rfind(':');
            rate = std::stod(text.substr(colon + 1));
        }
    }
    pclose(pipe);
    return rate;
}

double opensslSpeed(int64_t size)
{
    std::vector<double> rates;
    for (int i = 0; i < Repetitions; ++i)
        rates.push_back(opensslSpeedOnce(size));
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred
                && rate != run.counters.end())
                rates[run.benchmark_name()] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    spdlog::set_level(spdlog::level::warn);

    std::map<int64_t, double> reference;
    for (const int64_t size : Sizes)
        reference[size] = opensslSpeed(size);

    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nRatio to `openssl speed -evp aes-256-gcm` at the same size (same run, medians of %d):\n",
                Repetitions);
    std::printf("%10s %14s %14s %8s %14s %8s\n", "bytes", "openssl MB/s", "encrypt MB/s", "ratio", "decrypt MB/s",
                "ratio");
    for (const int64_t size : Sizes) {
        const double openssl = reference[size];
        const std::string suffix = "/" + std::to_string(size) + "/repeats:" + std::to_string(Repetitions) + "_median";
        const double enc = reporter.rates["encrypt" + suffix];
        const double dec = reporter.rates["decrypt" + suffix];
        const auto ratio = [&](double value) { return openssl > 0 ? value / openssl : 0.0; };
        std::printf("%10lld %14.1f %14.1f %8.3f %14.1f %8.3f\n", static_cast<long long>(size), openssl / 1e6, enc / 1e6,
                    ratio(enc), dec / 1e6, ratio(dec));
    }
    if (reference.begin()->second <= 0)
        std::printf("(openssl speed did not run: ratios are 0)\n");
    return 0;
}
