#include "composer/diff/compact_diff.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "composer/diff/common_prefix.h"
#include "composer/diff/compact_cost.h"
#include "common/in_parallel.h"
#include "composer/diff/old_index.h"
#include "composer/diff/suffix_index.h"
#include "stream/code/program_view.h"
#include "stream/writer/compact_encoder.h"

namespace velmora::composer::diff {

double compact::literal_bits(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 8;
  std::array<std::uint64_t, 256> counts{};
  for (std::uint8_t b : bytes) ++counts[b];
  double bits = 0;
  const auto total = static_cast<double>(bytes.size());
  for (std::uint64_t c : counts)
    if (c > 0) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / total);
  constexpr double kContextGain = 0.85;  // what LZMA's contexts and short matches take off order 0
  return std::max(1.0, bits / total * kContextGain);
}

namespace {

namespace price = compact;

// Bits per literal byte: the order-0 estimate (compact_cost.h), unless the
// new file is text that repeats itself heavily (a few slices of it, LZMA-coded
// as the literals section is, take under a quarter of that): then what the
// slices took, for its inserted pieces repeat as much, and a short piece
// copied from far away pays for its seeks far less often. Measured on a
// JSON file (a fifth smaller stream); programs code their own slices to half
// of order 0 or more, but their inserted code is new, so order 0 stays.
//
// Priced for a shared section, a literal costs what LZMA makes of the new
// file's slices, or of the whole of a smaller file, scaled down by what the
// other files' literals in the same section take off it. Measured on a
// release tree of text and programs (declaration files, their translated
// messages, two programs built from one source): factors from 0.35 to 0.45
// make streams within 1% of each other, 0.5 to 1.0 streams 5% larger, 1.5
// 10% larger.
double estimated_literal_bits(std::span<const std::uint8_t> neu, LiteralPricing pricing) {
  constexpr std::size_t kSlice = 32 * 1024;
  constexpr int kSlices = 4;
  constexpr double kRepetitive = 0.25;
  constexpr double kSharedSection = 0.4;
  const double order0 = price::literal_bits(neu);
  if (pricing == LiteralPricing::shared_section && neu.size() < kSlices * kSlice) {
    if (neu.empty()) return order0;
    const auto coded = stream::encode_section(neu, stream::lzma_settings(stream::Section::literals));
    return std::max(0.25, kSharedSection * 8.0 * static_cast<double>(coded.bytes.size()) / static_cast<double>(neu.size()));
  }
  if (neu.size() < kSlices * kSlice) return order0;
  std::vector<std::uint8_t> sample;
  for (int k = 0; k < kSlices; ++k) {
    const std::size_t from = (neu.size() - kSlice) / (kSlices - 1) * static_cast<std::size_t>(k);
    sample.insert(sample.end(), neu.begin() + static_cast<std::ptrdiff_t>(from),
                  neu.begin() + static_cast<std::ptrdiff_t>(from + kSlice));
  }
  const auto coded = stream::encode_section(sample, stream::lzma_settings(stream::Section::literals));
  const double sampled = 8.0 * static_cast<double>(coded.bytes.size()) / static_cast<double>(sample.size());
  if (pricing == LiteralPricing::shared_section) return std::max(0.25, kSharedSection * sampled);
  return sampled < kRepetitive * order0 ? std::max(0.25, sampled) : order0;
}

// Whether `neu` is `old` with small changes here and there: evenly spaced
// pieces of it all occur in the old file near where they stand in the new
// one (a data file's next release). Then the matches worth taking lie near
// the alignment, where a sparse hash index finds them, and sorting the old
// file's suffixes (most of the time on such a pair) is spared.
bool nearly_identical(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu) {
  constexpr std::size_t kMinSize = std::size_t{4} << 20;  // below it the suffix array sorts quickly
  constexpr std::size_t kPiece = 16;
  constexpr std::size_t kSamples = 64;
  constexpr int kMissesAllowed = 2;  // pieces that fall on a change
  if (neu.size() < kMinSize || old.size() < kMinSize) return false;
  const std::size_t m = old.size(), n = neu.size();
  const std::size_t reach = (std::size_t{64} << 10) + (m > n ? m - n : n - m);
  int misses = 0;
  for (std::size_t k = 0; k < kSamples && misses <= kMissesAllowed; ++k) {
    const std::size_t at = (n - kPiece) / (kSamples - 1) * k;
    const std::size_t expected = static_cast<std::size_t>(static_cast<std::uint64_t>(at) * m / n);
    const std::size_t from = expected > reach ? expected - reach : 0;
    const std::size_t to = std::min(m, expected + reach + kPiece);
    const auto piece = neu.subspan(at, kPiece);
    const std::boyer_moore_horspool_searcher searcher(piece.begin(), piece.end());
    if (std::search(old.begin() + static_cast<std::ptrdiff_t>(from), old.begin() + static_cast<std::ptrdiff_t>(to),
                    searcher) == old.begin() + static_cast<std::ptrdiff_t>(to))
      ++misses;
  }
  return misses <= kMissesAllowed;
}
// The hash index's step for a nearly identical pair: matches of 8 + 7 bytes
// are found; shorter ones between two changes are inserted instead.
constexpr std::size_t kNearlyIdenticalStep = 8;
// The block index's default step: matches of 32 + 15 bytes are found
// wherever they are, and the index takes about 0.8 bytes per old byte (on a
// 64 MiB game-like pair steps of 1 to 16 make streams within 3% of each
// other, 8 1% smaller than 16 for twice the index).
constexpr std::size_t kBlockStep = 16;

// New files from this size on are parsed in two halves at once, and from
// kPiecesFrom on in pieces of about kPieceBytes, two at a time.
constexpr std::int64_t kHalvesFrom = std::int64_t{256} << 10;
constexpr std::int64_t kPiecesFrom = std::int64_t{32} << 20;
constexpr std::int64_t kPieceBytes = std::int64_t{8} << 20;

// A new match replaces the alignment being followed only when it agrees on
// more bytes than the alignment does there: enough differences saved to pay
// for the commands around it and the seek there and, often, back.
constexpr double kMinGain = 4;
std::int64_t min_gain(std::int64_t distance) {
  return static_cast<std::int64_t>(kMinGain + 2 * price::seek_bits(distance) / price::kDifferenceBits);
}
// An alignment that agrees for this long within the next few bytes is
// followed without searching for a longer match elsewhere.
constexpr std::uint32_t kTrustedRun = 12;
constexpr std::int64_t kTrustedLookahead = 3;
// Places of the longest match weighed for the one nearest the alignment.
constexpr int kPlacesWeighed = 4;

class CompactParser {
 public:
  CompactParser(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu, double literal_bits = 8,
                LiteralPricing pricing = LiteralPricing::per_file)
      : old_(old), new_(neu), m_(static_cast<std::int64_t>(old.size())), n_(static_cast<std::int64_t>(neu.size())),
        literal_bits_(literal_bits), pricing_(pricing) {}

  std::vector<DeltaEdit> run(const DiffProgress& progress, std::uint64_t base, std::uint64_t total,
                             const DiffBudget& budget) {
    if (m_ == 0) {
      push_insert(0, n_);
      return std::move(edits_);
    }
    // The literals' price is sampled while the old file is indexed.
    const auto price_literals = [this] { literal_bits_ = estimated_literal_bits(new_, pricing_); };
    if (const std::optional<std::size_t> step = block_step(budget)) {
      std::optional<OldIndex> index;
      in_parallel([&] { index.emplace(OldIndex::blocks(old_, *step)); }, price_literals);
      return parse_in_pieces(*index, progress, base, total);
    }
    if (nearly_identical(old_, new_)) {
      std::optional<OldIndex> index;
      in_parallel([&] { index.emplace(old_, kNearlyIdenticalStep); }, price_literals);
      return parse_in_pieces(*index, progress, base, total);
    }
    std::optional<SuffixIndex> index;
    in_parallel([&] { index.emplace(old_); }, price_literals);
    return parse_in_pieces(*index, progress, base, total);
  }

 private:
  // The block index's step where the old file takes one (its size, or a
  // suffix array beyond the budget), told to the budget's notice where the
  // budget makes it sparser than the default; nothing where the suffix
  // array or the nearly-identical index serves.
  std::optional<std::size_t> block_step(const DiffBudget& budget) const {
    const auto m = static_cast<std::uint64_t>(m_);
    const std::uint64_t limit = budget.index_bytes;
    const std::uint64_t suffix_bytes = 4 * m + (std::uint64_t{2} << 20);
    const bool beyond_budget = limit != 0 && suffix_bytes > limit;
    // A program's code moved by an insertion matches only approximately
    // and in short stretches, which the suffix array finds and 32-byte
    // keys miss: a program keeps it at any size the budget allows.
    if ((m < kBlockIndexFrom || is_program(old_)) && !beyond_budget) return std::nullopt;
    std::size_t step = kBlockStep;
    while (limit != 0 && OldIndex::block_index_bytes(m, step) > limit && step < m) step *= 2;
    if (budget.notice && (step > kBlockStep || m < kBlockIndexFrom))
      budget.notice("bounded mode: one position in " + std::to_string(step) + " of the old file indexed (" +
                    mib(OldIndex::block_index_bytes(m, step)) + ") to keep within " + mib(limit) +
                    " for the index; the stream may come out larger");
    return step;
  }

  static bool is_program(std::span<const std::uint8_t> old) {
    stream::ProgramSpan bytes(old);
    return stream::code::read_program_view(bytes).has_value();
  }

  static std::string mib(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

  // The parse of a large new file in pieces, two at a time, each from its
  // own start (after the first on the alignment of its own position),
  // joined by seeks: the pieces' edits differ from one parse's only around
  // where they meet. Two halves up to kPiecesFrom; above it pieces of
  // kPieceBytes or so, handed out in turn, so that neither thread waits
  // long on the other where one part of the file needs far more searching.
  template <class Index>
  std::vector<DeltaEdit> parse_in_pieces(const Index& index, const DiffProgress& progress, std::uint64_t base,
                                         std::uint64_t total) {
    if (n_ < kHalvesFrom) return parse(index, progress, base, total, 0);
    const std::int64_t count = n_ < kPiecesFrom ? 2 : (n_ + kPieceBytes - 1) / kPieceBytes;
    std::vector<std::int64_t> starts;
    for (std::int64_t k = 0; k <= count; ++k) starts.push_back(n_ / count * k + (k == count ? n_ % count : 0));
    std::vector<std::vector<DeltaEdit>> edits(static_cast<std::size_t>(count));
    std::vector<std::int64_t> cursors(static_cast<std::size_t>(count));
    std::atomic<std::int64_t> next{0};
    // Progress is told on this thread only: its pieces come in order.
    const auto work = [&](bool reports) {
      for (std::int64_t k; (k = next.fetch_add(1)) < count;) {
        const auto from = static_cast<std::size_t>(starts[static_cast<std::size_t>(k)]);
        const auto to = static_cast<std::size_t>(starts[static_cast<std::size_t>(k) + 1]);
        CompactParser piece(old_, new_.subspan(from, to - from), literal_bits_);
        edits[static_cast<std::size_t>(k)] =
            piece.parse(index, reports ? progress : DiffProgress{}, base + from, total,
                        k == 0 ? 0 : std::min(static_cast<std::int64_t>(from), m_));
        cursors[static_cast<std::size_t>(k)] = piece.cursor_;
      }
    };
    in_parallel([&] { work(true); }, [&] { work(false); });
    edits_.clear();
    for (const DeltaEdit& e : edits.front()) push(e);
    for (std::size_t k = 1; k < edits.size(); ++k)
      join(edits[k], static_cast<std::uint64_t>(starts[k]), cursors[k - 1]);
    cursor_ = cursors.back();
    return std::move(edits_);
  }

  // Appends the edits of a piece parsed on its own from new position `at`:
  // its seeks count from old position 0, where the piece before left the
  // cursor at `cursor`. Inserts before its first seek or copy don't move it.
  void join(const std::vector<DeltaEdit>& piece, std::uint64_t at, std::int64_t cursor) {
    std::int64_t pending = -cursor;
    for (DeltaEdit e : piece) {
      if (e.kind == DeltaEdit::Kind::insert || e.kind == DeltaEdit::Kind::add) e.offset += at;
      if (e.kind == DeltaEdit::Kind::seek) {
        e.value += pending;
        pending = 0;
      } else if (e.kind != DeltaEdit::Kind::insert && pending != 0) {
        push(DeltaEdit{DeltaEdit::Kind::seek, pending, 0});
        pending = 0;
      }
      if (e.kind != DeltaEdit::Kind::seek || e.value != 0) push(e);
    }
  }

  // The parse itself, searching `index` (a SuffixIndex or OldIndex).
  // `first_offset`: the old position the new file's first byte is taken to
  // align with.
  template <class Index>
  std::vector<DeltaEdit> parse(const Index& index, const DiffProgress& progress, std::uint64_t base, std::uint64_t total,
                               std::int64_t first_offset) {
    std::int64_t scan = 0, len = 0, pos = 0, last_scan = 0, last_pos = first_offset, last_offset = first_offset;
    std::int64_t next_report = 1 << 20;
    while (scan < n_) {
      std::int64_t old_score = 0;
      std::int64_t scored = scan += len;
      for (; scan < n_; ++scan) {
        if (progress && scan >= next_report) {
          progress(base + static_cast<std::uint64_t>(scan), total);
          next_report = scan + (1 << 20);
        }
        if (trusts_alignment(scan, scan + last_offset) ||
            (n_ - scan >= 4 && !may_hold_four(index, new_.data() + scan))) {
          // Not searched: the alignment agrees for long from here or from a
          // byte or two on, as it does along most of a rebuilt program; or
          // the next four bytes occur nowhere in the old file, so no match
          // here could pay for a seek.
          len = agreement(scan, scan + last_offset);
          pos = scan + last_offset;
        } else {
          const Occurrence o = nearest_longest(index, scan, scan + last_offset);
          len = o.length;
          pos = o.position;
        }
        if (pos == scan + last_offset && scored < scan + len) {
          // The match is the alignment's own: all its bytes agree there.
          for (; scored < scan; ++scored)
            if (agrees(scored, scored + last_offset)) ++old_score;
          old_score += scan + len - scored;
          scored = scan + len;
        }
        for (; scored < scan + len; ++scored)
          if (agrees(scored, scored + last_offset)) ++old_score;
        if ((len == old_score && len != 0) || (len > old_score + min_gain(pos - (scan + last_offset)) && pays(len, pos - (scan + last_offset)))) break;
        if (agrees(scan, scan + last_offset)) --old_score;
      }
      if (len == old_score && scan != n_) continue;
      // Extend the last match forwards and this one backwards while at
      // least half the bytes agree, then split any overlap where it agrees best.
      std::int64_t forward = 0;
      // (A run of agreeing bytes raises the score with every byte: it is
      // passed whole, and only its end can be the best.)
      for (std::int64_t i = 0, s = 0, best = 0; last_scan + i < scan && last_pos + i < m_;) {
        const std::int64_t run = run_length(last_scan + i, last_pos + i, scan - (last_scan + i));
        s += run != 0 ? run : 0;
        i += run != 0 ? run : 1;
        if (s * 2 - i > best * 2 - forward) {
          best = s;
          forward = i;
        }
      }
      std::int64_t backward = 0;
      if (scan < n_)
        for (std::int64_t i = 1, s = 0, best = 0; scan >= last_scan + i && pos >= i; ++i) {
          if (agrees(scan - i, pos - i)) {
            // The whole run of agreeing bytes behind, as forwards.
            const std::int64_t run = pos <= m_ ? run_back(scan - i + 1, pos - i + 1, std::min(scan - last_scan, pos) - i + 1) : 1;
            s += run;
            i += run - 1;
          }
          if (s * 2 - i > best * 2 - backward) {
            best = s;
            backward = i;
          }
        }
      if (last_scan + forward > scan - backward) {
        const std::int64_t overlap = last_scan + forward - (scan - backward);
        std::int64_t s = 0, best = 0, split = 0;
        for (std::int64_t i = 0; i < overlap; ++i) {
          if (agrees(last_scan + forward - overlap + i, last_pos + forward - overlap + i)) ++s;
          if (agrees(scan - backward + i, pos - backward + i)) --s;
          if (s > best) {
            best = s;
            split = i + 1;
          }
        }
        forward += split - overlap;
        backward -= split;
      }
      emit_match(last_scan, last_pos, forward);
      push_insert(last_scan + forward, scan - backward - (last_scan + forward));
      last_scan = scan - backward;
      last_pos = pos - backward;
      last_offset = pos - scan;
    }
    return drop_dear_excursions(std::move(edits_));
  }

  static bool may_hold_four(const SuffixIndex& index, const std::uint8_t* four) { return index.may_hold_four(four); }
  static bool may_hold_four(const OldIndex&, const std::uint8_t*) { return true; }

  // Of the places the hash index holds for new[scan..], nearest `near` first,
  // and the alignment's own, the one worth most: its bytes as literals saved,
  // less the seek there and back.
  Occurrence nearest_longest(const OldIndex& index, std::int64_t scan, std::int64_t near) const {
    const std::uint64_t aligned = agreement(scan, near);
    Occurrence best;
    double best_value = 0;
    if (aligned > 0) {
      best = Occurrence{static_cast<std::uint64_t>(near), aligned};
      best_value = static_cast<double>(aligned) * literal_bits_;
    }
    if (n_ - scan < static_cast<std::int64_t>(index.window())) return best;
    const auto from = static_cast<std::size_t>(std::clamp<std::int64_t>(near, 0, m_ - 1));
    index.for_each_candidate(new_.data() + scan, from, kPlacesWeighed, [&](std::size_t p) {
      const std::uint64_t length = agreement(scan, static_cast<std::int64_t>(p));
      const double value = static_cast<double>(length) * literal_bits_ -
                           2 * price::seek_bits(static_cast<std::int64_t>(p) - near);
      if (best.length == 0 || value > best_value) {
        best = Occurrence{p, length};
        best_value = value;
      }
      return true;
    });
    return best;
  }

  // Of the longest matches of new[scan..] in the old file, the one worth
  // most: its bytes as literals saved, less the seek there and back.
  Occurrence nearest_longest(const SuffixIndex& index, std::int64_t scan, std::int64_t near) const {
    // The alignment's own match: once the places visited (longest first) are
    // no longer than it, none of them is worth more, and the search stops.
    const std::uint64_t aligned = agreement(scan, near);
    const double aligned_value = static_cast<double>(aligned) * literal_bits_;
    Occurrence best;
    double best_value = 0;
    index.for_each_occurrence(new_.subspan(static_cast<std::size_t>(scan)), 1, kPlacesWeighed, [&](const Occurrence& o) {
      if (aligned > 0 && o.length <= aligned) {
        if (best.length == 0 || aligned_value > best_value) best = Occurrence{static_cast<std::uint64_t>(near), aligned};
        return false;
      }
      const double value = static_cast<double>(o.length) * literal_bits_ -
                           2 * price::seek_bits(static_cast<std::int64_t>(o.position) - near);
      if (best.length == 0 || value > best_value) {
        best = o;
        best_value = value;
      }
      return true;
    });
    return best;
  }

  // Whether old[p..] agrees with new[i..] for kTrustedRun bytes from one of
  // the next few places: the alignment needs no search there.
  bool trusts_alignment(std::int64_t i, std::int64_t p) const {
    for (std::int64_t k = 0; k < kTrustedLookahead; ++k)
      if (run_length(i + k, p + k, kTrustedRun) >= kTrustedRun) return true;  // no further than needed
    return false;
  }

  // How far new[i..] agrees with old[p..] (0 when i or p is outside its
  // file: a look ahead may run past either end).
  std::uint64_t agreement(std::int64_t i, std::int64_t p) const {
    if (p < 0 || p >= m_ || i < 0 || i >= n_) return 0;
    const auto max = static_cast<std::size_t>(std::min(n_ - i, m_ - p));
    return common_prefix(new_.data() + i, old_.data() + p, max);
  }

  // Whether a match of `len` bytes `distance` away from the alignment saves
  // more as literals than the seek there and back and its commands cost.
  bool pays(std::int64_t len, std::int64_t distance) const {
    return static_cast<double>(len) * literal_bits_ >
           2 * price::seek_bits(distance) + 2 * price::counted_bits(static_cast<std::uint64_t>(len));
  }

  // How far new[i..] agrees with old[p..], counting at most `max` bytes (0
  // when i or p is outside its file: a look ahead may run past either end).
  std::int64_t run_length(std::int64_t i, std::int64_t p, std::int64_t max) const {
    if (p < 0 || p >= m_ || i < 0 || i >= n_ || max <= 0) return 0;
    const auto limit = static_cast<std::size_t>(std::min({n_ - i, m_ - p, max}));
    return static_cast<std::int64_t>(common_prefix(new_.data() + i, old_.data() + p, limit));
  }

  // How far new[..i) agrees with old[..p) backwards from there, counting at
  // most `max` bytes; p <= the old file's size.
  std::int64_t run_back(std::int64_t i, std::int64_t p, std::int64_t max) const {
    const auto limit = static_cast<std::size_t>(std::min({i, p, max}));
    return static_cast<std::int64_t>(common_suffix(new_.data() + i, old_.data() + p, limit));
  }

  bool agrees(std::int64_t i, std::int64_t p) const {
    return p >= 0 && p < m_ && i < n_ && old_[static_cast<std::size_t>(p)] == new_[static_cast<std::size_t>(i)];
  }

  // An approximate match of `length` bytes, new[at..] over old[from..]: adds,
  // with copies where a run of zero differences costs more than the two
  // commands that a copy in its middle takes.
  void emit_match(std::int64_t at, std::int64_t from, std::int64_t length) {
    if (length <= 0) return;
    seek_to(from);
    const double split_bits = price::counted_bits(1000) * 2;  // a copy and the add that resumes after it
    std::int64_t start = 0;  // the first byte not yet emitted
    std::int64_t i = 0;
    while (i < length) {
      if (!agrees(at + i, from + i)) {
        ++i;
        continue;
      }
      const std::int64_t run = i + run_length(at + i, from + i, length - i);
      const bool whole = i == start && run == length;
      const bool edge = i == start || run == length;  // a copy here needs one command more, not two
      const double zeros = static_cast<double>(run - i) * price::kZeroDifferenceBits;
      if (whole || zeros > (edge ? split_bits / 2 : split_bits)) {
        push_add(at + start, from + start, i - start);
        push(DeltaEdit{DeltaEdit::Kind::copy, run - i, 0});
        start = run;
      }
      i = run;
    }
    push_add(at + start, from + start, length - start);
    cursor_ = from + length;
  }

  void seek_to(std::int64_t position) {
    if (position != cursor_) push(DeltaEdit{DeltaEdit::Kind::seek, position - cursor_, 0});
    cursor_ = position;
  }

  void push_add(std::int64_t at, std::int64_t /*from*/, std::int64_t length) {
    if (length > 0) push(DeltaEdit{DeltaEdit::Kind::add, length, static_cast<std::uint64_t>(at)});
  }

  void push_insert(std::int64_t at, std::int64_t length) {
    if (length > 0) push(DeltaEdit{DeltaEdit::Kind::insert, length, static_cast<std::uint64_t>(at)});
  }

  // A short copy or add between two seeks, where its bytes as literals and
  // one seek cost less than the seek there and back (the edge of a match
  // that its neighbour's extension cut short), becomes an insert.
  std::vector<DeltaEdit> drop_dear_excursions(std::vector<DeltaEdit> in) {
    edits_.clear();
    std::int64_t cursor = 0, at = 0;  // old and new positions before in[k]
    for (std::size_t k = 0; k < in.size(); ++k) {
      const DeltaEdit e = in[k];
      const bool moves = e.kind == DeltaEdit::Kind::copy || e.kind == DeltaEdit::Kind::add;
      if (moves && !edits_.empty() && edits_.back().kind == DeltaEdit::Kind::seek && k + 1 < in.size() &&
          in[k + 1].kind == DeltaEdit::Kind::seek) {
        const std::int64_t there = edits_.back().value, back = in[k + 1].value, n = e.value;
        double kept = price::seek_bits(there) + price::counted_bits(static_cast<std::uint64_t>(n)) + price::seek_bits(back);
        if (e.kind == DeltaEdit::Kind::add)
          for (std::int64_t j = 0; j < n; ++j)
            kept += price::difference_bits(static_cast<std::uint8_t>(new_[static_cast<std::size_t>(at + j)] -
                                                                      old_[static_cast<std::size_t>(cursor + j)]));
        const double inserted = price::counted_bits(static_cast<std::uint64_t>(n)) +
                                static_cast<double>(n) * literal_bits_ + price::seek_bits(there + n + back);
        if (inserted < kept) {
          edits_.pop_back();
          cursor -= there;
          push_insert(at, n);
          at += n;
          in[k + 1].value = there + n + back;  // the seek that follows takes the place of both
          if (in[k + 1].value == 0) ++k;
          continue;
        }
      }
      switch (e.kind) {
        case DeltaEdit::Kind::seek: cursor += e.value; break;
        case DeltaEdit::Kind::insert: at += e.value; break;
        default:
          cursor += e.value;
          at += e.value;
      }
      push(e);
    }
    return std::move(edits_);
  }

  void push(const DeltaEdit& e) {
    if (!edits_.empty() && edits_.back().kind == e.kind && e.kind != DeltaEdit::Kind::seek) {
      edits_.back().value += e.value;  // runs of one kind that meet are one run
      return;
    }
    if (!edits_.empty() && edits_.back().kind == DeltaEdit::Kind::seek && e.kind == DeltaEdit::Kind::seek) {
      edits_.back().value += e.value;
      if (edits_.back().value == 0) edits_.pop_back();
      return;
    }
    edits_.push_back(e);
  }

  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  std::int64_t m_;
  std::int64_t n_;
  std::int64_t cursor_ = 0;
  double literal_bits_;  // set by run() where not given
  LiteralPricing pricing_;
  std::vector<DeltaEdit> edits_;
};

}  // namespace

std::vector<DeltaEdit> diff_compact(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                                    const DiffProgress& progress, LiteralPricing pricing, const DiffBudget& budget) {
  const std::uint64_t total = old.size() + std::uint64_t{neu.size()};
  if (progress) progress(0, total);
  std::vector<DeltaEdit> edits = CompactParser(old, neu, 8, pricing).run(progress, old.size(), total, budget);
  if (progress) progress(total, total);
  return edits;
}

}  // namespace velmora::composer::diff
