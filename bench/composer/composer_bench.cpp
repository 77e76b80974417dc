// The diff engine against xdelta3, zstd and bsdiff on the same pairs, in one run.
//
//   ../shared/bench/corpus.sh /tmp/corpus > /tmp/corpus.list
//   build/bin/composer_bench --corpus /tmp/corpus.list [--scratch DIR] [--no-bsdiff] [--peers FILE] [--trees]
//
// For each pair (the corpus's real pairs, then synthetic pairs of the classic
// shapes): the size of our one-file patch stream in both forms, compact and
// written, beside `xdelta3 -9 -S lzma`, `zstd --patch-from --ultra -22
// --long=30` and `bsdiff` (bzip2-compressed), and the best peer tool's size
// from the peers' table (../shared/bench/peers.tsv beside the repository,
// skipped when it isn't there); the compact encoder's time and peak memory
// beside xdelta3's (our `mkpatch file` making the program, its memory above
// what the program holds doing nothing; each time the best of three runs), and the time our compact patch
// program takes to apply beside `xdelta3 -d`. Every tool runs as a child
// process, timed by the wall clock and measured by its peak resident set. Beside the written form, its
// floor: an estimate of the smallest written stream for the pair
// (format_floor.h), as our stream with its data commands swapped for the
// estimate's. Goals: compact <= the best peer, encode time <= 1 x xdelta3
// lzma, peak memory <= 10 x the old file; written <= its floor.
//
// Below it, two more tables on the corpus's pairs. Peers' figures per pair:
// a column per pair that the peers' table holds, our compact stream on the
// first line, then every tool line of the table (the xdelta3, zstd, bsdiff
// and hdiffz variants, and their best), each with its patch bytes and our
// stream over them (o/p). The program-aware diff on the executable pairs:
// for each x86 or x86-64 ELF or PE pair that plan_code plans for (others are
// marked as having no plan), the reference fields its predictions find over
// the adds of the compact diff's edits (diff::edits, as the composer takes
// them) and how many they predict right (report_code), and the coded
// sections of those edits written as bytes (today's) beside those written
// with the program-aware commands, of which the composer keeps the smaller.
//
// With --trees, the whole-tree pairs of ../shared/bench/trees.sh (fetched once
// into the build tree's cache, VELMORA_TREES_CACHE): our `mkpatch dir`
// stream's coded sections beside the peers' table's directory-mode figure,
// and its encode time beside the sum of xdelta3's over the changed files
// (the same run, best of three each); the program must leave the new tree.
// Goals: sections <= the best peer, encode <= 1.5 x xdelta3.
//
// With --large SIZE (64M, 1G, ...; repeatable), a game-like pair of that
// size (bench/pairs/large_pair.h, made once into the build tree's cache,
// VELMORA_LARGE_CACHE): our `mkpatch file` beside `xdelta3 -D -9 -S lzma`
// and `zstd --patch-from --ultra -22 --long=31`, each run in turns (best of
// --runs N, 1 unless given): patch bytes, encode time over xdelta3's and
// peak memory over the old file's size; every patch is applied in a scratch
// copy and must give the new file. Only the corpus runs besides, when named.
// With --make-large SIZE, only the pair is made (or found in the cache), and
// its old and new file's paths printed on one line, for a run by hand (a
// budget, a profile).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/crc32.h"
#include "common/same_content.h"
#include "composer/compose/compose_stream.h"
#include "composer/compose/edit_writer.h"
#include "composer/diff/code_plan.h"
#include "composer/inputs/input_file.h"
#include "composer/output/program_file.h"
#include "composer/diff/delta_shapes.h"
#include "format_floor.h"
#include "bench/pairs/corpus_list.h"
#include "bench/pairs/large_pair.h"
#include "tree_pairs.h"
#include "stream/reader/stream_decoder.h"
#include "stream/writer/compact_encoder.h"
#include "stream/writer/stream_writer.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::composer;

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

// In a child: replaces it with the program `argv` names (found on the PATH);
// returns only when that fails.
int exec_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  return 127;
}

Measure run_tool(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  return measure([&] {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) return 127;
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    return exec_program(argv);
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

// The program-aware diff on a pair whose old file is a program it plans
// for: the plan's report on the compact diff's edits, and the coded
// sections of those edits written as bytes (today's stream) and with the
// plan's commands (the program-aware one).
struct CodeFigures {
  stream::code::Machine machine = stream::code::Machine::x64;
  std::uint64_t references = 0, right = 0;
  std::uint64_t plain = 0, aware = 0;
};

struct Row {
  std::string name;
  std::uint64_t old_size = 0, ours = 0, written = 0, written_data = 0, floor = 0, xdelta = 0, zstd = 0, bsdiff = 0;
  std::uint64_t best_peer = 0;  // 0: not in the peers' table
  Measure ours_enc, written_enc, xdelta_enc, zstd_enc, bsdiff_enc, ours_apply, xdelta_apply;
  bool executable = false;
  bool planned = false;  // the program-aware diff was tried on the pair
  std::optional<CodeFigures> code;  // its figures; nothing when the pair had no plan
};

// Runs `argv` (a program's path and its arguments) in `work` under the
// process probe, a small static program, so that the peak measured is the
// program's own and not this driver's pages it was forked with.
Measure run_probed(const std::vector<std::string>& argv, const fs::path& work) {
  std::vector<std::string> probe{VELMORA_PROCESS_PROBE_PATH, work.string(), (work / "probe.log").string()};
  probe.insert(probe.end(), argv.begin(), argv.end());
  const fs::path report = work / "probe.report";
  Measure m = measure([&] {
    const int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return 126;
    ::dup2(out, 1);
    return exec_program(probe);
  });
  int status = -1;
  long long ns = 0;
  long peak_kib = 0;
  std::ifstream in(report);
  if (!m.ok || !(in >> status >> ns >> peak_kib)) return Measure{};
  return Measure{WIFEXITED(status) && WEXITSTATUS(status) == 0, static_cast<double>(ns) / 1e9,
                 static_cast<double>(peak_kib) / 1024.0};
}

// Runs `mkpatch file` (the tool a publisher runs) for `form` on the pair,
// writing the patch program to `program_file`.
Measure encode_ours(const Pair& p, stream::StreamForm form, const fs::path& program_file) {
  std::vector<std::string> argv{VELMORA_MKPATCH_PATH, "file", p.old_file.string(), p.new_file.string(),
                                "-o", program_file.string(), "--applier", VELMORA_APPLIER_PATH};
  if (form == stream::StreamForm::written) argv.push_back("--written");
  return run_probed(argv, program_file.parent_path());
}

// The stream's size in a program made by encode_ours; 0 when there is none.
std::uint64_t stream_size(const fs::path& program_file) {
  const std::uint64_t program = size_of(program_file), image = size_of(VELMORA_APPLIER_PATH);
  return program > image ? program - image : 0;
}

// Bytes of a stream's data commands: code, operands and literal bytes.
std::uint64_t data_command_bytes(const stream::DecodedStream& stream) {
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k + 1 < stream.commands.size(); ++k)
    if (stream::data_kind(stream.commands[k].code) != stream::DataKind::none)
      bytes += 1 + stream.commands[k + 1].data_offset - stream.commands[k].data_offset;
  return bytes;
}

constexpr int kEncodeRuns = 3;

// The shorter time of two runs of one tool, and the higher peak.
Measure best_of(const Measure& a, const Measure& b) {
  if (!a.ok || !b.ok) return a.ok ? b : a;
  return Measure{true, std::min(a.seconds, b.seconds), std::max(a.peak_mib, b.peak_mib)};
}

Row bench_pair(const Pair& p, const fs::path& scratch, bool with_bsdiff) {
  Row r;
  r.name = p.name;
  r.old_size = size_of(p.old_file);
  r.executable = p.executable;
  const fs::path work = scratch / p.name;
  fs::remove_all(work);
  fs::create_directories(work / "run");
  const fs::path compact_file = work / "update.exe";
  const fs::path written_file = work / "written.exe";

  r.ours_enc = encode_ours(p, stream::StreamForm::compact, compact_file);
  r.ours = stream_size(compact_file);
  if (!r.ours_enc.ok) {  // e.g. a name the stream can't carry: reported, not applied
    fs::remove_all(work);
    return r;
  }
  r.written_enc = encode_ours(p, stream::StreamForm::written, written_file);
  r.written = stream_size(written_file);

  const std::vector<std::string> xdelta{"xdelta3", "-9", "-S", "lzma", "-e", "-f", "-s", p.old_file.string(),
                                        p.new_file.string(), (work / "x.vcdiff").string()};
  r.xdelta_enc = run_tool(xdelta);
  // The encode times compared are each the best of kEncodeRuns, taken in
  // turns, so that a moment's load on the machine weighs on neither alone.
  for (int k = 1; k < kEncodeRuns; ++k) {
    r.ours_enc = best_of(r.ours_enc, encode_ours(p, stream::StreamForm::compact, compact_file));
    r.xdelta_enc = best_of(r.xdelta_enc, run_tool(xdelta));
  }
  r.xdelta = size_of(work / "x.vcdiff");
  r.zstd_enc = run_tool({"zstd", "-q", "-f", "--patch-from=" + p.old_file.string(), "--ultra", "-22", "--long=30",
                         p.new_file.string(), "-o", (work / "z.zst").string()});
  r.zstd = r.zstd_enc.ok ? size_of(work / "z.zst") : 0;
  if (with_bsdiff) {
    r.bsdiff_enc = run_tool({"bsdiff", p.old_file.string(), p.new_file.string(), (work / "b.bsdiff").string()});
    r.bsdiff = size_of(work / "b.bsdiff");
  }

  // Apply: our compact patch program in a directory holding the old file, and xdelta3 -d.
  // A program that doesn't rebuild the new file exactly is marked FAILED.
  const std::string name = p.old_file.filename().string();
  fs::copy_file(p.old_file, work / "run" / name);
  if (r.written_enc.ok) r.written_data = data_command_bytes(stream::decode_program(read_whole_file(written_file)));
  r.ours_apply = run_tool({(work / "update.exe").string()}, work / "run");
  if (r.ours_apply.ok && read_whole_file(work / "run" / name) != read_whole_file(p.new_file)) r.ours_apply.ok = false;
  r.xdelta_apply = run_tool({"xdelta3", "-d", "-f", "-s", p.old_file.string(), (work / "x.vcdiff").string(),
                             (work / "x.out").string()});
  // The written program, too, must rebuild the new file exactly.
  if (r.written_enc.ok) {
    fs::copy_file(p.old_file, work / "run" / name, fs::copy_options::overwrite_existing);
    r.written_enc.ok = run_tool({written_file.string()}, work / "run").ok &&
                       read_whole_file(work / "run" / name) == read_whole_file(p.new_file);
  }
  fs::remove_all(work);
  return r;
}

// The coded size of the compact sections `w` holds, as the composer weighs
// a file's two writings.
std::uint64_t coded_size(const stream::StreamWriter& w) {
  const std::vector<std::uint8_t> differences = w.differences_section();
  return stream::encode_compact_data({w.commands(), w.operands(), differences, w.literals()},
                                     w.encoding() == stream::StreamWriter::Encoding::compact2 ? stream::kCompactVersion2
                                                                                           : stream::kCompactVersion)
      .size();
}

// The program-aware diff's figures for the pair, from the edits the
// composer diffs it into; nothing when plan_code has no plan for it.
std::optional<CodeFigures> code_figures(const Pair& p) {
  const std::vector<std::uint8_t> old = read_whole_file(p.old_file), neu = read_whole_file(p.new_file);
  const std::vector<diff::DeltaEdit> edits = diff::edits(old, neu, {}, stream::StreamForm::compact);
  const std::optional<diff::CodePlan> plan = diff::plan_code(old, neu, edits);
  if (!plan) return std::nullopt;
  const diff::CodeReport report = diff::report_code(old, neu, edits, *plan);
  stream::StreamWriter plain, aware;
  write_edits(plain, edits, old, neu);
  write_code_edits(aware, edits, old, neu, *plan);
  return CodeFigures{plan->view.machine, report.references, report.right, coded_size(plain), coded_size(aware)};
}

std::string ratio(double a, double b) { return b > 0 ? fixed(a / b, 2) : "-"; }

std::string bytes(std::uint64_t v) { return v == 0 ? "-" : std::to_string(v); }

void print_table(const std::vector<Row>& rows, bool with_bsdiff, bool with_peers, double baseline_mib) {
  std::printf("%-34s %10s | %9s %9s %6s | %9s %9s %6s | %9s %9s %9s | %7s %7s %6s | %8s %6s | %7s %7s %6s\n", "pair",
              "old bytes", "compact", "best peer", "c/p", "written", "floor", "w/f", "xd lzma", "zstd -22",
              with_bsdiff ? "bsdiff" : "-", "enc s", "xd s", "c/x", "peak MiB", "/old", "apply s", "xd -d s", "c/x");
  for (const Row& r : rows) {
    const double old_mib = static_cast<double>(r.old_size) / (1024.0 * 1024.0);
    std::printf("%-34s %10llu | %9s %9s %6s | %9s %9s %6s | %9s %9s %9s | %7s %7s %6s | %8s %6s | %7s %7s %6s%s\n",
                r.name.c_str(), static_cast<unsigned long long>(r.old_size), bytes(r.ours).c_str(),
                with_peers ? bytes(r.best_peer).c_str() : "-",
                ratio(static_cast<double>(r.ours), static_cast<double>(r.best_peer)).c_str(), bytes(r.written).c_str(),
                bytes(r.floor).c_str(), ratio(static_cast<double>(r.written), static_cast<double>(r.floor)).c_str(),
                bytes(r.xdelta).c_str(), bytes(r.zstd).c_str(), bytes(r.bsdiff).c_str(),
                fixed(r.ours_enc.seconds, 2).c_str(), fixed(r.xdelta_enc.seconds, 2).c_str(),
                ratio(r.ours_enc.seconds, r.xdelta_enc.seconds).c_str(), fixed(r.ours_enc.peak_mib, 1).c_str(),
                old_mib > 0 ? fixed(r.ours_enc.peak_mib / old_mib, 1).c_str() : "-",
                fixed(r.ours_apply.seconds, 2).c_str(), fixed(r.xdelta_apply.seconds, 2).c_str(),
                ratio(r.ours_apply.seconds, r.xdelta_apply.seconds).c_str(),
                !r.ours_enc.ok     ? "  SKIPPED: not composed (reason above)"
                : !r.ours_apply.ok ? "  FAILED: the compact program"
                : !r.written_enc.ok ? "  FAILED: the written program"
                : r.executable     ? "  (executable)"
                                   : "");
  }
  std::printf("compact and written: our stream in each form; c/p: compact over the best peer tool (peers' table); w/f: "
              "written over its floor estimate; c/x: compact over xdelta3 -9 -S lzma in the same run (encode: both "
              "cores may be used). Goals: c/p <= 1.00, encode c/x <= 1.00, peak/old <= 10, w/f <= 1.00.\n");
  std::printf("enc s and peak MiB: `mkpatch file` making the compact program; peak MiB is its peak resident set above "
              "the %.1f MiB that `mkpatch --version` holds.\n", baseline_mib);
}

void print_code_table(const std::vector<Row>& rows) {
  if (std::none_of(rows.begin(), rows.end(), [](const Row& r) { return r.planned; })) return;
  std::printf("\nprogram-aware diff on the executable pairs\n%-34s %7s | %10s %10s %7s | %9s %9s %6s\n", "pair",
              "machine", "references", "right", "% right", "today's", "aware", "a/t");
  for (const Row& r : rows) {
    if (!r.planned) continue;
    if (!r.code) {
      std::printf("%-34s %7s | no plan: no x86 or x86-64 ELF or PE program, or no matched region maps an address\n",
                  r.name.c_str(), "-");
      continue;
    }
    const CodeFigures& c = *r.code;
    std::printf("%-34s %7s | %10llu %10llu %7s | %9llu %9llu %6s\n", r.name.c_str(),
                c.machine == stream::code::Machine::x86 ? "x86" : "x86-64", static_cast<unsigned long long>(c.references),
                static_cast<unsigned long long>(c.right),
                c.references > 0 ? fixed(100.0 * static_cast<double>(c.right) / static_cast<double>(c.references), 1).c_str()
                                 : "-",
                static_cast<unsigned long long>(c.plain), static_cast<unsigned long long>(c.aware),
                ratio(static_cast<double>(c.aware), static_cast<double>(c.plain)).c_str());
  }
  std::printf("references: reference fields the plan's predictions find over the adds of the compact diff's edits; "
              "right: of them, predicted as the new file holds them. today's and aware: the coded sections (revision "
              "1) of those edits written as bytes and with the program-aware commands; the composer writes the "
              "smaller. a/t: aware over today's.\n");
}

// The peers' table's figures for the pairs (../shared/bench/peers.tsv): a
// `tool` header row naming the pairs, then a row per tool, the `best` row
// the smallest of them; the rows past the next header (the trees') are not
// the pairs'. Empty when the file isn't there.
struct PeersTable {
  struct Tool {
    std::string name;
    std::map<std::string, std::uint64_t> sizes;  // by pair name; a pair left out has no figure
  };
  std::vector<std::string> pairs;  // in the table's order
  std::vector<Tool> tools;         // in the table's order, `best` not among them
  std::map<std::string, std::uint64_t> best;
};

PeersTable read_peers(const fs::path& file) {
  PeersTable table;
  std::ifstream in(file);
  std::string line;
  bool in_pairs = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string tool, cell;
    std::getline(fields, tool, '\t');
    std::vector<std::string> cells;
    while (std::getline(fields, cell, '\t')) cells.push_back(cell);
    if (tool == "tool" || tool == "tree") {
      in_pairs = tool == "tool";
      if (in_pairs) table.pairs = cells;
      continue;
    }
    if (!in_pairs) continue;
    std::map<std::string, std::uint64_t>* sizes = &table.best;
    if (tool != "best") sizes = &table.tools.emplace_back(PeersTable::Tool{tool, {}}).sizes;
    for (std::size_t k = 0; k < cells.size() && k < table.pairs.size(); ++k) {
      try {
        (*sizes)[table.pairs[k]] = std::stoull(cells[k]);
      } catch (const std::exception&) {
      }
    }
  }
  return table;
}

// Our compact stream beside every figure the peers' table has for the pair,
// a line per tool and a column per pair that both the run and the table
// hold.
void print_peers_table(const std::vector<Row>& rows, const PeersTable& peers) {
  std::vector<const Row*> columns;
  for (const std::string& name : peers.pairs)
    for (const Row& r : rows)
      if (r.name == name) columns.push_back(&r);
  if (columns.empty()) return;
  // A column as wide as its pair's name, 9 at least.
  const auto width = [](const Row* r) { return static_cast<int>(std::max<std::size_t>(9, r->name.size())); };
  std::printf("\npeers' figures per pair\n%-40s", "tool");
  for (const Row* r : columns) std::printf(" | %*s %6s", width(r), r->name.c_str(), "o/p");
  std::printf("\n%-40s", "ours: compact, this run");
  for (const Row* r : columns) std::printf(" | %*s %6s", width(r), bytes(r->ours).c_str(), "");
  std::printf("\n");
  const auto line = [&](const std::string& tool, const std::map<std::string, std::uint64_t>& sizes) {
    std::printf("%-40s", tool.c_str());
    for (const Row* r : columns) {
      const auto found = sizes.find(r->name);
      const std::uint64_t size = found != sizes.end() ? found->second : 0;
      std::printf(" | %*s %6s", width(r), bytes(size).c_str(),
                  r->ours == 0 ? "-" : ratio(static_cast<double>(r->ours), static_cast<double>(size)).c_str());
    }
    std::printf("\n");
  };
  for (const PeersTable::Tool& t : peers.tools) line(t.name, t.sizes);
  line("best", peers.best);
  std::printf("every tool's patch bytes on the pair from the peers' table (best: the smallest of them); o/p: our "
              "compact stream over that patch.\n");
}

std::vector<Pair> corpus_pairs(const fs::path& list) {
  std::vector<Pair> pairs;
  for (const bench::CorpusPair& p : bench::read_corpus_list(list)) {
    // JSON text is the one non-executable pair of the corpus.
    const bool executable = p.old_file.extension() != ".json";
    pairs.push_back(Pair{p.name, p.old_file, p.new_file, executable});
  }
  return pairs;
}

struct TreeRow {
  std::string name;
  std::uint64_t old_bytes = 0, sections = 0, stream = 0, best_peer = 0;
  std::size_t changed = 0;
  Measure ours_enc, xdelta_enc;
  bool applied = false;
};

// The sum of xdelta3's encode times over the tree's changed files.
Measure xdelta_over_files(const bench::TreePair& t, const std::vector<fs::path>& changed, const fs::path& work) {
  Measure sum{true, 0, 0};
  for (const fs::path& f : changed) {
    const Measure m = run_tool({"xdelta3", "-9", "-S", "lzma", "-e", "-f", "-s", (t.old_dir / f).string(),
                                (t.new_dir / f).string(), (work / "x.vcdiff").string()});
    sum.ok = sum.ok && m.ok;
    sum.seconds += m.seconds;
    sum.peak_mib = std::max(sum.peak_mib, m.peak_mib);
  }
  return sum;
}

// The coded sections of a compact stream, as `mkpatch list` totals them.
std::uint64_t coded_sections(const stream::DecodedStream& stream) {
  std::uint64_t bytes = 0;
  if (stream.compact)
    for (const stream::CompactSectionSize& s : *stream.compact) bytes += s.coded;
  return bytes;
}

TreeRow bench_tree(const bench::TreePair& t, const fs::path& scratch) {
  TreeRow r;
  r.name = t.name;
  r.old_bytes = bench::tree_bytes(t.old_dir);
  const fs::path work = scratch / ("tree-" + t.name);
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path program = work / "update";
  const std::vector<std::string> ours{VELMORA_MKPATCH_PATH, "dir", t.old_dir.string(), t.new_dir.string(),
                                      "-o", program.string(), "--applier", VELMORA_APPLIER_PATH};
  r.ours_enc = run_probed(ours, work);
  if (!r.ours_enc.ok) {
    fs::remove_all(work);
    return r;
  }
  const std::vector<fs::path> changed = bench::changed_files(t);
  r.changed = changed.size();
  r.xdelta_enc = xdelta_over_files(t, changed, work);
  for (int k = 1; k < kEncodeRuns; ++k) {
    r.ours_enc = best_of(r.ours_enc, run_probed(ours, work));
    r.xdelta_enc = best_of(r.xdelta_enc, xdelta_over_files(t, changed, work));
  }
  r.stream = stream_size(program);
  r.sections = coded_sections(stream::decode_program(read_whole_file(program)));
  fs::copy(t.old_dir, work / "run", fs::copy_options::recursive);
  r.applied = run_tool({program.string()}, work / "run").ok && bench::holds_tree(work / "run", t.new_dir);
  fs::remove_all(work);
  return r;
}

void print_tree_table(const std::vector<TreeRow>& rows) {
  std::printf("\n%-14s %10s %7s | %9s %9s %9s %6s | %7s %9s %6s | %8s\n", "tree", "old bytes", "changed", "sections",
              "stream", "best peer", "s/p", "enc s", "xd sum s", "c/x", "peak MiB");
  for (const TreeRow& r : rows)
    std::printf("%-14s %10llu %7zu | %9s %9s %9s %6s | %7s %9s %6s | %8s%s\n", r.name.c_str(),
                static_cast<unsigned long long>(r.old_bytes), r.changed, bytes(r.sections).c_str(),
                bytes(r.stream).c_str(), bytes(r.best_peer).c_str(),
                ratio(static_cast<double>(r.sections), static_cast<double>(r.best_peer)).c_str(),
                fixed(r.ours_enc.seconds, 2).c_str(), fixed(r.xdelta_enc.seconds, 2).c_str(),
                ratio(r.ours_enc.seconds, r.xdelta_enc.seconds).c_str(), fixed(r.ours_enc.peak_mib, 1).c_str(),
                !r.ours_enc.ok ? "  SKIPPED: not composed (reason above)" : !r.applied ? "  FAILED: the program" : "");
  std::printf("sections: our `mkpatch dir` stream's coded sections (stream: the whole stream behind the image); s/p: "
              "sections over the best peer's directory mode (peers' table); c/x: our encode time over the sum of "
              "xdelta3 -9 -S lzma's over the changed files, in the same run. Goals: s/p <= 1.00, c/x <= 1.50.\n");
}

// The tree pairs, fetched by trees.sh into the build tree's cache.
std::vector<bench::TreePair> fetch_tree_pairs() {
  const std::string command = "bash '" + (fs::path(VELMORA_SOURCE_DIR) / ".." / "shared" / "bench" / "trees.sh").string() +
                              "' '" + std::string(VELMORA_TREES_CACHE) + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {};
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  if (::pclose(out) != 0) {
    std::fprintf(stderr, "composer_bench: %s failed: no tree pairs\n", command.c_str());
    return {};
  }
  return bench::parse_tree_list(text);
}

// The full path of the program `name` on the PATH (the probe takes a
// path); `name` itself when none is found, which then fails to run.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
  return name;
}

struct LargeRow {
  std::string tool;
  std::vector<std::string> encode;  // the encoder's command line
  fs::path patch;
  Measure enc;
  bool applied = false;
};

// Applies each row's patch to the old file in `work` and compares the result
// with the new file.
void apply_large(std::vector<LargeRow>& rows, const bench::LargePair& p, const std::string& memory, const fs::path& work) {
  const fs::path run = work / "run", out = work / "out";
  fs::create_directories(run);
  fs::copy_file(p.old_file, run / p.old_file.filename(), fs::copy_options::overwrite_existing);
  rows[0].applied = run_tool({rows[0].patch.string()}, run).ok && same_content(run / p.old_file.filename(), p.new_file);
  rows[1].applied = run_tool({"xdelta3", "-d", "-f", "-s", p.old_file.string(), rows[1].patch.string(), out.string()}).ok &&
                    same_content(out, p.new_file);
  rows[2].applied = run_tool({"zstd", "-d", "-q", "-f", "--long=31", memory, "--patch-from=" + p.old_file.string(),
                              rows[2].patch.string(), "-o", out.string()}).ok &&
                    same_content(out, p.new_file);
  fs::remove_all(run);
  fs::remove(out);
}

void bench_large(std::uint64_t size, const fs::path& scratch, int runs) {
  std::fprintf(stderr, "composer_bench: the large pair of %llu bytes\n", static_cast<unsigned long long>(size));
  const bench::LargePair p = bench::large_pair(size, VELMORA_LARGE_CACHE);
  const fs::path work = scratch / "large";
  fs::remove_all(work);
  fs::create_directories(work);
  const std::uint64_t old_size = size_of(p.old_file), new_size = size_of(p.new_file);
  // zstd refuses an old file above its memory limit (128 MiB unless raised).
  const std::string memory = "--memory=" + std::to_string(std::max<std::uint64_t>(128, (old_size + new_size) / (1 << 20) + 1)) + "MB";
  std::vector<LargeRow> rows{
      {"mkpatch file (compact)", {VELMORA_MKPATCH_PATH, "file", p.old_file.string(), p.new_file.string(), "-o",
                                  (work / "update").string(), "--applier", VELMORA_APPLIER_PATH}, work / "update", {}, false},
      {"xdelta3 -D -9 -S lzma", {on_path("xdelta3"), "-D", "-9", "-S", "lzma", "-e", "-f", "-s", p.old_file.string(),
                                 p.new_file.string(), (work / "x.vcdiff").string()}, work / "x.vcdiff", {}, false},
      {"zstd -22 --long=31", {on_path("zstd"), "-q", "-f", "--patch-from=" + p.old_file.string(), p.new_file.string(),
                              "--ultra", "-22", "--long=31", memory, "-o", (work / "z.zst").string()}, work / "z.zst", {}, false},
  };
  for (int k = 0; k < runs; ++k)  // in turns, so that a moment's load weighs on no tool alone
    for (LargeRow& r : rows) {
      const Measure m = run_probed(r.encode, work);
      r.enc = k == 0 ? m : best_of(r.enc, m);
    }
  apply_large(rows, p, memory, work);
  const double old_mib = static_cast<double>(old_size) / (1024.0 * 1024.0);
  const std::uint64_t ours = stream_size(rows[0].patch);
  std::printf("\nlarge pair %s: old %llu bytes, new %llu bytes\n", p.old_file.parent_path().parent_path().c_str(),
              static_cast<unsigned long long>(old_size), static_cast<unsigned long long>(new_size));
  std::printf("%-24s %12s %7s | %8s %6s | %9s %6s | %s\n", "tool", "patch bytes", "/ours", "enc s", "/xd3", "peak MiB",
              "/old", "applies");
  for (const LargeRow& r : rows) {
    const std::uint64_t bytes = &r == &rows[0] ? ours : size_of(r.patch);
    std::printf("%-24s %12s %7s | %8s %6s | %9s %6s | %s\n", r.tool.c_str(), r.enc.ok ? std::to_string(bytes).c_str() : "-",
                ratio(static_cast<double>(bytes), static_cast<double>(ours)).c_str(), fixed(r.enc.seconds, 2).c_str(),
                ratio(r.enc.seconds, rows[1].enc.seconds).c_str(), fixed(r.enc.peak_mib, 1).c_str(),
                ratio(r.enc.peak_mib, old_mib).c_str(), !r.enc.ok ? "FAILED to encode" : r.applied ? "yes" : "FAILED");
  }
  std::printf("patch bytes: ours is the stream behind the applier image; enc s: wall time (best of %d), both cores may "
              "be used; peak MiB: the encoder's own peak resident set (under the process probe), /old over the old "
              "file's size.\n", runs);
  fs::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path corpus, scratch = fs::temp_directory_path() / "composer_bench";
  fs::path peers = fs::path(VELMORA_SOURCE_DIR) / ".." / "shared" / "bench" / "peers.tsv";
  bool with_bsdiff = true, with_trees = false;
  std::optional<std::size_t> synthetic_size;
  std::vector<std::uint64_t> large_sizes, made_sizes;
  int runs = 1;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--corpus" && k + 1 < argc) corpus = argv[++k];
    else if (a == "--scratch" && k + 1 < argc) scratch = argv[++k];
    else if (a == "--no-bsdiff") with_bsdiff = false;
    else if (a == "--trees") with_trees = true;
    else if (a == "--peers" && k + 1 < argc) peers = argv[++k];
    else if (a == "--synthetic-size" && k + 1 < argc) synthetic_size = std::stoul(argv[++k]);
    else if (a == "--large" && k + 1 < argc && bench::parse_size(argv[k + 1]) > 0) large_sizes.push_back(bench::parse_size(argv[++k]));
    else if (a == "--make-large" && k + 1 < argc && bench::parse_size(argv[k + 1]) > 0) made_sizes.push_back(bench::parse_size(argv[++k]));
    else if (a == "--runs" && k + 1 < argc && std::atoi(argv[k + 1]) > 0) runs = std::atoi(argv[++k]);
    else {
      std::fprintf(stderr, "usage: composer_bench [--corpus LIST] [--scratch DIR] [--no-bsdiff] [--peers FILE] [--synthetic-size N] [--trees] [--large SIZE]... [--make-large SIZE]... [--runs N]\n");
      return 2;
    }
  }
  for (const std::uint64_t size : made_sizes) {
    const bench::LargePair p = bench::large_pair(size, VELMORA_LARGE_CACHE);
    std::printf("%s\t%s\n", p.old_file.c_str(), p.new_file.c_str());
  }
  if (!made_sizes.empty()) return 0;
  fs::create_directories(scratch / "pairs");
  for (const std::uint64_t size : large_sizes) bench_large(size, scratch, runs);
  if (!large_sizes.empty() && corpus.empty() && !with_trees) {
    fs::remove_all(scratch);
    return 0;
  }
  std::vector<Pair> pairs;
  if (!corpus.empty()) pairs = corpus_pairs(corpus);
  int k = 0;
  // The synthetic pairs go with the corpus, not with the large pairs unless sized.
  for (const auto& shape : composer::diff::shape_pairs(synthetic_size.value_or(large_sizes.empty() ? 4 << 20 : 0), 2024)) {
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
  const PeersTable peer_table = read_peers(peers);
  const std::map<std::string, std::uint64_t>& best = peer_table.best;
  if (best.empty()) std::fprintf(stderr, "composer_bench: no peers' table at %s: the best peer column is left out\n", peers.c_str());
  std::vector<Row> rows;
  for (const Pair& p : pairs) {
    std::fprintf(stderr, "composer_bench: %s\n", p.name.c_str());
    rows.push_back(bench_pair(p, scratch, with_bsdiff));
    if (const auto found = best.find(p.name); found != best.end()) rows.back().best_peer = found->second;
  }
  std::vector<TreeRow> tree_rows;
  if (with_trees) {
    const std::map<std::string, std::uint64_t> tree_best = bench::best_tree_peers(peers);
    for (const bench::TreePair& t : fetch_tree_pairs()) {
      std::fprintf(stderr, "composer_bench: tree %s\n", t.name.c_str());
      tree_rows.push_back(bench_tree(t, scratch));
      if (const auto found = tree_best.find(t.name); found != tree_best.end()) tree_rows.back().best_peer = found->second;
    }
  }
  // What mkpatch holds doing nothing: the peaks above are given above it.
  const double baseline_mib = run_probed({VELMORA_MKPATCH_PATH, "--version"}, scratch).peak_mib;
  for (Row& r : rows) r.ours_enc.peak_mib = std::max(0.0, r.ours_enc.peak_mib - baseline_mib);
  for (TreeRow& r : tree_rows) r.ours_enc.peak_mib = std::max(0.0, r.ours_enc.peak_mib - baseline_mib);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (rows[j].written == 0) continue;
    std::fprintf(stderr, "composer_bench: the floor of %s\n", rows[j].name.c_str());
    // Our written stream with its data commands swapped for the estimate's.
    rows[j].floor = rows[j].written - rows[j].written_data +
                    bench::estimate_format_floor(read_whole_file(pairs[j].old_file), read_whole_file(pairs[j].new_file));
  }
  // In this process, once every child has been measured: its pages weigh on
  // no measured peak.
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (!pairs[j].executable) continue;
    std::fprintf(stderr, "composer_bench: the program-aware diff of %s\n", rows[j].name.c_str());
    rows[j].planned = true;
    rows[j].code = code_figures(pairs[j]);
  }
  if (!rows.empty()) {
    print_table(rows, with_bsdiff, !best.empty(), baseline_mib);
    print_peers_table(rows, peer_table);
    print_code_table(rows);
  }
  if (with_trees) print_tree_table(tree_rows);
  fs::remove_all(scratch);
  return 0;
}
