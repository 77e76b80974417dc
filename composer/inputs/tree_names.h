// The names of a tree update, checked before any file is read, so that a
// tree the chosen form can't carry is refused at once rather than after
// every file was diffed. Each refusal names the first offending file in
// plain words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "composer/inputs/manifest.h"
#include "stream/format/stream_format.h"
#include "composer/inputs/tree_listing.h"

namespace velmora::composer {

// Throws ComposeError for the first name in either tree (files and
// directories, old tree first, byte order) that no stream can carry: a
// part holding "\" (which the applier reads as a separator), a name the
// applier reads as a drive, a file named like the applier's temporary files
// (".$$$"); and for the first two names that differ only in letter case,
// within a tree or from one tree to the other: the applier finds names
// without regard to case (so does a Windows player's disk), and so can
// neither hold both nor rename a file by its case alone.
// With `for_windows` (a program for Windows players) it also refuses, in
// the new tree, a name Windows can't hold (windows_name_problem).
void check_tree_names(const TreeListing& old_tree, const TreeListing& new_tree, bool for_windows = false);

// Why a Windows disk can't hold the file or directory `name` (a relative
// name, "/" or "\" between its parts), in plain words; nothing when it can.
// Refused in any part: the characters <>:"|?* and control characters, an
// ending dot or space, and the device names CON, PRN, AUX, NUL, COM1-COM9
// and LPT1-LPT9 with or without an extension, in any letter case.
std::optional<std::string> windows_name_problem(std::string_view name);

// Throws ComposeError for the first of `files` (a manifest's, in its order)
// whose name a Windows disk can't hold, naming it: checked before any file
// is read.
void refuse_windows_names(const std::vector<ManifestFile>& files);

// Why the stream `form` can't carry the file `name` (a stream name, "\"
// between directories) in a block of `kind` (`old_size` for a patched file)
// or as a removal (`kind` unset), in plain words; nothing when it can. The
// compact form carries names of revision 2 (stream/format/compact_format.h:
// UTF-8, up to 4,096 bytes, parts up to 255); the written form keeps the
// applier's texts on one line (stream/format/stream_format.h's limits).
std::optional<std::string> form_name_problem(stream::StreamForm form, std::string_view name,
                                             std::optional<ManifestFile::Kind> kind, std::uint64_t old_size = 0);

}  // namespace velmora::composer
