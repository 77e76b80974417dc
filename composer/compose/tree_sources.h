// The composition's stage for a revision 2 stream: what each new file is
// built from. Any old file of the tree may be a source (the patched files'
// old versions, then the script's other sources); each new file's old files
// are chosen by their shared pieces, and the diff runs across them laid end
// to end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/file_identity.h"
#include "composer/compose/composing.h"
#include "composer/compose/edit_writer.h"
#include "composer/compose/versions.h"
#include "composer/diff/diff.h"
#include "composer/inputs/mapped_file.h"
#include "composer/inputs/script.h"

namespace velmora::composer {

// What a revision 2 stream builds each new file from: any old file of the
// tree (the patched files' old versions, then the script's other sources),
// and the diff's edits across each new file's chosen old files laid end to
// end.
struct TreeSources {
  std::vector<std::string> names;  // as the stream names them
  std::vector<std::span<const std::uint8_t>> contents;
  std::vector<FileIdentity> identities;
  std::vector<MappedFile> others;  // the script's other sources, mapped once
  std::vector<std::vector<std::size_t>> chosen;   // per script file: the old files it is built from
  std::vector<std::vector<diff::DeltaEdit>> edits;      // per script file, across its chosen old files
  std::vector<bool> read;                         // per old file: whether a block reads it

  // The index of the first of the script's other sources among `names`.
  std::size_t first_other() const { return names.size() - others.size(); }

  // The chosen old files of script file `file`, as the edit writer reads them.
  std::vector<EditSource> edit_sources(std::size_t file) const {
    std::vector<EditSource> out;
    for (const std::size_t j : chosen[file]) out.push_back(EditSource{names[j], contents[j]});
    return out;
  }
};

// Reads the script's other sources and chooses each new file's old files.
// A file too large to be another's source is neither read nor
// fingerprinted, and a file too large to take others' pieces is built from
// its own old version alone. Throws ComposeError for an unreadable source.
TreeSources plan_tree_sources(const Script& script, const std::vector<FileVersions>& versions);

// Diffs each new file across its chosen old files, pricing literals by
// `pricing`, and marks the old files the edits read.
void diff_tree(TreeSources& t, const Script& script, const std::vector<FileVersions>& versions, diff::LiteralPricing pricing,
               const Composing& composing);

// Lets go of the other old files no edits read: only those are held on for
// the stream's proof.
void drop_unread_sources(TreeSources& t);

}  // namespace velmora::composer
