// Composes update scripts into patch streams, stage by stage:
//
//   versions (versions.h)        every version mapped once and identified
//   revision (revision_choice.h) the stream written in the revision it needs,
//     tree sources (tree_sources.h)  revision 2's old files chosen and diffed
//     blocks (blocks.h)              the preamble, one block per file, `end`
//     rules (listing/stream_check.h) checked before it is finished
//   proof (proof.h)              run through the applier's own interpreter
//
// all within the memory budget (memory_budget.h). Writing the stream behind
// an applier image is the output's (output/program_file.h).
#pragma once

#include <cstdint>
#include <vector>

#include "composer/compose/composing.h"
#include "composer/inputs/script.h"

namespace velmora::composer {

// The patch stream (data section, command section, trailer) of `script`, in
// the script's form, checked against the rules and run through the applier's
// interpreter in memory, each new file compared as it is rebuilt. Throws
// ComposeError, before reading any file for a written-form script that
// removes files or sets a mode or has a version of 2 GiB or more. Its
// memory stays within the script's budget, but for the stream itself. One
// composition at a time: the limit on its mapped pages is the process's
// (mapped_file.h), and a second begun meanwhile throws std::logic_error.
std::vector<std::uint8_t> compose_stream(const Script& script, const ComposeProgress& progress = {},
                                         const ComposeNotice& notice = {});

}  // namespace velmora::composer
