#include "applier/transaction.h"

#include <algorithm>

#include "applier/messages.h"
#include "common/dos_name.h"
#include "common/text_format.h"
#include "stream/format/compact_format.h"
#include "stream/format/stream_format.h"

namespace velmora::applier {
namespace {

// The directory part of a name with its separator ("" for a top-level name).
std::string_view directory_part(std::string_view name) {
  const std::size_t slash = name.find_last_of("\\/");
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
}

// Syncs each directory that holds one of the moves' names `which` (staged
// or final), once, leaving out the journal's own directory when
// `but_journals` (its sync, which comes next, carries them): a directory's
// entries reach the disk together.
void sync_directories(Platform& platform, const std::vector<PendingMove>& moves, std::string PendingMove::*which,
                      bool but_journals) {
  std::vector<std::string> synced;  // keys; a commit touches a few directories
  if (but_journals) synced.push_back(dos_name_key(directory_part(kJournalName)));
  for (const PendingMove& m : moves) {
    const std::string& name = m.*which;
    std::string key = dos_name_key(directory_part(name));
    if (std::ranges::any_of(synced, [&](const std::string& done) { return done == key; })) continue;
    synced.push_back(std::move(key));
    platform.sync_directory_of(name);
  }
}

// What kept a commit from finishing: the move or removal (an entry of the
// journal's, which outlives the failure) and the system's reason.
struct CommitFailure {
  const PendingMove* entry;
  std::string reason;
};

// Where one move of a commit stands is told by which of its names exist,
// and every step keeps the final name holding a whole file, old or new:
//   staged there, no backup:  not begun (the final name holds the old file)
//   staged there, backup:     the old file has its second name; still old
//   staged gone, backup:      the new file is in place, the old one kept
//   staged gone, no backup:   done (or a created file in place)
// A removal's names tell the same way:
//   final there, no backup:   not begun
//   final there, backup:      the rename aside was cut short by a power
//                             loss (both names hold the old file)
//   final gone, backup:       removed, the old file kept
//   final gone, no backup:    done
// So a run that finishes a commit needs nothing but the names to go on.

bool is_file(Platform& platform, std::string_view name) { return platform.entry_kind(name) == EntryKind::file; }

// Makes each directory above `name` that is missing (the commit's own, or
// one its removals emptied); the results are not examined: a rename into
// a directory that can't be made says why.
void make_parents(Platform& platform, std::string_view name) {
  for (std::size_t at = name.find_first_of("\\/"); at != std::string_view::npos; at = name.find_first_of("\\/", at + 1))
    platform.make_directory(name.substr(0, at));
}

// Whether the move's new file waits outside its final name's directory:
// a removed file stood where that directory goes, and the commit makes it.
bool staged_elsewhere(const PendingMove& m) { return directory_part(m.staged) != directory_part(m.final_name); }

// Puts one staged file in place: the old file first gets its backup name
// as a second name, then the new one replaces it in one rename.
std::optional<IoError> put_one(Platform& platform, const PendingMove& m) {
  if (!is_file(platform, m.staged)) return std::nullopt;  // in place already
  if (is_file(platform, m.final_name) && !is_file(platform, m.backup))
    if (auto error = platform.link_file(m.final_name, m.backup)) return error;
  auto error = platform.rename_file(m.staged, m.final_name);
  // From one directory to another, the new name must be on the disk before
  // a sync of the old one can take the file away.
  if (!error && staged_elsewhere(m)) platform.sync_directory_of(m.final_name);
  return error;
}

// Removes one file by moving it aside to its backup name.
std::optional<IoError> remove_one(Platform& platform, const PendingMove& r) {
  if (!is_file(platform, r.final_name)) return std::nullopt;
  if (is_file(platform, r.backup)) return platform.remove_file(r.final_name);
  return platform.rename_file(r.final_name, r.backup);
}

// Takes one move back to "not begun": the new file waits under its staged
// name again and the final name gets its old file back (or none, for a
// created file), each in one step.
bool take_back_one(Platform& platform, const PendingMove& m) {
  if (is_file(platform, m.staged)) return !platform.remove_file(m.backup);
  if (!is_file(platform, m.final_name)) return true;
  if (!is_file(platform, m.backup)) return !platform.rename_file(m.final_name, m.staged);
  return !platform.link_file(m.final_name, m.staged) && !platform.rename_file(m.backup, m.final_name);
}

// Gives a removed file its name back, in the directory it stood in.
bool take_back_removal(Platform& platform, const PendingMove& r) {
  if (!is_file(platform, r.backup)) return true;
  if (is_file(platform, r.final_name)) return !platform.remove_file(r.backup);
  make_parents(platform, r.final_name);
  platform.remove_directory(r.final_name);  // one the commit made where the file stood
  if (platform.rename_file(r.backup, r.final_name)) return false;
  platform.sync_directory_of(r.final_name);  // before the backup's directory loses it
  return true;
}

// Removes the directories above `name` that are empty now, the deepest
// first.
void remove_empty_parents(Platform& platform, std::string_view name) {
  for (std::size_t at; (at = name.find_last_of("\\/")) != std::string_view::npos;) {
    name = name.substr(0, at);
    platform.remove_directory(name);
  }
}

// Takes back a commit that could not finish, the latest step first: the
// moves among the first `moved` entries (with the directories the commit
// made for them), then the removals among the first `removed` entries.
// Returns whether every step succeeded.
bool take_back(Platform& platform, const Journal& j, std::size_t removed, std::size_t moved) {
  bool clean = true;
  for (std::size_t k = moved; k-- > 0;) {
    const PendingMove& m = j.moves[k];
    if (m.removal()) continue;
    clean = take_back_one(platform, m) && clean;
    if (staged_elsewhere(m)) {
      // Its final name is the commit's own: a power loss may have kept it
      // beside the staged one after the rename.
      if (is_file(platform, m.staged)) platform.remove_file(m.final_name);
      platform.sync_directory_of(m.staged);  // before the final name's directory loses it
      remove_empty_parents(platform, m.final_name);
    }
  }
  for (std::size_t k = removed; k-- > 0;)
    if (j.moves[k].removal()) clean = take_back_removal(platform, j.moves[k]) && clean;
  sync_directories(platform, j.moves, &PendingMove::final_name, false);
  return clean;
}

// Carries out the commit `j`: the removals (then the directories they
// emptied go and those the moves need are made), then every move. Steps
// already done (by a run that ended in the middle) are skipped. When one
// can't be done, those done are taken back. The old files' backup names go
// once every new file is on the disk.
std::optional<CommitFailure> put_in_place(Platform& platform, const Journal& j, bool& clean) {
  clean = true;
  const std::size_t all = j.moves.size();
  bool removes = false;
  for (std::size_t k = 0; k < all; ++k) {
    if (!j.moves[k].removal()) continue;
    removes = true;
    if (const auto error = remove_one(platform, j.moves[k])) {
      clean = take_back(platform, j, k + 1, 0);
      return CommitFailure{&j.moves[k], error->reason};
    }
  }
  if (removes) {
    // The removed files' backup names first (they are in the journal's
    // directory), then their old names must be gone for good before their
    // directories go.
    platform.sync_directory_of(kJournalName);
    sync_directories(platform, j.moves, &PendingMove::final_name, false);
    // A release that drops a directory's files drops the directory.
    for (const PendingMove& r : j.moves)
      if (r.removal()) remove_empty_parents(platform, r.final_name);
  }
  for (std::size_t k = 0; k < all; ++k) {
    if (j.moves[k].removal()) continue;
    if (staged_elsewhere(j.moves[k])) make_parents(platform, j.moves[k].final_name);
    if (const auto error = put_one(platform, j.moves[k])) {
      clean = take_back(platform, j, all, k + 1);
      return CommitFailure{&j.moves[k], error->reason};
    }
  }
  sync_directories(platform, j.moves, &PendingMove::final_name, false);
  // A backup lives beside its final name or in the journal's directory.
  // Those outside the journal's directory must be gone for good before the
  // journal goes.
  for (const PendingMove& m : j.moves) platform.remove_file(m.backup);
  sync_directories(platform, j.moves, &PendingMove::final_name, true);
  return std::nullopt;
}

// Once every file is in place the journal has no more to do; a crash that
// loses its removal leaves one whose moves are all done.
void remove_journal(Platform& platform) {
  platform.remove_file(kJournalName);
  platform.sync_directory_of(kJournalName);
}

// A journal is written and synced before the first rename of its commit,
// so one that is torn or damaged belongs to a commit that never began: its
// staged files go (those of its whole lines that are names this applier
// stages), and the installation is as it was.
void discard_unbegun_commit(Platform& platform, std::string_view text) {
  for (const std::string& staged : staged_names_in(text))
    if (stream::name_fault(staged) == stream::NameFault::none && platform.stays_inside(staged))
      platform.remove_file(staged);
}

// Whether every name of a whole journal is one a stream could give: a
// journal never sends a rename out of the directory.
bool names_are_safe(Platform& platform, const Journal& journal) {
  const auto safe = [&](const std::string& name) {
    return stream::name_fault(name) == stream::NameFault::none && platform.stays_inside(name);
  };
  return std::ranges::all_of(journal.moves,
                             [&](const PendingMove& m) {
                               return (m.removal() || safe(m.staged)) && safe(m.final_name) && safe(m.backup);
                             });
}

// The whole text of the journal file `name` (at most kMostJournalBytes), or
// nothing when it can't be opened.
std::optional<std::string> read_journal_file(Platform& platform, std::string_view name) {
  auto file = platform.open_for_reading(name);
  if (!file) return std::nullopt;
  std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), kMostJournalBytes)), '\0');
  if (file->read_at(0, text.data(), text.size()) != static_cast<std::int64_t>(text.size())) return std::string();
  return text;
}

// Ends the run: `from` can't be moved to `to`, for `why`. One call with
// one message, for every place a move fails.
[[noreturn]] void refuse_move(Console& console, std::string_view from, std::string_view to, std::string_view why) {
  console.fatal(kCantMoveMessage, {from, to, why});
}

[[noreturn]] void report(Console& console, const CommitFailure& failure) {
  const PendingMove& m = *failure.entry;
  if (m.removal()) console.fatal(kCantRemoveMessage, {m.final_name, failure.reason});
  refuse_move(console, m.staged, m.final_name, failure.reason);
}

}  // namespace

std::string Transaction::reading_name(std::string_view name, bool as_before_commit) const {
  const PendingMove* m = as_before_commit ? nullptr : pending_for(name, false);
  return m ? m->staged : std::string(name);
}

const PendingMove* Transaction::pending_for(std::string_view name, bool removal) const {
  const std::string key = dos_name_key(name);
  for (const PendingMove& m : moves_)
    if (m.removal() == removal && dos_name_key(m.final_name) == key) return &m;
  return nullptr;
}

void Transaction::drop(const PendingMove* entry) {
  platform_.remove_file(entry->staged);  // none for a removal
  moves_.erase(moves_.begin() + (entry - moves_.data()));
}

namespace {

// The staged or backup name `kind` (stream::kStagedPrefix, kBackupPrefix)
// numbered `slot` in the directory `place` (with its separator, or empty).
std::string slot_name(std::string_view place, std::string_view kind, std::uint32_t slot) {
  return std::string(place) + std::string(kind) + decimal(slot) + ".$$$";
}

}  // namespace

// A target's file as the transaction hands it out: known to the transaction
// while it exists, so that a run stopped without unwinding (the image ends
// the process where the error is met) can close it before removing it, on a
// system that refuses to remove an open file.
class Transaction::OpenTarget final : public OutputFile {
 public:
  OpenTarget(std::unique_ptr<OutputFile> file, OpenTarget*& open) : file_(std::move(file)), open_(open) { open_ = this; }
  ~OpenTarget() override {
    if (open_ == this) open_ = nullptr;
  }
  OpenTarget(const OpenTarget&) = delete;
  OpenTarget& operator=(const OpenTarget&) = delete;

  std::optional<IoError> write(const void* data, std::size_t size) override {
    if (!file_) return IoError{kFileClosedReason};
    return file_->write(data, size);
  }
  std::optional<IoError> close() override {
    if (!file_) return IoError{kFileClosedReason};
    return file_->close();
  }
  // Closes the file without syncing it; writes fail from now on.
  void abandon() { file_.reset(); }

 private:
  std::unique_ptr<OutputFile> file_;
  OpenTarget*& open_;
};

std::unique_ptr<OutputFile> Transaction::create_target(const std::string& name) {
  IoError why;
  auto file = platform_.create_exclusive(name, why);
  if (!file) console_.fatal(kCantOpenMessage, {name});
  std::string key = dos_name_key(name);
  if (const auto it = written_at(key); it != written_.end()) written_.erase(it);
  written_.push_back(Written{std::move(key), name, false, std::nullopt});
  return std::make_unique<OpenTarget>(std::move(file), open_target_);
}

std::vector<Transaction::Written>::iterator Transaction::written_at(std::string_view key) {
  auto it = written_.begin();
  while (it != written_.end() && it->key != key) ++it;
  return it;
}

void Transaction::verified(const std::string& name, std::optional<std::uint8_t> mode) {
  const auto it = written_at(dos_name_key(name));
  if (it == written_.end()) return;
  it->verified = true;
  it->mode = mode;
}

bool Transaction::make_directories(const std::string& name) {
  for (std::size_t at = name.find_first_of("\\/"); at != std::string::npos; at = name.find_first_of("\\/", at + 1)) {
    std::string directory = name.substr(0, at);
    if (platform_.make_directory(directory)) {
      made_directories_.push_back(std::move(directory));
    } else if (platform_.entry_kind(directory) == EntryKind::file && pending_for(directory, true)) {
      return false;
    }
  }
  return true;
}

void Transaction::move(const std::string& from, const std::string& to) {
  const auto written = written_at(dos_name_key(from));
  if (written == written_.end()) refuse_move(console_, from, to, kMoveNotWrittenReason);
  if (!written->verified) refuse_move(console_, from, to, kMoveNotVerifiedReason);

  // The new file waits beside its final name, or in the current directory
  // when that directory can only be made by the commit.
  const std::string_view place = make_directories(to) ? directory_part(to) : std::string_view();
  const EntryKind standing = platform_.entry_kind(to);
  // A directory may stand there only where this run's removals may empty
  // it; should they not, the commit's rename fails and takes all back.
  if (standing == EntryKind::directory && !std::ranges::any_of(moves_, &PendingMove::removal))
    refuse_move(console_, from, to, kMoveOntoDirectoryReason);
  const std::uint32_t slot = next_slot_++;
  PendingMove move{slot_name(place, stream::kStagedPrefix, slot), to, slot_name(place, stream::kBackupPrefix, slot)};
  if (const auto error = platform_.rename_file(written->name, move.staged))
    refuse_move(console_, from, to, error->reason);
  const std::optional<std::uint8_t> mode = written->mode;
  written_.erase(written);
  std::optional<IoError> error;
  if (standing == EntryKind::file) error = platform_.copy_attributes(to, move.staged);
  if (!error && mode) error = platform_.set_executable(move.staged, (*mode & stream::kModeExecutable) != 0);
  if (error) {
    // The staged file is no move yet: nothing else would take it away.
    platform_.remove_file(move.staged);
    refuse_move(console_, from, to, error->reason);
  }

  // A file moved to a name the run removes replaces it like any other.
  if (const PendingMove* removal = pending_for(to, true)) drop(removal);
  if (const PendingMove* earlier = pending_for(to, false)) {  // moved there twice: the later file wins
    platform_.remove_file(earlier->staged);
    moves_[static_cast<std::size_t>(earlier - moves_.data())] = std::move(move);
  } else {
    moves_.push_back(std::move(move));
  }
}

void Transaction::remove(const std::string& name) {
  const EntryKind standing = platform_.entry_kind(name);
  if (standing != EntryKind::missing && standing != EntryKind::file) console_.fatal(kNotRegularMessage, {name});
  if (const PendingMove* earlier = pending_for(name, false)) drop(earlier);  // moved there, then removed
  if (standing == EntryKind::missing || pending_for(name, true)) return;
  moves_.push_back(PendingMove{{}, name, slot_name({}, stream::kBackupPrefix, next_slot_++)});
}

void Transaction::commit(const FileIdentity& program) {
  if (moves_.size() == 1 && !moves_.front().removal() && !staged_elsewhere(moves_.front())) {
    // One rename replaces one file atomically: no journal is needed.
    const PendingMove& m = moves_.front();
    if (const auto error = platform_.rename_file(m.staged, m.final_name))
      refuse_move(console_, m.staged, m.final_name, error->reason);
    platform_.sync_directory_of(m.final_name);
  } else if (!moves_.empty()) {
    // The staged names must be on the disk before a journal that names them.
    sync_directories(platform_, moves_, &PendingMove::staged, true);
    // The moves go into the journal and come back wherever the run's
    // discard must still remove their staged files.
    Journal journal{program, std::move(moves_)};
    moves_.clear();
    IoError why;
    const std::string text = encode_journal(journal);
    auto draft = platform_.create_exclusive(kJournalDraftName, why);
    std::optional<IoError> error;
    if (!draft) error = why;
    if (!error) error = draft->write(text.data(), text.size());
    if (!error) error = draft->close();
    if (!error) error = platform_.rename_file(kJournalDraftName, kJournalName);
    if (error) {
      platform_.remove_file(kJournalDraftName);
      moves_ = std::move(journal.moves);
      console_.fatal(kJournalNotWrittenMessage, {kJournalName, error->reason});
    }
    platform_.sync_directory_of(kJournalName);

    bool clean = true;
    if (const auto failure = put_in_place(platform_, journal, clean)) {
      if (clean) {
        remove_journal(platform_);
        moves_ = std::move(journal.moves);
      } else {
        written_.clear();  // the journal stays: the next run finishes or undoes the commit
        made_directories_.clear();
      }
      report(console_, *failure);
    }
    remove_journal(platform_);
  }
  committed_ = true;
}

void Transaction::discard() {
  if (committed_) return;
  if (open_target_ != nullptr) open_target_->abandon();
  for (const Written& w : written_) platform_.remove_file(w.name);
  for (const PendingMove& m : moves_) platform_.remove_file(m.staged);  // a removal's empty name is no file
  for (auto it = made_directories_.rbegin(); it != made_directories_.rend(); ++it) platform_.remove_directory(*it);
  written_.clear();
  moves_.clear();
  made_directories_.clear();
}

std::optional<FileIdentity> finish_interrupted_commit(Platform& platform, Console& console) {
  const std::optional<std::string> text = read_journal_file(platform, kJournalName);
  if (!text) {
    // A journal never completed: its commit never began.
    if (const auto draft = read_journal_file(platform, kJournalDraftName)) discard_unbegun_commit(platform, *draft);
    platform.remove_file(kJournalDraftName);
    return std::nullopt;
  }
  auto journal = decode_journal(*text);
  if (!journal || !names_are_safe(platform, *journal)) {
    console.message(kDiscardingInterruptedMessage);
    discard_unbegun_commit(platform, *text);
    remove_journal(platform);
    console.message(kCompletedMessage);
    return std::nullopt;
  }

  console.message(kCompletingInterruptedMessage);
  bool clean = true;
  if (const auto failure = put_in_place(platform, *journal, clean)) {
    if (clean) {
      for (const PendingMove& m : journal->moves) platform.remove_file(m.staged);  // a removal's names none
      remove_journal(platform);
    }
    report(console, *failure);
  }
  remove_journal(platform);
  console.message(kCompletedMessage);
  return journal->program;
}

}  // namespace velmora::applier
