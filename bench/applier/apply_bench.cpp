// Applying a patch program, end to end, against two floors measured in turns
// in the same run.
//
//   apply_bench [--large SIZE]... [--corpus LIST] [--runs N] [--no-synthetic] [--recompose] [--applier IMAGE]
//
// With no option: the synthetic pairs and --large 256M (a few minutes once
// its streams are cached). The full set:
//
//   build/bin/apply_bench --large 256M --large 1G --corpus /tmp/corpus.list
//
// (LIST from `bash ../shared/bench/corpus.sh /tmp/corpus > /tmp/corpus.list`;
// 1 GiB takes several GB of scratch space.)
//
// Pairs, each in both forms, compact (mkpatch's default) and written:
//  - --large SIZE (256M, 1G, ...; repeatable): the game-like pair of that
//    size (bench/pairs/large_pair.h, made once into the build tree);
//  - --corpus LIST: the corpus's real pairs;
//  - unless --no-synthetic, three synthetic pairs made in the run: a random
//    4 MiB and 64 MiB file rebuilt by copies, seeks, replaces and inserts
//    in the written form (the applier's peak memory stays flat as the file
//    grows), and the 64 MiB one in the compact form with every copy an add
//    of zero differences (every byte of the new file goes through the add
//    path). They also commit a small second file with the first.
// The pairs' programs are the real `mkpatch file OLD NEW` (--written for
// the written form). Composing takes minutes at these sizes, so the stream
// behind the image is kept in the build tree (beside a large pair, in
// streams/; the corpus's in bench/apply-streams/), keyed by the pair (a
// large pair's stamp, a corpus pair's files). Each run puts the current
// applier image in front of the kept stream, so an applier change is
// measured without composing again (mkpatch, which links the applier's
// library, changes with it); --recompose composes every stream anew, to
// measure a changed composer's streams.
//
// Each pair and form is first applied once, untimed, and its result compared
// byte for byte with the new file. Then --runs turns (5 by default, 3 for
// pairs of 1 GiB or more) of three steps each:
//  1. disk floor: read the old file and write the new one (1 MiB reads and
//     writes, from the new content held in memory), fsync it;
//  2. decoding floor: the program's own coded sections, each decoded once by
//     liblzma's raw LZMA1 decoder with the section's own lc/lp/pb and
//     dictionary size, into a scratch buffer; only the decoding is timed,
//     and each section's output is checked against its plain size and
//     CRC-32 after it. 0 for the written form, which has no coded sections;
//  3. apply: the patch program run as its own process in the run directory,
//     under process_probe (wall time and peak resident memory).
// Every step starts from the same state: a fresh run directory holding only
// a copy of the old file; that copy and the patch program read through, so
// both are in the page cache; and sync() done, so that no dirty page of an
// earlier step (the copy, a floor's file, the applier's output) is written
// back while the step runs.
//
// The ratio of a turn is apply / (disk floor + decoding floor); the table
// gives the best and the median over the turns, against the goal of 1.2.
//
// Scratch files go to a folder "velmora-apply-bench" under
// $VELMORA_BENCH_SCRATCH, else under the build tree; each pair's files are
// removed once it is measured, unless $VELMORA_BENCH_KEEP_SCRATCH is set (to
// profile the patch program on its own afterwards).
#include <fcntl.h>
#include <lzma.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/pairs/corpus_list.h"
#include "bench/pairs/large_pair.h"
#include "common/child_process.h"
#include "common/crc32.h"
#include "common/same_content.h"
#include "stream/format/compact_format.h"
#include "stream/format/program_layout.h"
#include "stream/reader/compact_decoder.h"
#include "stream/writer/stream_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
namespace stream = velmora::stream;

constexpr std::size_t kIoBuffer = std::size_t{1} << 20;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr double kGoal = 1.2;

// ---- Files ---------------------------------------------------------------------

fs::path scratch_root() {
  const char* env = std::getenv("VELMORA_BENCH_SCRATCH");
  return fs::path(env && *env ? env : VELMORA_BENCH_SCRATCH_DEFAULT) / "velmora-apply-bench";
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("can't write " + path.string());
}

// The first line of a text file; empty when there is none.
std::string read_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Reads the whole file 1 MiB at a time, calling `take` with each piece.
template <class Take>
void read_through(const fs::path& path, Take&& take) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("can't open " + path.string());
  std::vector<std::uint8_t> buffer(kIoBuffer);
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) take(std::span(buffer).first(static_cast<std::size_t>(n)));
  ::close(fd);
  if (n < 0) throw std::runtime_error("read error on " + path.string());
}

// A file's checksum and size as a key text: "<crc32 hex>:<size>".
std::string file_key(const fs::path& path) {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  read_through(path, [&](std::span<const std::uint8_t> piece) {
    crc = velmora::crc32_update(crc, piece.data(), piece.size());
    size += piece.size();
  });
  char text[32];
  std::snprintf(text, sizeof text, "%08" PRIx32 ":%" PRIu64, crc, size);
  return text;
}

// A folder of scratch files, removed with everything in it when done (and
// the scratch root with it once empty), unless the files are to be kept.
class ScratchDir {
 public:
  explicit ScratchDir(fs::path path) : path_(std::move(path)) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    if (const char* keep = std::getenv("VELMORA_BENCH_KEEP_SCRATCH"); keep && *keep) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    fs::remove(path_.parent_path(), ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- Cases ---------------------------------------------------------------------

enum class Form { compact, written };
constexpr const char* form_name(Form f) { return f == Form::compact ? "compact" : "written"; }

// One pair in one form, ready to measure.
struct Case {
  std::string pair;
  Form form = Form::compact;
  fs::path old_file;   // copied into the run directory under its own name before each step
  fs::path new_file;   // what the program must leave there
  std::string result;  // the name it leaves it under
  Bytes stream;        // put behind the current applier image
  int runs = 0;
};

// The wait status of running `argv` in `dir`, its output going to `log`.
int run_in(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& log) {
  const velmora::ChildMeasure m = velmora::run_measured([&] {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::chdir(dir.c_str()) != 0) return 126;
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    return 127;
  });
  return m.wait_status;
}

// Whether --recompose was given: every kept stream is composed anew.
bool g_recompose = false;
// The applier image the programs are made of: the build's, or --applier's
// (another build's, to set a change against what came before it).
std::string g_applier = VELMORA_APPLIER_PATH;

// The stream of `mkpatch file OLD NEW` in `form`: from `cache` when the key
// kept there is `key`, else composed in `work` and kept there for the next run.
Bytes composed_stream(const fs::path& old_file, const fs::path& new_file, Form form, const fs::path& cache,
                      const std::string& key, const fs::path& work) {
  const fs::path kept = cache / (std::string(form_name(form)) + ".stream");
  const fs::path kept_key = cache / (std::string(form_name(form)) + ".key");
  if (!g_recompose && read_line(kept_key) == key && fs::exists(kept)) return read_file(kept);

  std::fprintf(stderr, "apply_bench: composing %s (%s)\n", new_file.c_str(), form_name(form));
  const fs::path program = work / "composed", log = work / "mkpatch.log";
  std::vector<std::string> argv{VELMORA_MKPATCH_PATH, "file", old_file.string(), new_file.string(), "-o",
                                program.string(), "--applier", VELMORA_APPLIER_PATH};
  if (form == Form::written) argv.push_back("--written");
  const int status = run_in(argv, work, log);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const Bytes said = read_file(log);
    throw std::runtime_error("mkpatch failed: " + std::string(said.begin(), said.end()));
  }
  // Linux programs carry their stream right behind the image.
  const Bytes whole = read_file(program);
  const std::uint64_t image = fs::file_size(VELMORA_APPLIER_PATH);
  if (whole.size() <= image) throw std::runtime_error("mkpatch wrote no stream behind the image");
  Bytes composed(whole.begin() + static_cast<std::ptrdiff_t>(image), whole.end());
  fs::remove(program);

  fs::create_directories(cache);
  write_file(kept.string() + ".part", composed);
  fs::rename(kept.string() + ".part", kept);
  std::ofstream(kept_key) << key << '\n';  // last: a stream cut short by a kill is composed again
  return composed;
}

// The key's start (the pair's own follows).
std::string mkpatch_key() { return "kept"; }

// The runs for a pair with an old file of `size` bytes: --runs when given,
// else 5, and 3 from 1 GiB on.
int runs_for(std::uint64_t size, std::optional<int> runs) { return runs.value_or(size >= kGiB ? 3 : 5); }

// "large 256 MiB", "large 1 GiB".
std::string large_label(std::uint64_t size) {
  return "large " + (size % kGiB == 0 ? std::to_string(size / kGiB) + " GiB" : std::to_string(size / kMiB) + " MiB");
}

Case large_case(std::uint64_t size, Form form, std::optional<int> runs, const fs::path& work) {
  const velmora::bench::LargePair p = velmora::bench::large_pair(size, VELMORA_LARGE_CACHE);
  const fs::path dir = p.old_file.parent_path().parent_path();
  const std::string key = mkpatch_key() + " stamp " + read_line(dir / "stamp");
  return Case{large_label(size), form, p.old_file, p.new_file, p.old_file.filename().string(),
              composed_stream(p.old_file, p.new_file, form, dir / "streams", key, work), runs_for(size, runs)};
}

Case corpus_case(const velmora::bench::CorpusPair& p, Form form, std::optional<int> runs, const fs::path& work) {
  const std::string key = mkpatch_key() + " old " + p.old_file.string() + " " + file_key(p.old_file) + " new " +
                          p.new_file.string() + " " + file_key(p.new_file);
  return Case{p.name, form, p.old_file, p.new_file, p.old_file.filename().string(),
              composed_stream(p.old_file, p.new_file, form, fs::path(VELMORA_APPLY_STREAMS_CACHE) / p.name, key, work),
              runs_for(fs::file_size(p.old_file), runs)};
}

// ---- Synthetic pairs -----------------------------------------------------------

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return b;
}

// A length of 1 or 2 (the one-byte command forms), a short count or a longer
// run up to `longest`.
std::size_t pick_length(std::mt19937_64& rng, std::size_t longest) {
  const auto roll = rng() % 10;
  if (roll < 2) return 1 + rng() % 2;
  if (roll < 5) return 3 + rng() % 256;
  return 259 + rng() % (longest - 258);
}

// The second file of the synthetic programs' commit.
constexpr std::string_view kNote = "rebuilt by the benchmark\n";

// Writes `old` to `work`/old.bin and the new content as a version of it
// would look (mostly runs of the old file, found here and there in it, with
// edits and new bytes) to `work`/new.bin; returns the stream that builds it
// as new.bin beside old.bin, in `form`, every copy an add of zero
// differences when `adds`.
Bytes synthetic_pair(std::size_t size, Form form, bool adds, const fs::path& work) {
  std::mt19937_64 rng(size);
  const Bytes old = random_bytes(rng, size);
  Bytes neu;
  neu.reserve(size);
  stream::StreamWriter w;
  w.opentarget("new.$$$", static_cast<std::uint32_t>(size));
  w.opensource("old.bin");
  std::size_t pos = 0;
  while (neu.size() < size) {
    const std::size_t room = size - neu.size();
    const auto roll = rng() % 100;
    if (roll < 50 && pos < old.size()) {
      const std::size_t n = std::min({pick_length(rng, 256 * 1024), old.size() - pos, room});
      adds ? w.add(Bytes(n, 0)) : w.copy(n);
      neu.insert(neu.end(), old.begin() + static_cast<std::ptrdiff_t>(pos), old.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    } else if (roll < 70) {
      // Near moves both ways, and now and then a jump anywhere.
      const std::size_t to = rng() % 4 == 0 ? rng() % old.size()
                                            : static_cast<std::size_t>(std::clamp<std::int64_t>(
                                                  static_cast<std::int64_t>(pos) + static_cast<std::int64_t>(rng() % 8192) - 4096, 0,
                                                  static_cast<std::int64_t>(old.size()) - 1));
      w.seek(static_cast<std::int64_t>(to) - static_cast<std::int64_t>(pos));
      pos = to;
    } else {
      const bool replace = roll < 85 && pos < old.size();
      std::size_t n = std::min(pick_length(rng, replace ? 300 : 8192), room);
      if (replace) n = std::min(n, old.size() - pos);
      const Bytes bytes = random_bytes(rng, n);
      replace ? w.replace(bytes) : w.insert(bytes);
      if (replace) pos += n;
      neu.insert(neu.end(), bytes.begin(), bytes.end());
    }
  }
  const auto note = std::span(reinterpret_cast<const std::uint8_t*>(kNote.data()), kNote.size());
  w.closesource();
  w.closetarget(static_cast<std::uint32_t>(size), velmora::crc32(neu));
  w.movefile("new.$$$", "new.bin");
  w.opentarget("note.$$$", static_cast<std::uint32_t>(note.size()));
  w.insert(note);
  w.closetarget(static_cast<std::uint32_t>(note.size()), velmora::crc32(note));
  w.movefile("note.$$$", "note.txt");
  w.end();
  write_file(work / "old.bin", old);
  write_file(work / "new.bin", neu);
  return form == Form::written ? w.finish() : w.finish_compact();
}

Case synthetic_case(std::size_t size, Form form, bool adds, std::optional<int> runs, const fs::path& work) {
  Bytes made = synthetic_pair(size, form, adds, work);
  return Case{"synthetic " + std::to_string(size / kMiB) + " MiB" + (adds ? ", copies as adds" : ""), form,
              work / "old.bin", work / "new.bin", "new.bin", std::move(made), runs.value_or(5)};
}

// ---- The decoding floor --------------------------------------------------------

// One LZMA-coded section of a compact stream.
struct CodedSection {
  stream::Section section;
  stream::SectionHeader header;
  std::span<const std::uint8_t> coded;
};

// The coded sections of the program `program`, found by the stream format's
// own readers; none for a written stream.
std::vector<CodedSection> coded_sections(std::span<const std::uint8_t> program) {
  stream::ProgramSpan file(program);
  const stream::StreamPlace place = stream::locate_stream(file, stream::ImageKinds::elf);
  if (place.fault != stream::LayoutFault::none) throw std::runtime_error(stream::fault_message(place.fault));
  const auto commands = program.subspan(place.commands_at, place.trailer.command_length);
  const bool compact = (place.long_form || commands.size() == 1) && commands[0] == stream::kCompactMark;
  if (!compact) return {};
  const auto data = program.subspan(place.data_at, place.data_length);
  const stream::CompactLayout layout = stream::read_compact_layout(data);
  std::vector<CodedSection> sections;
  for (const stream::Section s : stream::kSections)
    if (layout[s].header.method == stream::Method::lzma)
      sections.push_back({s, layout[s].header, data.subspan(layout[s].coded_offset, layout[s].header.coded_size)});
  return sections;
}

// Sets `decoder` up as liblzma's raw LZMA1 decoder with the section's own
// lc/lp/pb and dictionary size; `options` must outlive the setup.
void start_lzma1(lzma_stream& decoder, const stream::SectionHeader& header, lzma_options_lzma& options) {
  const std::optional<stream::LzmaProps> props = stream::read_lzma_props(header.props);
  if (!props) throw std::runtime_error("section properties out of range");
  options = lzma_options_lzma{};
  options.dict_size = std::max<std::uint32_t>(props->dictionary, LZMA_DICT_SIZE_MIN);
  options.lc = props->lc;
  options.lp = props->lp;
  options.pb = props->pb;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_raw_decoder(&decoder, filters) != LZMA_OK) throw std::runtime_error("liblzma refused the section's properties");
}

// Decodes `s` into `out` (at least its plain size) with liblzma; returns the
// seconds the decoding took. Throws unless it gives the section's plain size
// and CRC-32: the floor must decode the real thing.
double decode_with_liblzma(const CodedSection& s, std::span<std::uint8_t> out) {
  const auto start = Clock::now();
  lzma_options_lzma options;
  lzma_stream decoder = LZMA_STREAM_INIT;
  start_lzma1(decoder, s.header, options);
  decoder.next_in = s.coded.data();
  decoder.avail_in = s.coded.size();
  decoder.next_out = out.data();
  decoder.avail_out = static_cast<std::size_t>(s.header.plain_size);
  lzma_ret ret = LZMA_OK;
  // The section ends by its plain size, never by an end mark.
  while (decoder.avail_out > 0 && ret == LZMA_OK) ret = lzma_code(&decoder, LZMA_RUN);
  const std::uint64_t produced = decoder.total_out;
  lzma_end(&decoder);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const std::string name(stream::section_name(s.section));
  if (produced != s.header.plain_size)
    throw std::runtime_error("liblzma gave " + std::to_string(produced) + " bytes of the " + name + " section, not " +
                             std::to_string(s.header.plain_size) + " (liblzma code " + std::to_string(ret) + ")");
  if (velmora::crc32(out.first(static_cast<std::size_t>(produced))) != s.header.crc)
    throw std::runtime_error("liblzma's " + name + " section fails its checksum");
  return seconds;
}

// ---- Measuring -----------------------------------------------------------------

// A case's program and run directory in `work`, and its three steps.
class Workspace {
 public:
  Workspace(const Case& c, const fs::path& work)
      : case_(c), program_(work / "update"), run_(work / "run"), log_(work / "applier.log") {
    Bytes program = read_file(g_applier);
    program.insert(program.end(), c.stream.begin(), c.stream.end());
    write_file(program_, program);
    fs::permissions(program_, fs::perms::owner_all);
    program_bytes_ = std::move(program);
    sections_ = coded_sections(program_bytes_);
    std::uint64_t largest = 0;
    for (const CodedSection& s : sections_) largest = std::max(largest, s.header.plain_size);
    scratch_.assign(static_cast<std::size_t>(largest), 0);  // touched now, not while timed
    new_content_ = read_file(c.new_file);
  }

  // The state every step starts from (see the top of this file).
  void prepare() const {
    fs::remove_all(run_);
    fs::create_directories(run_);
    const fs::path old_copy = run_ / case_.old_file.filename();
    fs::copy_file(case_.old_file, old_copy);
    read_through(old_copy, [](std::span<const std::uint8_t>) {});
    read_through(program_, [](std::span<const std::uint8_t>) {});
    ::sync();
  }

  // Read the old file, write the new content 1 MiB at a time and fsync it.
  double disk_floor() const {
    const auto start = Clock::now();
    read_through(run_ / case_.old_file.filename(), [](std::span<const std::uint8_t>) {});
    const fs::path out = run_ / "floor.out";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("can't create " + out.string());
    for (std::size_t at = 0; at < new_content_.size();) {
      const ssize_t n = ::write(fd, new_content_.data() + at, std::min(kIoBuffer, new_content_.size() - at));
      if (n <= 0) throw std::runtime_error("write failed on " + out.string());
      at += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("fsync failed on " + out.string());
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Every coded section decoded once by liblzma; 0 without any.
  double decoding_floor() {
    double seconds = 0;
    for (const CodedSection& s : sections_) seconds += decode_with_liblzma(s, scratch_);
    return seconds;
  }
  bool has_coded_sections() const { return !sections_.empty(); }

  struct Applied {
    double seconds;
    long peak_rss_kib;
  };

  // The patch program run in the run directory under the probe.
  Applied apply() const {
    const fs::path report = run_.parent_path() / "probe.out";
    const int status = run_in({VELMORA_PROCESS_PROBE_PATH, run_.string(), log_.string(), program_.string()},
                              run_.parent_path(), report);
    int program_status = -1;
    long long ns = 0;
    long rss = 0;
    const std::string said = read_line(report);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(said.c_str(), "%d %lld %ld", &program_status, &ns, &rss) != 3)
      throw std::runtime_error("process_probe failed: " + said);
    if (!WIFEXITED(program_status) || WEXITSTATUS(program_status) != 0) {
      const Bytes log = read_file(log_);
      throw std::runtime_error("patch program failed (wait status " + std::to_string(program_status) +
                               "): " + std::string(log.begin(), log.end()));
    }
    return {static_cast<double>(ns) / 1e9, rss};
  }

  // The untimed first run: the program must leave exactly the new file.
  void check_result() const {
    prepare();
    apply();
    if (!velmora::same_content(run_ / case_.result, case_.new_file))
      throw std::runtime_error("the patch program built a wrong " + case_.result);
  }

 private:
  const Case& case_;
  fs::path program_, run_, log_;
  Bytes program_bytes_;
  std::vector<CodedSection> sections_;  // spans into program_bytes_
  Bytes scratch_;
  Bytes new_content_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// One line of the table.
struct Row {
  std::string pair;
  Form form = Form::compact;
  std::uint64_t stream_bytes = 0;
  std::vector<double> disk, decoding, apply, ratios;  // a value per turn
  long peak_rss_kib = 0;
  std::string failure;
};

// The turns of one case: disk floor, decoding floor, apply, each from the same state.
Row measure(const Case& c, const fs::path& work) {
  Row r{c.pair, c.form, c.stream.size(), {}, {}, {}, {}, 0, {}};
  Workspace w(c, work);
  w.check_result();
  for (int k = 0; k < c.runs; ++k) {
    w.prepare();
    const double disk = w.disk_floor();
    double decoding = 0;
    if (w.has_coded_sections()) {
      w.prepare();
      decoding = w.decoding_floor();
    }
    w.prepare();
    const Workspace::Applied applied = w.apply();
    r.disk.push_back(disk);
    r.decoding.push_back(decoding);
    r.apply.push_back(applied.seconds);
    r.ratios.push_back(applied.seconds / (disk + decoding));
    r.peak_rss_kib = std::max(r.peak_rss_kib, applied.peak_rss_kib);
  }
  return r;
}

// Makes the case in a scratch folder of its own and measures it; a failure
// becomes the row's note, and the next case runs.
template <class MakeCase>
Row run_case(const std::string& pair, Form form, const std::string& folder, MakeCase&& make) {
  const ScratchDir work(scratch_root() / folder);
  try {
    const Case c = make(work.path());
    std::fprintf(stderr, "apply_bench: %s, %s: %d turns\n", c.pair.c_str(), form_name(form), c.runs);
    return measure(c, work.path());
  } catch (const std::exception& e) {
    Row failed{pair, form, 0, {}, {}, {}, {}, 0, e.what()};
    return failed;
  }
}

void print_table(const std::vector<Row>& rows) {
  std::printf("\n%-34s %-8s %12s %10s %10s %10s %7s %7s %7s %10s\n", "pair", "form", "stream", "disk ms",
              "decode ms", "apply ms", "best", "median", "goal", "peak KiB");
  for (const Row& r : rows) {
    if (!r.failure.empty()) {
      std::printf("%-34s %-8s FAILED: %s\n", r.pair.c_str(), form_name(r.form), r.failure.c_str());
      continue;
    }
    std::printf("%-34s %-8s %12" PRIu64 " %10.1f %10.1f %10.1f %6.2fx %6.2fx %7s %10ld\n", r.pair.c_str(),
                form_name(r.form), r.stream_bytes, best(r.disk) * 1000, best(r.decoding) * 1000, best(r.apply) * 1000,
                best(r.ratios), median(r.ratios), "<= 1.2", r.peak_rss_kib);
  }
  std::printf("stream: bytes behind the applier image; disk: read old + write new (1 MiB writes) + fsync; decode: "
              "liblzma's raw LZMA1 decoder on the program's coded sections (0: written form); apply: the patch "
              "program under process_probe (wall time). Each column's best over the turns; best and median are "
              "of each turn's apply / (disk + decode), goal <= %.1fx; peak KiB: the applier's peak resident set. "
              "Checksum path: %s.\n",
              kGoal, velmora::crc32_method());
}

struct Options {
  std::vector<std::uint64_t> large;
  fs::path corpus;
  std::optional<int> runs;
  bool synthetic = true;
};

constexpr const char* kUsage =
    "usage: apply_bench [--large SIZE]... [--corpus LIST] [--runs N] [--no-synthetic] [--recompose] [--applier IMAGE]\n"
    "  (no option: the synthetic pairs and --large 256M; "
    "full set: --large 256M --large 1G --corpus /tmp/corpus.list)\n";

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  bool named = false;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    const bool has_value = k + 1 < argc;
    if (a == "--large" && has_value && velmora::bench::parse_size(argv[k + 1]) > 0) {
      o.large.push_back(velmora::bench::parse_size(argv[++k]));
      named = true;
    } else if (a == "--corpus" && has_value) {
      o.corpus = argv[++k];
      named = true;
    } else if (a == "--runs" && has_value && std::atoi(argv[k + 1]) > 0) {
      o.runs = std::atoi(argv[++k]);
    } else if (a == "--applier" && has_value) {
      g_applier = argv[++k];
    } else if (a == "--recompose") {
      g_recompose = true;
    } else if (a == "--no-synthetic") {
      o.synthetic = false;
    } else {
      return std::nullopt;
    }
  }
  if (!named) o.large.push_back(256 * kMiB);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<Row> rows;
  const std::optional<int> runs = options->runs;
  if (options->synthetic) {
    struct Synthetic {
      std::size_t size;
      Form form;
      bool adds;
    };
    for (const Synthetic s : {Synthetic{4 * kMiB, Form::written, false}, Synthetic{64 * kMiB, Form::written, false},
                              Synthetic{64 * kMiB, Form::compact, true}}) {
      const std::string folder = "synthetic-" + std::to_string(s.size / kMiB) + "-" + form_name(s.form);
      rows.push_back(run_case("synthetic", s.form, folder, [&](const fs::path& work) {
        return synthetic_case(s.size, s.form, s.adds, runs, work);
      }));
    }
  }
  for (const std::uint64_t size : options->large)
    for (const Form form : {Form::compact, Form::written})
      rows.push_back(run_case(large_label(size), form, "large-" + std::to_string(size),
                              [&](const fs::path& work) { return large_case(size, form, runs, work); }));
  if (!options->corpus.empty()) {
    const std::vector<velmora::bench::CorpusPair> pairs = velmora::bench::read_corpus_list(options->corpus);
    if (pairs.empty()) std::fprintf(stderr, "apply_bench: no pair in %s\n", options->corpus.c_str());
    for (const velmora::bench::CorpusPair& p : pairs)
      for (const Form form : {Form::compact, Form::written})
        rows.push_back(run_case(p.name, form, "corpus-" + p.name,
                                [&](const fs::path& work) { return corpus_case(p, form, runs, work); }));
  }
  print_table(rows);
  const bool failed = std::any_of(rows.begin(), rows.end(), [](const Row& r) { return !r.failure.empty(); });
  return failed ? 1 : 0;
}
