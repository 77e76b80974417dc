// The diff: the edits that rebuild a new file from an old one, in either
// form of the patch stream. This is all the rest of the composer sees of it;
// the engines behind it are diff_engine.h's (the written form) and
// compact_diff.h's (the compact form). Writing the edits as stream commands
// is the composer's edit writer's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <span>
#include <vector>

#include "stream/format/stream_format.h"

namespace velmora::composer::diff {

// The diff's unit of output: one data command, before it is split into
// stream commands. copy, replace, insert and add carry a byte count; seek a
// signed distance. add (compact form only) is a copy whose bytes may differ:
// for each byte, the new file's byte minus the old one's at the cursor, and
// the cursor moves on.
struct DeltaEdit {
  enum class Kind : std::uint8_t { copy, replace, insert, seek, add };
  Kind kind;
  std::int64_t value;    // copy, replace, insert, add: byte count; seek: signed distance
  std::uint64_t offset;  // replace, insert, add: where the edit's bytes start in the new file
};

// Called now and then with work done and total work, in arbitrary units.
using DiffProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// What a literal byte of the compact form is priced at. A stream of one
// file codes its literals alone (per_file: their order-0 entropy unless the
// file repeats itself heavily); a whole tree's stream codes the literals of
// all its files in one section, where text inserted in one file is mostly
// text inserted in another as well (shared_section: nearer what LZMA makes
// of the file, so that only matches that pay for their seeks are taken).
enum class LiteralPricing : std::uint8_t { per_file, shared_section };

// What the diff's index of the old file may take, and where the diff says
// that it bounded itself to keep within it.
struct DiffBudget {
  // Bytes for the index; 0: no bound (the default choice of index).
  std::uint64_t index_bytes = 0;
  // Told once, in a sentence, when the index the diff would have chosen
  // does not fit index_bytes and a sparser one is taken (the stream may
  // come out larger). Empty: not told.
  std::function<void(const std::string&)> notice;
};

// The edits that turn `old` into `neu` in `form`, starting with the old
// file's cursor at 0: for the written form copy, replace, insert and seek
// priced exactly (diff_engine.h); for the compact form copy, add, insert and
// seek priced by the compact estimate (compact_diff.h). The written form's
// files must be shorter than 2^31 bytes, the compact form's than 2^63
// (std::invalid_argument otherwise). No two neighbouring edits are of the
// same kind. `pricing` and `budget` matter to the compact form only.
std::vector<DeltaEdit> edits(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                           const DiffProgress& progress, stream::StreamForm form,
                           LiteralPricing pricing = LiteralPricing::per_file, const DiffBudget& budget = {});

}  // namespace velmora::composer::diff
