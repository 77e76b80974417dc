/*
 * Takes a script through its stages over one shared set of versions, and hands out the bytes only
 * after the proof returns.
 */
#include "composer/compose/compose_stream.h"

#include <utility>

#include "composer/compose/memory_budget.h"
#include "composer/compose/proof.h"
#include "composer/compose/revision_choice.h"
#include "composer/compose/versions.h"
#include "composer/inputs/mapped_file.h"

namespace velmora::composer {

std::vector<std::uint8_t> compose_stream(const Script& script, const ComposeProgress& progress,
                                         const ComposeNotice& notice) {
  if (script.files.empty() && script.removed.empty()) throw ComposeError("the script has no files");
  require_form_carries(script);
  const MemoryShares shares = share_memory(script.memory_budget, largest_version(script));
  // Declared before the versions, so it is destroyed after them and the limit holds for as long as
  // they exist.
  const ResidentPagesLimit pages(shares.pages_bytes);
  const Composing composing{progress, notice, shares.index_bytes};
  std::vector<FileVersions> versions = read_versions(script);
  ComposedStream composed = write_stream(script, versions, composing);
  prove_stream(script, versions, composed);
  // A member isn't moved implicitly on return; without the move the whole stream would be copied.
  return std::move(composed.bytes);
}

}  // namespace velmora::composer
