#include "applier/transaction.h"

#include <algorithm>

#include "applier/messages.h"
#include "common/dos_name.h"
#include "common/text_format.h"
#include "stream/format/stream_format.h"

namespace velmora::applier {
namespace {

// The directory part of a name with its separator ("" for a top-level name).
std::string directory_part(std::string_view name) {
  const std::size_t slash = name.find_last_of("\\/");
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash + 1));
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

struct MoveFailure {
  std::string from;
  std::string to;
  std::string reason;
};

// Where one move of a commit stands is told by which of its names exist,
// and every step keeps the final name holding a whole file, old or new:
//   staged there, no backup:  not begun (the final name holds the old file)
//   staged there, backup:     the old file has its second name; still old
//   staged gone, backup:      the new file is in place, the old one kept
//   staged gone, no backup:   done (or a created file in place)
// So a run that finishes a commit needs nothing but the names to go on.

bool is_file(Platform& platform, std::string_view name) { return platform.entry_kind(name) == EntryKind::file; }

// Puts one staged file in place: the old file first gets its backup name
// as a second name, then the new one replaces it in one rename.
std::optional<IoError> put_one(Platform& platform, const PendingMove& m) {
  if (!is_file(platform, m.staged)) return std::nullopt;  // in place already
  if (is_file(platform, m.final_name) && !is_file(platform, m.backup))
    if (auto error = platform.link_file(m.final_name, m.backup)) return error;
  return platform.rename_file(m.staged, m.final_name);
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

// Takes back the moves [0, count) of a commit that could not finish.
// Returns whether every step succeeded.
bool take_back(Platform& platform, const std::vector<PendingMove>& moves, std::size_t count) {
  bool clean = true;
  for (std::size_t k = count; k-- > 0;) clean = take_back_one(platform, moves[k]) && clean;
  sync_directories(platform, moves, &PendingMove::final_name, false);
  return clean;
}

// Puts every staged file in place. Moves already done (by a run that ended
// in the middle) are skipped. When one can't be done, those done are taken
// back. The old files' backup names go once every new file is on the disk.
std::optional<MoveFailure> put_in_place(Platform& platform, const std::vector<PendingMove>& moves, bool& clean) {
  clean = true;
  for (std::size_t k = 0; k < moves.size(); ++k) {
    if (const auto error = put_one(platform, moves[k])) {
      clean = take_back(platform, moves, k + 1);
      return MoveFailure{moves[k].staged, moves[k].final_name, error->reason};
    }
  }
  sync_directories(platform, moves, &PendingMove::final_name, false);
  // A backup lives beside its final name. Those outside the journal's
  // directory must be gone for good before the journal goes.
  for (const PendingMove& m : moves) platform.remove_file(m.backup);
  sync_directories(platform, moves, &PendingMove::final_name, true);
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
  return std::all_of(journal.moves.begin(), journal.moves.end(), [&](const PendingMove& m) {
    return safe(m.staged) && safe(m.final_name) && safe(m.backup);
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

[[noreturn]] void report(Console& console, const MoveFailure& failure) {
  refuse_move(console, failure.from, failure.to, failure.reason);
}

}  // namespace

std::string Transaction::reading_name(std::string_view name, bool as_before_commit) const {
  if (as_before_commit) return std::string(name);
  const std::string key = dos_name_key(name);
  for (const PendingMove& m : moves_)
    if (dos_name_key(m.final_name) == key) return m.staged;
  return std::string(name);
}

PendingMove* Transaction::pending_for(std::string_view name) {
  const std::string key = dos_name_key(name);
  for (PendingMove& m : moves_)
    if (dos_name_key(m.final_name) == key) return &m;
  return nullptr;
}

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
  written_.push_back(Written{std::move(key), name, false});
  return std::make_unique<OpenTarget>(std::move(file), open_target_);
}

std::vector<Transaction::Written>::iterator Transaction::written_at(std::string_view key) {
  auto it = written_.begin();
  while (it != written_.end() && it->key != key) ++it;
  return it;
}

void Transaction::verified(const std::string& name) {
  const auto it = written_at(dos_name_key(name));
  if (it != written_.end()) it->verified = true;
}

void Transaction::make_directories(const std::string& name) {
  for (std::size_t at = name.find_first_of("\\/"); at != std::string::npos; at = name.find_first_of("\\/", at + 1)) {
    const std::string directory = name.substr(0, at);
    if (platform_.make_directory(directory)) made_directories_.push_back(directory);
  }
}

void Transaction::move(const std::string& from, const std::string& to) {
  const auto written = written_at(dos_name_key(from));
  if (written == written_.end()) refuse_move(console_, from, to, kMoveNotWrittenReason);
  if (!written->verified) refuse_move(console_, from, to, kMoveNotVerifiedReason);

  make_directories(to);
  if (platform_.entry_kind(to) == EntryKind::directory)
    refuse_move(console_, from, to, kMoveOntoDirectoryReason);
  const std::string slot = decimal(next_slot_++);
  PendingMove move{directory_part(to) + "_new" + slot + ".$$$", to, directory_part(to) + "_old" + slot + ".$$$"};
  if (const auto error = platform_.rename_file(written->name, move.staged))
    refuse_move(console_, from, to, error->reason);
  written_.erase(written);
  if (platform_.entry_kind(to) == EntryKind::file)
    if (const auto error = platform_.copy_attributes(to, move.staged))
      refuse_move(console_, from, to, error->reason);

  if (PendingMove* earlier = pending_for(to)) {  // moved there twice: the later file wins
    platform_.remove_file(earlier->staged);
    *earlier = std::move(move);
  } else {
    moves_.push_back(std::move(move));
  }
}

void Transaction::commit(const FileIdentity& program) {
  if (moves_.size() == 1) {
    // One rename replaces one file atomically: no journal is needed.
    const PendingMove& m = moves_.front();
    if (const auto error = platform_.rename_file(m.staged, m.final_name))
      refuse_move(console_, m.staged, m.final_name, error->reason);
    platform_.sync_directory_of(m.final_name);
  } else if (!moves_.empty()) {
    // The staged names must be on the disk before a journal that names them.
    sync_directories(platform_, moves_, &PendingMove::staged, true);
    IoError why;
    const std::string journal = encode_journal({program, moves_});
    auto draft = platform_.create_exclusive(kJournalDraftName, why);
    std::optional<IoError> error;
    if (!draft) error = why;
    if (!error) error = draft->write(journal.data(), journal.size());
    if (!error) error = draft->close();
    if (!error) error = platform_.rename_file(kJournalDraftName, kJournalName);
    if (error) {
      platform_.remove_file(kJournalDraftName);
      console_.fatal(kJournalNotWrittenMessage, {kJournalName, error->reason});
    }
    platform_.sync_directory_of(kJournalName);

    bool clean = true;
    if (const auto failure = put_in_place(platform_, moves_, clean)) {
      if (clean) {
        remove_journal(platform_);
      } else {
        moves_.clear();  // the journal stays: the next run finishes or undoes the commit
        written_.clear();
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
  for (const PendingMove& m : moves_) platform_.remove_file(m.staged);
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
  if (const auto failure = put_in_place(platform, journal->moves, clean)) {
    if (clean) {
      for (const PendingMove& m : journal->moves) platform.remove_file(m.staged);
      remove_journal(platform);
    }
    report(console, *failure);
  }
  remove_journal(platform);
  console.message(kCompletedMessage);
  return journal->program;
}

}  // namespace velmora::applier
