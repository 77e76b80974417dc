// Checksum throughput on 64 MiB: the bytewise table (slow baseline), our
// paths, and zlib's crc32. The ratios at the end compare our chosen path
// with zlib and with the baseline, all measured in this run.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/crc32.h"

namespace {

constexpr std::size_t kSize = 64u << 20;

// The static local is filled on the first call and shared by every later one. main calls this
// before any benchmark runs, so the fill is never timed.
const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(kSize);
    // A fixed seed gives the same bytes in every run. It must not be zero: the shifts and xors
    // below would then leave x at zero for good.
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (auto& b : d) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    return d;
  }();
  return data;
}

// Ours is zlib's register without its inversions.
std::uint32_t zlib_register(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  // zlib inverts the register on entry and again on exit, and each ~ here cancels one of these.
  // For crc 0, crc32_z gets 0xFFFFFFFF and so starts from register 0.
  return ~static_cast<std::uint32_t>(crc32_z(~crc, p, n));
}

// The checksum is a template argument, so each instance is a plain function that RegisterBenchmark
// can take.
template <std::uint32_t (*Crc)(std::uint32_t, const std::uint8_t*, std::size_t)>
void run(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    std::uint32_t crc = Crc(0, data.data(), data.size());
    // Without this the unused result would let the compiler drop the call being timed.
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

std::uint32_t bytewise(std::uint32_t c, const std::uint8_t* p, std::size_t n) { return velmora::crc32_bytewise(c, p, n); }
std::uint32_t slicing(std::uint32_t c, const std::uint8_t* p, std::size_t n) { return velmora::crc32_slicing(c, p, n); }
std::uint32_t clmul(std::uint32_t c, const std::uint8_t* p, std::size_t n) { return velmora::crc32_clmul(c, p, n); }
std::uint32_t ours(std::uint32_t c, const std::uint8_t* p, std::size_t n) { return velmora::crc32_update(c, p, n); }

// Keeps the console output and remembers each benchmark's time per
// iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregates and failed runs are skipped. The accumulated time is in seconds over all
    // iterations, whatever unit is displayed; with repetitions the last one overwrites the
    // earlier.
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) seconds_[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // One iteration covers the whole buffer: 0.016 s gives 64 / 0.016 = 4000 MiB/s. at() throws on
    // an unknown name, so callers pass only names present in seconds_.
    const auto mibs = [&](const std::string& name) { return static_cast<double>(kSize) / (1 << 20) / seconds_.at(name); };
    std::printf("\nchecksum of 64 MiB, our path: %s\n", velmora::crc32_method());
    for (const auto& [name, s] : seconds_) std::printf("  %-10s %9.0f MiB/s\n", name.c_str(), mibs(name));
    const auto ratio = [&](const char* a, const char* b) {
      // A benchmark that was filtered out or not registered has no entry, and its ratio is left
      // out. Above 1.00x means a is faster.
      if (seconds_.count(a) && seconds_.count(b)) std::printf("   %s/%s = %.2fx", a, b, mibs(a) / mibs(b));
    };
    std::printf("throughput ratios:");
    ratio("ours", "zlib");
    ratio("ours", "bytewise");
    ratio("slicing", "zlib");
    std::printf("\n");
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto& data = buffer();
  const std::uint32_t want = velmora::crc32_bytewise(0, data.data(), data.size());
  // A mismatch with the bytewise result ends the program before anything is timed.
  if (velmora::crc32_update(0, data.data(), data.size()) != want || zlib_register(0, data.data(), data.size()) != want) {
    std::fprintf(stderr, "checksums disagree\n");
    return 1;
  }

  benchmark::RegisterBenchmark("bytewise", run<bytewise>)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("slicing", run<slicing>)->Unit(benchmark::kMillisecond);
  if (velmora::crc32_clmul_supported()) benchmark::RegisterBenchmark("clmul", run<clmul>)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("zlib", run<zlib_register>)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ours", run<ours>)->Unit(benchmark::kMillisecond);

  // Initialize removes the flags it knows from argv, so whatever remains is reported as
  // unrecognized.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
