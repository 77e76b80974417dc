// Applying a patch, end to end: a real patch program (the applier image with
// a stream appended) rebuilds a file from a mix of copies, seeks, replaces
// and inserts, verifies it by reading it back and moves it into place
// together with a small second file, so that both replace their files in
// one commit under the journal (each old file kept by a second name until
// both are in place). Its
// time is set against the I/O floor measured alternately in the same run:
// read the old file, write the new one (synced, as the applier syncs every
// target before it replaces a file) and read it back, with plain
// large-buffer I/O. Two file sizes show the applier's memory staying flat.
// Two more carry the same 64 MiB content as compact programs
// (stream/format/compact_format.h): the same commands, and the same with each copy
// as an add of zero differences, so that every byte of the new file goes
// through the add path: runs of zeros read from the differences section
// (twice: the survey decodes every section in full) and expanded as the adds
// take them. Their peak memory shows the dictionaries. At 1 GiB, a
// game-size file, both forms again: there the disk's writeback, not the
// page cache, sets the pace.
//
// Scratch files go to a folder "velmora-apply-bench" under
// $VELMORA_BENCH_SCRATCH, else under the build tree; each run removes the
// files it made, unless $VELMORA_BENCH_KEEP_SCRATCH is set (to profile the
// patch program on its own afterwards).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crc32.h"
#include "stream/format/compact_format.h"
#include "stream/format/stream_format.h"
#include "stream/writer/stream_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kIoBuffer = 1u << 20;
constexpr std::size_t kMiB = 1u << 20;

fs::path scratch_root() {
  const char* env = std::getenv("VELMORA_BENCH_SCRATCH");
  return fs::path(env && *env ? env : VELMORA_BENCH_SCRATCH_DEFAULT) / "velmora-apply-bench";
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("can't write " + path.string());
}

// How many commands of each kind a stream holds, and its literal bytes.
struct StreamMix {
  std::map<std::string, std::size_t> commands;
  std::size_t literal_bytes = 0;
  std::size_t stream_bytes = 0;
};

StreamMix mix_of(const velmora::stream::StreamWriter& w, std::size_t literal_bytes) {
  using velmora::stream::Command;
  using velmora::stream::Edit;
  StreamMix mix;
  for (const std::uint8_t code : w.commands()) {
    const auto c = static_cast<Command>(code);
    if (const auto counted = velmora::stream::split_code(code)) {
      switch (counted->edit) {
        case Edit::insert: ++mix.commands["insert"]; break;
        case Edit::copy: ++mix.commands["copy"]; break;
        case Edit::skip: ++mix.commands["skip"]; break;
        case Edit::back: ++mix.commands["back"]; break;
        case Edit::replace: ++mix.commands["replace"]; break;
      }
    } else if (velmora::stream::is_add_code(code)) {
      ++mix.commands["add"];
    } else if (c == Command::skipfar || c == Command::backfar) {
      ++mix.commands["far seek"];
    }
  }
  mix.literal_bytes = literal_bytes;
  mix.stream_bytes = w.needs_compact() ? w.finish_compact().size() : w.data().size() + w.commands().size();
  return mix;
}

// How the scenario's stream is carried.
enum class Form { written, compact, compact_adds };
constexpr std::string_view form_name(Form f) {
  return f == Form::written ? "written" : f == Form::compact ? "compact" : "compact, copies as adds";
}

StreamMix mix_of(const velmora::stream::StreamWriter& w, std::size_t literal_bytes, Form form) {
  StreamMix mix = mix_of(w, literal_bytes);
  if (form == Form::compact) mix.stream_bytes = w.finish_compact().size();
  return mix;
}

// One file size: the old file, the new content, the patch program, all in
// its own scratch folder.
class Scenario {
 public:
  Scenario(fs::path dir, std::size_t size, Form form) : dir_(std::move(dir)), form_(form) {
    fs::create_directories(dir_);
    std::mt19937_64 rng(size);
    Bytes old = random_bytes(rng, size);
    write_file(dir_ / "old.bin", old);
    build_patch(rng, old, size);
    verify_one_run();
  }

  // Removes the files it made, then its folder and the scratch root if
  // nothing else is left in them.
  ~Scenario() {
    if (const char* keep = std::getenv("VELMORA_BENCH_KEEP_SCRATCH"); keep && *keep) return;
    std::error_code ignored;
    for (const char* name :
         {"old.bin", "new.bin", "new.$$$", "note.txt", "note.$$$", "floor.bin", "_update.exe", "applier.log"})
      fs::remove(dir_ / name, ignored);
    fs::remove(dir_, ignored);
    fs::remove(dir_.parent_path(), ignored);
  }
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  const StreamMix& mix() const { return mix_; }

  struct ApplyResult {
    double seconds;
    long peak_rss_kib;
  };

  // Runs the patch program as its own process in the scratch folder, under
  // the probe that times it and reads its peak memory.
  ApplyResult apply() const {
    const std::string report = run_probe();
    int status = -1;
    long long ns = 0;
    long rss = 0;
    if (std::sscanf(report.c_str(), "%d %lld %ld", &status, &ns, &rss) != 3)
      throw std::runtime_error("process_probe said: " + report);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      const Bytes log = read_file(dir_ / "applier.log");
      throw std::runtime_error("patch program failed (wait status " + std::to_string(status) +
                               "): " + std::string(log.begin(), log.end()));
    }
    return {static_cast<double>(ns) / 1e9, rss};
  }

  // The I/O floor: read the old file, write the new content (synced when
  // `sync`) and read it back, 1 MiB at a time. An unsynced floor's file is
  // synced once it is timed: left dirty, a GiB of it would be written back
  // while the applier runs next, and be timed as the applier's.
  double io_floor(bool sync) const {
    std::vector<std::uint8_t> buffer(kIoBuffer);
    const auto start = Clock::now();
    read_through(dir_ / "old.bin", buffer);
    const fs::path floor_file = dir_ / "floor.bin";
    const int fd = ::open(floor_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("can't create " + floor_file.string());
    for (std::size_t at = 0; at < new_.size();) {
      const ssize_t n = ::write(fd, new_.data() + at, std::min(kIoBuffer, new_.size() - at));
      if (n <= 0) throw std::runtime_error("write failed");
      at += static_cast<std::size_t>(n);
    }
    if (sync) ::fsync(fd);
    read_through(floor_file, buffer);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!sync) ::fsync(fd);
    ::close(fd);
    return seconds;
  }

 private:
  // The probe's one line of output.
  std::string run_probe() const {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string log = (dir_ / "applier.log").string();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(VELMORA_PROCESS_PROBE_PATH, "process_probe", dir_.c_str(), log.c_str(), "./_update.exe",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string report;
    char chunk[256];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      report.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("process_probe failed: " + report);
    return report;
  }

  static Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t v = rng();
      for (std::size_t k = 0; k < 8 && i + k < n; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return b;
  }

  static void read_through(const fs::path& path, std::vector<std::uint8_t>& buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("can't open " + path.string());
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }

  // A length of 1 or 2 (the one-byte command forms), a short count or a
  // longer run up to `longest`.
  static std::size_t pick_length(std::mt19937_64& rng, std::size_t longest) {
    const auto roll = rng() % 10;
    if (roll < 2) return 1 + rng() % 2;
    if (roll < 5) return 3 + rng() % 256;
    return 259 + rng() % (longest - 258);
  }

  // The new content as a version of the old one would look: mostly runs of
  // the old file, found here and there in it, with edits and new bytes.
  void build_patch(std::mt19937_64& rng, const Bytes& old, std::size_t size) {
    velmora::stream::StreamWriter w;
    w.opentarget("new.$$$", static_cast<std::uint32_t>(size));
    w.opensource("old.bin");
    std::size_t pos = 0;
    std::size_t literal = 0;
    new_.reserve(size);
    while (new_.size() < size) {
      const std::size_t room = size - new_.size();
      const auto roll = rng() % 100;
      if (roll < 50 && pos < old.size()) {
        const std::size_t n = std::min({pick_length(rng, 256 * 1024), old.size() - pos, room});
        form_ == Form::compact_adds ? w.add(Bytes(n, 0)) : w.copy(n);
        new_.insert(new_.end(), old.begin() + static_cast<std::ptrdiff_t>(pos),
                    old.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
      } else if (roll < 70) {
        // Near moves both ways, and now and then a jump anywhere.
        std::size_t to = rng() % 4 == 0 ? rng() % old.size()
                                        : std::clamp<std::int64_t>(static_cast<std::int64_t>(pos) +
                                                                       static_cast<std::int64_t>(rng() % 8192) - 4096,
                                                                   0, static_cast<std::int64_t>(old.size()) - 1);
        w.seek(static_cast<std::int64_t>(to) - static_cast<std::int64_t>(pos));
        pos = to;
      } else {
        const bool replace = roll < 85 && pos < old.size();
        const std::size_t longest = replace ? 300 : 8192;
        std::size_t n = std::min(pick_length(rng, longest), room);
        if (replace) n = std::min(n, old.size() - pos);
        const Bytes bytes = random_bytes(rng, n);
        replace ? w.replace(bytes) : w.insert(bytes);
        if (replace) pos += n;
        new_.insert(new_.end(), bytes.begin(), bytes.end());
        literal += n;
      }
    }
    w.closesource();
    w.closetarget(static_cast<std::uint32_t>(size), velmora::crc32(new_));
    w.movefile("new.$$$", "new.bin");
    w.opentarget("note.$$$", static_cast<std::uint32_t>(kNote.size()));
    w.insert(std::span(reinterpret_cast<const std::uint8_t*>(kNote.data()), kNote.size()));
    w.closetarget(static_cast<std::uint32_t>(kNote.size()),
                  velmora::crc32(std::span(reinterpret_cast<const std::uint8_t*>(kNote.data()), kNote.size())));
    w.movefile("note.$$$", "note.txt");
    w.end();
    mix_ = mix_of(w, literal, form_);

    Bytes program = read_file(VELMORA_APPLIER_PATH);
    const Bytes stream = form_ == Form::written ? w.finish() : w.finish_compact();
    program.insert(program.end(), stream.begin(), stream.end());
    write_file(dir_ / "_update.exe", program);
    fs::permissions(dir_ / "_update.exe", fs::perms::owner_all);
  }

  // The second file of the commit.
  static constexpr std::string_view kNote = "rebuilt by the benchmark\n";

  // A first run, untimed: the patch must rebuild exactly the new content.
  // It also brings the files into the page cache for the timed runs.
  void verify_one_run() const {
    fs::remove(dir_ / "new.bin");
    apply();
    if (read_file(dir_ / "new.bin") != new_) throw std::runtime_error("the patch program built a wrong file");
  }

  fs::path dir_;
  Form form_;
  Bytes new_;
  StreamMix mix_;
};

struct Result {
  std::size_t size = 0;
  Form form = Form::written;
  double best_floor = 1e30;
  double best_floor_unsynced = 1e30;
  double best_apply = 1e30;
  std::vector<double> ratios;  // each run against the floor measured just before it
  long peak_rss_kib = 0;
  StreamMix mix;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Keyed by size and form: the written form first.
std::map<std::pair<std::size_t, Form>, Result>& results() {
  static std::map<std::pair<std::size_t, Form>, Result> r;
  return r;
}

void bench_apply(benchmark::State& state, std::size_t size, Form form) {
  Result& r = results()[{size, form}];
  r.size = size;
  r.form = form;
  try {
    const Scenario scenario(scratch_root() / (std::to_string(size / kMiB) + "MiB-" + std::to_string(static_cast<int>(form))),
                            size, form);
    r.mix = scenario.mix();
    for (auto _ : state) {
      const double floor = scenario.io_floor(true);
      const double unsynced = scenario.io_floor(false);
      const Scenario::ApplyResult applied = scenario.apply();
      state.SetIterationTime(applied.seconds);
      r.best_floor = std::min(r.best_floor, floor);
      r.best_floor_unsynced = std::min(r.best_floor_unsynced, unsynced);
      r.best_apply = std::min(r.best_apply, applied.seconds);
      r.ratios.push_back(applied.seconds / floor);
      r.peak_rss_kib = std::max(r.peak_rss_kib, applied.peak_rss_kib);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  state.counters["floor_ms"] = r.best_floor * 1000;
  state.counters["ratio"] = r.best_apply / r.best_floor;
  state.counters["peak_rss_KiB"] = static_cast<double>(r.peak_rss_kib);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\napplying a patch: best applier run against best floor, and the median of each run against\n"
                "the floor measured just before it (floor: read old + write new, synced + read back)\n");
    std::printf("%-33s %12s %11s %13s %16s %22s %18s\n", "file", "I/O floor", "applier", "ratio (<=1.5)",
                "median ratio", "ratio to unsynced floor", "applier peak RSS");
    for (const auto& [key, r] : results()) {
      if (r.ratios.empty()) continue;
      std::printf("%5zu MiB %-23s %12.1f ms %8.1f ms %12.2fx %15.2fx %21.2fx %14ld KiB\n", r.size / kMiB,
                  std::string(form_name(r.form)).c_str(), r.best_floor * 1000,
                  r.best_apply * 1000, r.best_apply / r.best_floor, median(r.ratios),
                  r.best_apply / r.best_floor_unsynced, r.peak_rss_kib);
    }
    for (const auto& [key, r] : results()) {
      if (r.ratios.empty()) continue;
      std::printf("stream for %zu MiB %s: %zu bytes, %zu literal bytes;", r.size / kMiB,
                  std::string(form_name(r.form)).c_str(), r.mix.stream_bytes,
                  r.mix.literal_bytes);
      for (const auto& [kind, count] : r.mix.commands) std::printf(" %s %zu", kind.c_str(), count);
      std::printf("\n");
    }
    std::printf("checksum path: %s\n", velmora::crc32_method());
  }
};

}  // namespace

int main(int argc, char** argv) {
  struct Run {
    std::size_t mib;
    int runs;
    Form form;
    std::string_view label;
  };
  for (const Run& run : {Run{4, 20, Form::written, ""}, Run{64, 10, Form::written, ""},
                         Run{64, 10, Form::compact, "/compact"}, Run{64, 10, Form::compact_adds, "/compact_adds"},
                         Run{1024, 5, Form::written, ""}, Run{1024, 5, Form::compact, "/compact"}}) {
    const std::size_t size = run.mib * kMiB;
    const Form form = run.form;
    benchmark::RegisterBenchmark(("apply/" + std::to_string(run.mib) + "MiB" + std::string(run.label)).c_str(),
                                 [size, form](benchmark::State& s) { bench_apply(s, size, form); })
        ->UseManualTime()
        ->Iterations(run.runs)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
