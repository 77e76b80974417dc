// The diff engine against xdelta3 and bsdiff on the same pairs, in one run.
//
//   ../shared/bench/corpus.sh /tmp/corpus > /tmp/corpus.list
//   build/bin/composer_bench --corpus /tmp/corpus.list [--scratch DIR] [--no-bsdiff]
//
// For each pair (the corpus's real pairs, then synthetic pairs of the classic
// shapes): the size of our one-file patch stream beside `xdelta3 -e -9 -S
// none` (raw VCDIFF) and `bsdiff` (bzip2-compressed), encode time and peak
// memory of each, and the time our patch program takes to apply beside
// `xdelta3 -d`. Every tool runs as a child process, timed by the wall clock
// and measured by its peak resident set. Beside them, the format's floor: an
// estimate of the smallest stream this format allows for the pair
// (format_floor.h), as our stream with its data commands swapped for the
// estimate's. Goals: stream <= the floor, encode time <= 2 x xdelta3, peak
// memory <= 10 x the old file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/crc32.h"
#include "composer/composer.h"
#include "composer/delta_shapes.h"
#include "format_floor.h"
#include "stream/stream_decoder.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

struct Measure {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
};

struct Pair {
  std::string name;
  fs::path old_file;
  fs::path new_file;
  bool executable;
};

// Runs `child` in a forked process; wall time and peak memory of that child.
template <class Child>
Measure measure(Child&& child) {
  const ChildMeasure m = run_measured(child);
  return Measure{m.succeeded(), m.seconds, static_cast<double>(m.peak_kib) / 1024.0};
}

Measure run_tool(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  return measure([&] {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) return 127;
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    return 127;
  });
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto s = fs::file_size(p, ec);
  return ec ? 0 : s;
}

std::string fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct Row {
  std::string name;
  std::uint64_t old_size, ours, ours_data, floor, xdelta, bsdiff;
  Measure ours_enc, xdelta_enc, bsdiff_enc, ours_apply, xdelta_apply;
  bool executable;
};

// Bytes of a stream's data commands: code, operands and literal bytes.
std::uint64_t data_command_bytes(const DecodedStream& stream) {
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k + 1 < stream.commands.size(); ++k)
    if (data_kind(stream.commands[k].code) != DataKind::none)
      bytes += 1 + stream.commands[k + 1].data_offset - stream.commands[k].data_offset;
  return bytes;
}

Row bench_pair(const Pair& p, const fs::path& scratch, bool with_bsdiff) {
  Row r{p.name, size_of(p.old_file), 0, 0, 0, 0, 0, {}, {}, {}, {}, {}, p.executable};
  const fs::path work = scratch / p.name;
  fs::remove_all(work);
  fs::create_directories(work / "run");
  const fs::path stream_file = work / "ours.stream";

  // Our encoder: read both files, diff, write the one-file stream.
  r.ours_enc = measure([&] {
    try {
      const Script script = single_file_script(p.old_file, p.new_file, std::nullopt);
      const auto stream = compose_stream(script);
      write_bytes(stream_file, stream);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", p.name.c_str(), e.what());
      return 1;
    }
  });
  r.ours = size_of(stream_file);
  if (!r.ours_enc.ok) {  // e.g. a name the stream can't carry: reported, not applied
    fs::remove_all(work);
    return r;
  }

  r.xdelta_enc = run_tool({"xdelta3", "-e", "-9", "-S", "none", "-f", "-s", p.old_file.string(), p.new_file.string(),
                           (work / "x.vcdiff").string()});
  r.xdelta = size_of(work / "x.vcdiff");
  if (with_bsdiff) {
    r.bsdiff_enc = run_tool({"bsdiff", p.old_file.string(), p.new_file.string(), (work / "b.bsdiff").string()});
    r.bsdiff = size_of(work / "b.bsdiff");
  }

  // Apply: our patch program in a directory holding the old file, and xdelta3 -d.
  const std::string name = p.old_file.filename().string();
  fs::copy_file(p.old_file, work / "run" / name);
  write_program(VELMORA_APPLIER_PATH, read_whole_file(stream_file), work / "update.exe");
  r.ours_data = data_command_bytes(decode_program(read_whole_file(work / "update.exe")));
  r.ours_apply = run_tool({(work / "update.exe").string()}, work / "run");
  if (r.ours_apply.ok && read_whole_file(work / "run" / name) != read_whole_file(p.new_file)) r.ours_apply.ok = false;
  r.xdelta_apply = run_tool({"xdelta3", "-d", "-f", "-s", p.old_file.string(), (work / "x.vcdiff").string(),
                             (work / "x.out").string()});
  fs::remove_all(work);
  return r;
}

std::string ratio(double a, double b) { return b > 0 ? fixed(a / b, 2) : "-"; }

void print_table(const std::vector<Row>& rows, bool with_bsdiff, double baseline_mib) {
  std::printf("%-34s %10s | %10s %10s %6s %10s %10s %6s | %7s %7s %6s | %8s %6s | %7s %7s %6s\n", "pair", "old bytes",
              "ours", "floor", "o/f", "xdelta3", with_bsdiff ? "bsdiff" : "-", "o/x", "enc s", "xd s", "o/x", "peak MiB", "/old", "apply s",
              "xd -d s", "o/x");
  for (const Row& r : rows) {
    const double old_mib = static_cast<double>(r.old_size) / (1024.0 * 1024.0);
    std::printf("%-34s %10llu | %10llu %10llu %6s %10llu %10llu %6s | %7s %7s %6s | %8s %6s | %7s %7s %6s%s\n",
                r.name.c_str(), static_cast<unsigned long long>(r.old_size), static_cast<unsigned long long>(r.ours),
                static_cast<unsigned long long>(r.floor),
                ratio(static_cast<double>(r.ours), static_cast<double>(r.floor)).c_str(),
                static_cast<unsigned long long>(r.xdelta), static_cast<unsigned long long>(r.bsdiff),
                ratio(static_cast<double>(r.ours), static_cast<double>(r.xdelta)).c_str(),
                fixed(r.ours_enc.seconds, 2).c_str(), fixed(r.xdelta_enc.seconds, 2).c_str(),
                ratio(r.ours_enc.seconds, r.xdelta_enc.seconds).c_str(), fixed(r.ours_enc.peak_mib, 1).c_str(),
                old_mib > 0 ? fixed(r.ours_enc.peak_mib / old_mib, 1).c_str() : "-",
                fixed(r.ours_apply.seconds, 2).c_str(), fixed(r.xdelta_apply.seconds, 2).c_str(),
                ratio(r.ours_apply.seconds, r.xdelta_apply.seconds).c_str(),
                !r.ours_enc.ok   ? "  SKIPPED: not composed (reason above)"
                : !r.ours_apply.ok ? "  FAILED"
                : r.executable     ? "  (executable)"
                                   : "");
  }
  std::printf("o/f: ours over the format's floor estimate; o/x: ours over xdelta3 in the same run. Goals: o/f <= 1.00, "
              "encode o/x <= 2, peak/old <= 10.\n");
  std::printf("peak MiB includes %.1f MiB that a child of this driver holds doing nothing.\n", baseline_mib);
}

std::vector<Pair> corpus_pairs(const fs::path& list) {
  std::vector<Pair> pairs;
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, old_file, new_file;
    if (!std::getline(fields, name, '\t') || !std::getline(fields, old_file, '\t') || !std::getline(fields, new_file))
      continue;
    // JSON text is the one non-executable pair of the corpus.
    const bool executable = fs::path(old_file).extension() != ".json";
    pairs.push_back(Pair{name, old_file, new_file, executable});
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path corpus, scratch = fs::temp_directory_path() / "composer_bench";
  bool with_bsdiff = true;
  std::size_t synthetic_size = 4 << 20;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--corpus" && k + 1 < argc) corpus = argv[++k];
    else if (a == "--scratch" && k + 1 < argc) scratch = argv[++k];
    else if (a == "--no-bsdiff") with_bsdiff = false;
    else if (a == "--synthetic-size" && k + 1 < argc) synthetic_size = std::stoul(argv[++k]);
    else {
      std::fprintf(stderr, "usage: composer_bench [--corpus LIST] [--scratch DIR] [--no-bsdiff] [--synthetic-size N]\n");
      return 2;
    }
  }
  fs::create_directories(scratch / "pairs");
  std::vector<Pair> pairs;
  if (!corpus.empty()) pairs = corpus_pairs(corpus);
  int k = 0;
  for (const auto& shape : delta::shape_pairs(synthetic_size, 2024)) {
    if (shape.old_file.empty() || shape.new_file.empty()) continue;
    const fs::path dir = scratch / "pairs" / ("s" + std::to_string(k++));
    fs::create_directories(dir / "old");
    fs::create_directories(dir / "new");
    write_bytes(dir / "old" / "synth.bin", shape.old_file);
    write_bytes(dir / "new" / "synth.bin", shape.new_file);
    std::string name = "synthetic " + shape.name;
    for (char& ch : name) ch = ch == ' ' ? '-' : ch;
    pairs.push_back(Pair{name, dir / "old" / "synth.bin", dir / "new" / "synth.bin", false});
  }
  std::vector<Row> rows;
  for (const Pair& p : pairs) {
    std::fprintf(stderr, "composer_bench: %s\n", p.name.c_str());
    rows.push_back(bench_pair(p, scratch, with_bsdiff));
  }
  // The floors last, in this process: the children measured above did not
  // inherit the memory they take.
  const double baseline_mib = measure([] { return 0; }).peak_mib;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (rows[j].ours == 0) continue;
    std::fprintf(stderr, "composer_bench: the floor of %s\n", rows[j].name.c_str());
    // Our stream with its data commands swapped for the estimate's.
    rows[j].floor = rows[j].ours - rows[j].ours_data +
                    bench::estimate_format_floor(read_whole_file(pairs[j].old_file), read_whole_file(pairs[j].new_file));
  }
  print_table(rows, with_bsdiff, baseline_mib);
  fs::remove_all(scratch);
  return 0;
}
