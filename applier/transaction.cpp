#include "applier/transaction.h"

#include <algorithm>
#include "common/dos_name.h"

namespace velmora::applier {
namespace {

// The directory part of a name with its separator ("" for a top-level name).
std::string directory_part(std::string_view name) {
  const std::size_t slash = name.find_last_of("\\/");
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash + 1));
}

struct MoveFailure {
  std::string from;
  std::string to;
  std::string reason;
};

// Takes back the moves [0, count) of a commit that could not finish: each
// final name gets its old file (or none) again, each new file waits under
// its staged name. Returns whether every step succeeded.
bool take_back(Platform& platform, const std::vector<PendingMove>& moves, std::size_t count) {
  bool clean = true;
  for (std::size_t k = count; k-- > 0;) {
    const PendingMove& m = moves[k];
    if (platform.entry_kind(m.staged) == EntryKind::missing && platform.entry_kind(m.final_name) == EntryKind::file)
      clean = !platform.rename_file(m.final_name, m.staged) && clean;
    if (platform.entry_kind(m.backup) == EntryKind::file)
      clean = !platform.rename_file(m.backup, m.final_name) && clean;
  }
  return clean;
}

// Puts every staged file in place, its old file stepping aside to its backup
// name first. Moves already done (by a run that ended in the middle) are
// skipped. When one can't be done, those done are taken back.
std::optional<MoveFailure> put_in_place(Platform& platform, const std::vector<PendingMove>& moves, bool& clean) {
  clean = true;
  for (std::size_t k = 0; k < moves.size(); ++k) {
    const PendingMove& m = moves[k];
    if (platform.entry_kind(m.staged) != EntryKind::file) continue;  // in place already
    std::optional<IoError> error;
    if (platform.entry_kind(m.final_name) == EntryKind::file && platform.entry_kind(m.backup) == EntryKind::missing)
      error = platform.rename_file(m.final_name, m.backup);
    if (!error) error = platform.rename_file(m.staged, m.final_name);
    if (error) {
      clean = take_back(platform, moves, k + 1);
      return MoveFailure{m.staged, m.final_name, error->reason};
    }
  }
  for (const PendingMove& m : moves) platform.sync_directory_of(m.final_name);
  for (const PendingMove& m : moves) platform.remove_file(m.backup);
  return std::nullopt;
}

// Once every file is in place the journal has no more to do; a crash that
// loses its removal leaves one whose moves are all done.
void remove_journal(Platform& platform) { platform.remove_file(kJournalName); }

[[noreturn]] void report(Console& console, const MoveFailure& failure) {
  console.fatal("can't move %s to %s: %s", {failure.from, failure.to, failure.reason});
}

}  // namespace

std::string Transaction::reading_name(std::string_view name) const {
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

std::unique_ptr<OutputFile> Transaction::create_target(const std::string& name) {
  IoError why;
  auto file = platform_.create_exclusive(name, why);
  if (!file) console_.fatal("couldn't open %s", {name});
  written_[dos_name_key(name)] = Written{name, false};
  return file;
}

void Transaction::verified(const std::string& name) {
  const auto it = written_.find(dos_name_key(name));
  if (it != written_.end()) it->second.verified = true;
}

void Transaction::make_directories(const std::string& name) {
  for (std::size_t at = name.find_first_of("\\/"); at != std::string::npos; at = name.find_first_of("\\/", at + 1)) {
    const std::string directory = name.substr(0, at);
    if (platform_.make_directory(directory)) made_directories_.push_back(directory);
  }
}

void Transaction::move(const std::string& from, const std::string& to) {
  const auto written = written_.find(dos_name_key(from));
  if (written == written_.end()) console_.fatal("can't move %s to %s: this update did not write it", {from, to});
  if (!written->second.verified) console_.fatal("can't move %s to %s: it is not verified", {from, to});

  make_directories(to);
  if (platform_.entry_kind(to) == EntryKind::directory)
    console_.fatal("can't move %s to %s: %s", {from, to, "a directory has that name"});
  const std::string slot = std::to_string(next_slot_++);
  PendingMove move{directory_part(to) + "_new" + slot + ".$$$", to, directory_part(to) + "_old" + slot + ".$$$"};
  if (const auto error = platform_.rename_file(written->second.name, move.staged))
    console_.fatal("can't move %s to %s: %s", {from, to, error->reason});
  written_.erase(written);
  if (platform_.entry_kind(to) == EntryKind::file)
    if (const auto error = platform_.copy_attributes(to, move.staged))
      console_.fatal("can't move %s to %s: %s", {from, to, error->reason});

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
      console_.fatal("can't move %s to %s: %s", {m.staged, m.final_name, error->reason});
    platform_.sync_directory_of(m.final_name);
  } else if (!moves_.empty()) {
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
      console_.fatal("can't write the journal %s: %s", {kJournalName, error->reason});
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
  for (const auto& entry : written_) platform_.remove_file(entry.second.name);
  for (const PendingMove& m : moves_) platform_.remove_file(m.staged);
  for (auto it = made_directories_.rbegin(); it != made_directories_.rend(); ++it) platform_.remove_directory(*it);
  written_.clear();
  moves_.clear();
  made_directories_.clear();
}

std::optional<FileIdentity> finish_interrupted_commit(Platform& platform, Console& console) {
  auto file = platform.open_for_reading(kJournalName);
  if (!file) {
    platform.remove_file(kJournalDraftName);  // a journal never completed: its commit never began
    return std::nullopt;
  }
  constexpr std::uint64_t kMostJournal = 16 << 20;
  std::string text(static_cast<std::size_t>(std::min(file->size(), kMostJournal)), '\0');
  const std::int64_t got = file->read_at(0, text.data(), text.size());
  file.reset();
  const auto journal = got == static_cast<std::int64_t>(text.size()) ? decode_journal(text) : std::nullopt;
  if (!journal) console.fatal("the journal %s of an interrupted update is damaged", {kJournalName});

  console.message("completing an interrupted update ... ");
  bool clean = true;
  if (const auto failure = put_in_place(platform, journal->moves, clean)) {
    if (clean) {
      for (const PendingMove& m : journal->moves) platform.remove_file(m.staged);
      remove_journal(platform);
    }
    report(console, *failure);
  }
  remove_journal(platform);
  console.message("completed\n");
  return journal->program;
}

}  // namespace velmora::applier
