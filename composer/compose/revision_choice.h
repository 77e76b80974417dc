// The composition's choice of the stream's revision. The compact form takes
// its revision 2 only where revision 1's limits don't hold (long names,
// large files) or its commands don't suffice (removals, modes, a whole
// tree's sources): every stream that fits keeps revision 1's bytes and its
// readers. Revision 2 builds each file from any old file of the tree. Each
// stream written is checked against the rules before it is finished.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "composer/compose/composing.h"
#include "composer/compose/tree_sources.h"
#include "composer/compose/versions.h"
#include "composer/inputs/script.h"

namespace velmora::composer {

// A finished stream, and for revision 2 the old files it was built from.
struct ComposedStream {
  std::vector<std::uint8_t> bytes;
  std::optional<TreeSources> tree;
};

// The written form has no removals and no modes: throws ComposeError, before
// any file is read, for a written-form script that needs them.
void require_form_carries(const Script& script);

// The script's stream in its form and the revision it needs, its diffs run
// as it is written. A whole tree's revision 2 is written with both literal
// prices and the smaller kept. Throws ComposeError when the stream breaks a
// rule or limit (the first problem, and how many more) or can't be
// finished.
ComposedStream write_stream(const Script& script, std::vector<FileVersions>& versions, const Composing& composing);

}  // namespace velmora::composer
