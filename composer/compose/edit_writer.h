// Serialises the diff engine's edits: data commands through the stream
// writer, and their exact size by the price list.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "composer/diff/code_plan.h"
#include "composer/diff/diff.h"
#include "stream/code/code_predictor.h"
#include "stream/writer/stream_writer.h"

namespace velmora::composer {

// Writes `edits` (literal bytes taken from `neu`, the differences of `add`
// edits as `neu`'s bytes minus `old`'s at the cursor, which starts at 0) as
// data commands. `add` edits only go to a writer for the compact form.
void write_edits(stream::StreamWriter& writer, std::span<const diff::DeltaEdit> edits, std::span<const std::uint8_t> old,
                 std::span<const std::uint8_t> neu);

// As write_edits, for an old program and its plan (diff/code_plan.h): the
// plan's map first (`codemap`, so the source must be open), then each add
// as `addcode` where its differences from the predicted bytes hold fewer
// non-zero bytes than from the old ones. Adds to `found` what the adds'
// predictions found.
void write_code_edits(stream::StreamWriter& writer, std::span<const diff::DeltaEdit> edits,
                      std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu, const diff::CodePlan& plan,
                      stream::code::PredictionCount* found = nullptr);

// One old file a target takes bytes from: its name in the stream and its
// content as it was before the update.
struct EditSource {
  std::string_view name;
  std::span<const std::uint8_t> content;
};

// The one source of a block whose adds may predict their bytes: its index
// among the block's sources and the plan for it.
struct CodeSource {
  std::size_t source = 0;
  const diff::CodePlan* plan = nullptr;
};

// Writes `edits` whose old-file cursor runs through `sources` laid end to
// end (starting at 0, the first source's first byte), for a writer of
// revision 2, where a target may switch sources: a source is opened just
// before the first copy or add that reads it, the one open before is closed,
// and the cursor's moves become one seek from where the open source stands,
// made just before the next read. A run that crosses from one source into
// the next is split there. The source left open is closed at the end. With
// `code`, its source gets the plan's map as it is opened, and its adds are
// written as write_code_edits writes them.
void write_edits_across(stream::StreamWriter& writer, std::span<const diff::DeltaEdit> edits, std::span<const EditSource> sources,
                        std::span<const std::uint8_t> neu, const CodeSource* code = nullptr);

// Which of `sources` (laid end to end, as write_edits_across reads them) a
// copy or add of `edits` reads from.
std::vector<bool> sources_read(std::span<const diff::DeltaEdit> edits, std::span<const EditSource> sources);

// The exact number of written-form stream bytes (command plus data section)
// that write_edits produces for `edits`, which hold no `add`.
std::uint64_t edits_stream_size(std::span<const diff::DeltaEdit> edits);

}  // namespace velmora::composer
