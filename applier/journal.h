// The commit journal: the renames that put a run's verified files in place,
// written whole (and synced) before the first of them. A run ended at any
// moment of its commit leaves the journal behind, and the next run in the
// directory finishes the commit from it before anything else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_identity.h"
#include "stream/format/stream_format.h"

namespace velmora::applier {

// The journal's name in the current directory, and the name it is written
// under before it is complete (names no stream may take).
using stream::kJournalDraftName;
using stream::kJournalName;
// The most of a journal a run reads; a longer one is no journal it wrote.
inline constexpr std::size_t kMostJournalBytes = 16 << 20;

// One file to put in place: the verified new version waits under `staged`;
// the file it replaces steps aside to `backup` while the commit runs. A
// removal has no staged name: its file steps aside to `backup` (in the
// journal's own directory, so that its directory may go) until the commit
// is done.
struct PendingMove {
  std::string staged;
  std::string final_name;
  std::string backup;
  bool removal() const { return staged.empty(); }
  bool operator==(const PendingMove&) const = default;
};

// A commit goes in this order: the removals, the directories they leave
// empty, then the moves. A move staged outside its final name's directory
// goes where a removed file stood: the commit makes its directories.
struct Journal {
  FileIdentity program;  // the patch program whose run wrote it
  std::vector<PendingMove> moves;  // and removals
  bool operator==(const Journal&) const = default;
};

// The journal as text: a header line, the program's identity, one line per
// move (each name as its length, ":" and its bytes; a removal's staged
// name is empty) and a last line holding the checksum of all before it. A
// journal with removals has a header of its own, which an applier that
// can't finish it takes for no journal it knows (it then removes no file).
std::string encode_journal(const Journal& journal);

// The journal in `text`, or nothing when the text is not a whole journal
// (its last line's checksum tells).
std::optional<Journal> decode_journal(std::string_view text);

// The staged names in a journal that may be torn or damaged: those of its
// move lines that are whole, read from the start up to the first line that
// is not whole, and only names of the form this applier stages under (a directory
// part, then "_new", digits and ".$$$"), so that damage can never name
// another file.
std::vector<std::string> staged_names_in(std::string_view text);

}  // namespace velmora::applier
