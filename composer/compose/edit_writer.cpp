/*
 * Turns lists of diff edits into stream-writer commands, and prices such lists. The writing
 * functions walk the edits in order with a cursor over the old bytes, which copy, add, replace and
 * seek move and insert leaves alone. For one old file, edits map almost directly onto commands;
 * across several laid end to end, a helper opens and closes sources and folds pending moves into
 * one relative seek before a read. Adds carry byte differences, taken from predicted bytes where a
 * code plan makes those sparser.
 */
#include "composer/compose/edit_writer.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "composer/diff/delta_cost.h"

namespace velmora::composer {

namespace {

// new minus old, byte by byte, modulo 256.
std::vector<std::uint8_t> differences(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu) {
  // Adding a difference back modulo 256 gives the new byte: old 250 and new 4 give 10, and 250 +
  // 10 wraps to 4. `old` must be at least as long as `neu`.
  std::vector<std::uint8_t> out(neu.size());
  for (std::size_t k = 0; k < neu.size(); ++k) out[k] = static_cast<std::uint8_t>(neu[k] - old[k]);
  return out;
}

// Where the writer's open source stands, and the moves that read from any
// place of the sources laid end to end.
class SourceCursor {
 public:
  SourceCursor(stream::StreamWriter& writer, std::span<const EditSource> sources, const CodeSource* code)
      : writer_(writer), sources_(sources), code_(code) {
    std::uint64_t start = 0;
    for (const EditSource& s : sources) {
      starts_.push_back(start);
      start += s.content.size();
    }
  }

  // Puts the open source at `at` (a place in the sources laid end to end)
  // and returns the bytes of that source from there to its end.
  std::span<const std::uint8_t> read_at(std::uint64_t at) {
    // Finds the last source starting at or before `at`. An empty source shares its start with the
    // next one and is passed over: sizes 10, 0, 5 start at 0, 10, 10, so place 10 finds the third.
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), at);
    const auto j = static_cast<std::size_t>(after - starts_.begin()) - 1;
    if (open_ != j) {
      close();
      writer_.opensource(sources_[j].name);
      // Written at every opening of the code source, so it is repeated when the edits come back to
      // it after another source.
      if (code_ != nullptr && code_->source == j) writer_.codemap(code_->plan->map);
      open_ = j;
      position_ = 0;
    }
    const std::uint64_t local = at - starts_[j];
    // Seeks are relative and may go back: standing at 30 and wanting 10 writes seek(-20). A read
    // that carries on where the last one ended writes none.
    if (local != position_) writer_.seek(static_cast<std::int64_t>(local) - static_cast<std::int64_t>(position_));
    position_ = local;
    return sources_[j].content.subspan(static_cast<std::size_t>(local));
  }
  // The open source, and where it stands.
  std::size_t open() const { return open_; }
  std::uint64_t position() const { return position_; }
  // The open source moved on by `count` bytes read.
  void advance(std::uint64_t count) { position_ += count; }

  void close() {
    if (open_ != kNone) writer_.closesource();
    open_ = kNone;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  stream::StreamWriter& writer_;
  std::span<const EditSource> sources_;
  const CodeSource* code_;
  std::vector<std::uint64_t> starts_;
  std::size_t open_ = kNone;
  std::uint64_t position_ = 0;
};

// Writes the add that rebuilds `target` from `old`'s bytes at `at`: as an
// `addcode` where its differences from the predicted bytes hold fewer
// non-zero bytes than from the old ones, adding what it found to `found`.
void write_add(stream::StreamWriter& writer, const diff::CodePlan& plan, std::span<const std::uint8_t> old,
               std::uint64_t at, std::span<const std::uint8_t> target, stream::code::PredictionCount* found = nullptr) {
  std::vector<std::uint8_t> predicted(target.size());
  stream::code::PredictionCount count;
  stream::code::predict_stretch(plan.view, plan.map, old, at, at + target.size(), predicted.data(), &count);
  const std::vector<std::uint8_t> coded = differences(predicted, target);
  std::vector<std::uint8_t> plain = differences(old.subspan(static_cast<std::size_t>(at), target.size()), target);
  const auto nonzero = [](const std::vector<std::uint8_t>& d) {
    return d.size() - static_cast<std::size_t>(std::count(d.begin(), d.end(), 0));
  };
  // A tie goes to the plain add, as does an empty target. Only an add written as `addcode` counts
  // towards `found`.
  if (nonzero(coded) >= nonzero(plain)) return writer.add(plain);
  writer.addcode(coded);
  if (found != nullptr) {
    found->references += count.references;
    found->moved += count.moved;
  }
}

}  // namespace

void write_edits_across(stream::StreamWriter& writer, std::span<const diff::DeltaEdit> edits, std::span<const EditSource> sources,
                        std::span<const std::uint8_t> neu, const CodeSource* code) {
  SourceCursor source(writer, sources, code);
  std::uint64_t cursor = 0;
  for (const diff::DeltaEdit& e : edits) {
    if (e.kind == diff::DeltaEdit::Kind::seek) {
      // No command yet: moves add up here, and read_at turns their sum into at most one seek.
      cursor = static_cast<std::uint64_t>(static_cast<std::int64_t>(cursor) + e.value);
      continue;
    }
    const auto length = static_cast<std::size_t>(e.value);
    if (e.kind == diff::DeltaEdit::Kind::insert || e.kind == diff::DeltaEdit::Kind::replace) {
      writer.insert(neu.subspan(e.offset, length));  // a replace's old bytes are skipped by the next seek
      if (e.kind == diff::DeltaEdit::Kind::replace) cursor += length;
      continue;
    }
    // One round for each piece that lies within a single source: with sizes 10 and 5, a run of 5
    // at place 8 gives pieces of 2 and 3.
    for (std::size_t done = 0; done < length;) {
      const std::span<const std::uint8_t> old = source.read_at(cursor);
      // At the exact end of the sources no bytes are left; without this stop `piece` would be 0
      // and the loop would never end.
      if (old.empty()) throw std::logic_error("an edit reads past the sources' end");
      const std::size_t piece = std::min(length - done, old.size());
      if (e.kind == diff::DeltaEdit::Kind::copy)
        writer.copy(piece);
      else if (code != nullptr && source.open() == code->source)
        write_add(writer, *code->plan, sources[code->source].content, source.position(), neu.subspan(e.offset + done, piece));
      else
        writer.add(differences(old.first(piece), neu.subspan(e.offset + done, piece)));
      // Must follow the write, since write_add needs the place where its piece starts. It keeps
      // the position level with what the writer has consumed, so a run continuing here needs no
      // seek.
      source.advance(piece);
      cursor += piece;
      done += piece;
    }
  }
  source.close();
}

std::vector<bool> sources_read(std::span<const diff::DeltaEdit> edits, std::span<const EditSource> sources) {
  std::vector<std::uint64_t> ends;
  std::uint64_t end = 0;
  for (const EditSource& s : sources) ends.push_back(end += s.content.size());
  std::vector<bool> read(sources.size());
  std::uint64_t cursor = 0;
  for (const diff::DeltaEdit& e : edits) {
    if (e.kind == diff::DeltaEdit::Kind::seek) {
      cursor = static_cast<std::uint64_t>(static_cast<std::int64_t>(cursor) + e.value);
    } else if (e.kind == diff::DeltaEdit::Kind::copy || e.kind == diff::DeltaEdit::Kind::add) {
      // The run's last byte, so its length must be at least 1.
      const std::uint64_t last = cursor + static_cast<std::uint64_t>(e.value) - 1;
      auto j = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), cursor) - ends.begin());
      // Source j starts at ends[j - 1], so marking goes on while that start lies within the run.
      // With sizes 10 and 5, a copy of 5 at 8 ends at 12 and marks both; a copy of 2 ends at 9 and
      // marks the first.
      for (; j < ends.size() && (j == 0 || ends[j - 1] <= last); ++j) read[j] = true;
      cursor = last + 1;
    } else if (e.kind == diff::DeltaEdit::Kind::replace) {
      cursor += static_cast<std::uint64_t>(e.value);
    }
  }
  return read;
}

void write_edits(stream::StreamWriter& writer, std::span<const diff::DeltaEdit> edits, std::span<const std::uint8_t> old,
                 std::span<const std::uint8_t> neu) {
  std::size_t cursor = 0;
  for (const diff::DeltaEdit& e : edits) {
    // Meaningless for a seek, whose value may be negative; that case uses `e.value` itself.
    const auto length = static_cast<std::size_t>(e.value);
    switch (e.kind) {
      case diff::DeltaEdit::Kind::copy:
        writer.copy(length);
        cursor += length;
        break;
      case diff::DeltaEdit::Kind::replace:
        writer.replace(neu.subspan(e.offset, length));
        cursor += length;
        break;
      case diff::DeltaEdit::Kind::insert: writer.insert(neu.subspan(e.offset, length)); break;
      case diff::DeltaEdit::Kind::seek:
        writer.seek(e.value);
        cursor = static_cast<std::size_t>(static_cast<std::int64_t>(cursor) + e.value);
        break;
      case diff::DeltaEdit::Kind::add:
        writer.add(differences(old.subspan(cursor, length), neu.subspan(e.offset, length)));
        cursor += length;
        break;
    }
  }
}

void write_code_edits(stream::StreamWriter& writer, std::span<const diff::DeltaEdit> edits,
                      std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu, const diff::CodePlan& plan,
                      stream::code::PredictionCount* found) {
  writer.codemap(plan.map);
  std::size_t cursor = 0;
  for (const diff::DeltaEdit& e : edits) {
    const auto length = static_cast<std::size_t>(e.value);
    if (e.kind != diff::DeltaEdit::Kind::add) {
      // write_edits starts its own cursor at 0 in each call, hence the slice of `old` and the
      // separate move of this cursor below. For copy, replace and seek alike, the value is that
      // move.
      write_edits(writer, std::span(&e, 1), old.subspan(cursor), neu);
      if (e.kind != diff::DeltaEdit::Kind::insert)
        cursor = static_cast<std::size_t>(static_cast<std::int64_t>(cursor) + e.value);
      continue;
    }
    write_add(writer, plan, old, cursor, neu.subspan(e.offset, length), found);
    cursor += length;
  }
}

std::uint64_t edits_stream_size(std::span<const diff::DeltaEdit> edits) {
  std::uint64_t size = 0;
  for (const diff::DeltaEdit& e : edits) {
    // A negative seek wraps here, but its case prices the signed value.
    const auto v = static_cast<std::uint64_t>(e.value);
    switch (e.kind) {
      case diff::DeltaEdit::Kind::copy: size += diff::copy_cost(v); break;
      case diff::DeltaEdit::Kind::replace:
      case diff::DeltaEdit::Kind::insert:
      case diff::DeltaEdit::Kind::add: size += diff::literal_cost(v); break;
      case diff::DeltaEdit::Kind::seek: size += diff::seek_cost(e.value); break;
    }
  }
  return size;
}

}  // namespace velmora::composer
