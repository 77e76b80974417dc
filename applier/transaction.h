// All or nothing: what a run changes in the installation, held back until
// the whole stream has run. Targets are written under their own names;
// `movefile` puts each verified file aside in the directory of its final
// name and remembers the move; later commands that read a final name read
// the file waiting for it. At the end the moves are committed under a
// journal (journal.h) so that at every instant each final name holds a
// whole old or new file: the old file gets its backup name as a second name
// (Platform::link_file), the new one replaces it in one rename. A run that
// fails removes everything it wrote and leaves the installation as it found
// it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "applier/console.h"
#include "applier/journal.h"
#include "applier/platform/platform.h"

namespace velmora::applier {

class Transaction {
 public:
  Transaction(Platform& platform, Console& console) : platform_(platform), console_(console) {}

  // The name under which `name` is read now. A stream that reads every file
  // as it was before the commit (`as_before_commit`, the compact form's
  // revision 2, whose targets may take bytes from any old file) reads the
  // name itself: its final names hold their old files until the commit.
  // Otherwise a file moved earlier in this run is read where it waits for
  // its place.
  std::string reading_name(std::string_view name, bool as_before_commit) const;

  // Creates the target `name` as a new file (whatever stood there is
  // removed first, never written through). Ends the run with "couldn't open
  // %s" when it can't.
  std::unique_ptr<OutputFile> create_target(const std::string& name);
  // The target `name` passed its size and checksum test; `mode` (the
  // stream's `setmode` bits, if it gave any) is set when it is moved.
  void verified(const std::string& name, std::optional<std::uint8_t> mode);

  // `movefile`: the verified target `from` is to replace or become `to`.
  // Makes the directories of `to` (at "\" and "/"), moves `from` aside into
  // that directory with the attributes of the file it replaces (then its
  // own mode, when it has one), and ends the run with a message naming both
  // files when any of it can't be done. Where a file this run removes
  // stands in the way of a directory, the commit makes the directory and
  // the file waits in the current directory; a directory at `to` (in a run
  // that removes files) must be empty by the commit, or the commit fails
  // and takes every step back.
  void move(const std::string& from, const std::string& to);

  // `removefile`: the commit removes the installation file `name` (nothing
  // to do when there is none). Ends the run with a message naming it when
  // a directory or anything but a file stands there.
  void remove(const std::string& name);

  // Puts every moved file in place under the journal, recording `program`
  // as the run's own. On failure the installation is as it was and the run
  // ends with a message naming the files and the reason.
  void commit(const FileIdentity& program);
  // Removes everything this run wrote and every directory it made; a target
  // still open (a run stopped without unwinding) is closed first.
  void discard();

 private:
  class OpenTarget;
  struct Written {
    std::string key;  // dos_name_key(name)
    std::string name;
    bool verified = false;
    std::optional<std::uint8_t> mode;
  };

  // Makes the directories above `name`, remembering those it made. Returns
  // false when a file this run removes stands where one of them goes: that
  // one and those below it are left to the commit.
  bool make_directories(const std::string& name);
  // The pending move (or, `removal`, the removal) whose final name is
  // `name`, or null.
  const PendingMove* pending_for(std::string_view name, bool removal) const;
  // Forgets the entry (a move's staged file removed).
  void drop(const PendingMove* entry);
  // The written target whose key is `key`, or written_.end().
  std::vector<Written>::iterator written_at(std::string_view key);

  Platform& platform_;
  Console& console_;
  // Targets not moved yet. A list: a stream moves each target right after
  // writing it, so it holds one or two.
  std::vector<Written> written_;
  std::vector<PendingMove> moves_;  // and removals
  std::vector<std::string> made_directories_;
  OpenTarget* open_target_ = nullptr;  // the target file created last, while it exists
  std::uint32_t next_slot_ = 0;  // numbers the staged and backup names
  bool committed_ = false;
};

// Finishes the commit of an earlier run that ended during it, when the
// directory holds its journal: every file goes in place, or (when one can't)
// the installation goes back to the old version and the run ends with a
// message. A journal that is torn, damaged or names a file outside the
// directory never began its commit (it was synced before the first rename):
// it is removed with the staged files it names, the installation is old.
// Returns the identity of the program that wrote a whole journal, or
// nothing when there was none.
std::optional<FileIdentity> finish_interrupted_commit(Platform& platform, Console& console);

}  // namespace velmora::applier
