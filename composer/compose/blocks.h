// The composition's writing stage: a script written as stream commands. The
// preamble (title, findsource, the old files' checks, checkspace, the
// removals), then one block per file, then `end`.
#pragma once

#include <vector>

#include "composer/compose/composing.h"
#include "composer/compose/tree_sources.h"
#include "composer/compose/versions.h"
#include "composer/inputs/script.h"
#include "stream/writer/stream_writer.h"

namespace velmora::composer {

// Writes the whole script to `w`. Without `tree`, each patched file's block
// is built from its own old version (diffed here, the edits kept in
// `versions` for a second writing) and each created file's is inserted
// whole; with it (revision 2), each file is built from the old files
// `tree` chose and diffed. Throws ComposeError for a findsource of more than
// 255 names, or new files that need 2 GiB or more of free space at once in
// the written form.
void write_script(stream::StreamWriter& w, const Script& script, std::vector<FileVersions>& versions, const TreeSources* tree,
                  const Composing& composing);

}  // namespace velmora::composer
