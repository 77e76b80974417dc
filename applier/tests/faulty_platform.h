// The in-memory platform with the faults the tests put a run through: a
// crash switch that stops it at its N-th file-changing call, a power loss
// that drops what was not yet on the disk, a full disk, renames and links
// refused, a lock held by another run, and program files too large to hold
// made up as they are read. The applier's tests (the platform contract
// among them) and the front end's run on it; the tools' in-memory runs (the
// composer's check of a stream) take the model below it as it is. It adds
// to the model only through the model's hooks and the platform's calls.
//
// Crashes, for tests that stop a run at every step. A crash switch stops the
// run at the N-th file-changing call (create, write, sync, rename, link,
// remove, make or remove a directory, set attributes, sync a directory) by
// throwing Crash from it before it does anything: as with a kill, nothing is
// cleaned up. A power loss may also drop what was not yet on the disk; the
// file system modelled is a strict one:
// - a file's content survives as of its last sync (a file never synced
//   comes back empty);
// - a directory's entries survive as of its last directory sync: names
//   made, removed, renamed or linked in it since then are undone together;
// - a directory, once made, survives, as do files and directories added by
//   the test (add_file, add_directory), which count as synced.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "applier/platform/memory_platform.h"

namespace velmora::applier {

class FaultyPlatform final : public MemoryPlatform {
 public:
  // What the crash switch throws: the run stops where it is.
  struct Crash {};

  // `program_name` is the file opened as the patch file.
  explicit FaultyPlatform(std::string program_name = "patch.exe") : MemoryPlatform(std::move(program_name)) {}

  // Arms the crash switch: the `step`-th file-changing call counted from
  // now throws Crash and does nothing. 0 disarms it. A crash disarms it.
  void crash_at(std::uint64_t step) { crash_step_ = step == 0 ? 0 : steps_ + step; }
  // Calls are counted (and may crash) only while counting is on, as it is
  // from the start.
  void set_counting(bool on) { counting_ = on; }
  // File-changing calls counted so far.
  std::uint64_t steps() const { return steps_; }
  // Files created so far (create_exclusive), counted or not: a run that
  // wrote nothing created none.
  std::uint64_t created() const { return created_; }
  // What a power loss leaves: every directory's entries and every file's
  // content as of their last sync (the top of this file).
  void lose_power();

  // Bytes all files together may hold; a write beyond fails as on a full
  // disk, whatever free space is reported (as when another program fills
  // the disk meanwhile). Unset: no limit.
  void set_capacity(std::optional<std::uint64_t> bytes) { capacity_ = bytes; }
  // Makes the directory lock seem held by another run.
  void hold_lock_elsewhere() { lock_held_elsewhere_ = true; }
  // Makes every rename onto `name` fail, as where the runner may not write.
  void refuse_renames_onto(std::string_view name) { refused_rename_targets_.insert(resolve(name)); }
  // Lets renames onto every name succeed again.
  void accept_renames() { refused_rename_targets_.clear(); }
  // Makes link_file fail as on a file system without hard links, so that
  // it copies instead.
  void refuse_links() { links_refused_ = true; }
  // Serves the file `name` to open_for_reading from `open`, one reader a
  // call: a file too large to hold, such as a program of many GiB whose
  // bytes a reader makes up as they are read. Only reading knows it.
  void add_file_reader(std::string_view name, std::function<std::unique_ptr<InputFile>()> open) {
    readers_[resolve(name)] = std::move(open);
  }

  // Creates the file `name` holding `content`, as create_exclusive and one
  // write would (a step each, the capacity minded, nothing synced), taking
  // the bytes over instead of copying them. take_file removes the file
  // `name` as remove_file does and gives its content back when nothing
  // else holds the file (a second name, a reader, a copy of the platform);
  // otherwise, or when there is no such file, nothing. The front end's
  // tests store and remove a 50 MB probe at every press; these keep the
  // tests that press thousands of times from copying it each time.
  std::optional<IoError> create_holding(std::string_view name, Bytes content);
  Bytes take_file(std::string_view name);

  // A name given a reader (add_file_reader) is opened through it.
  std::unique_ptr<InputFile> open_for_reading(std::string_view name, OpenFailure* why = nullptr) override;
  // Counts the file created; nothing of it is on the disk until its close.
  std::unique_ptr<OutputFile> create_exclusive(std::string_view name, IoError& why) override;
  // Refused onto the names refuse_renames_onto gave, once the file to
  // rename is found (a step all the same).
  std::optional<IoError> rename_file(std::string_view from, std::string_view to) override;
  // No file-changing call: answered from refuse_links().
  bool has_hard_links() override { return !links_refused_; }
  // Puts the entries of the directory on the disk, for a power loss to keep.
  void sync_directory_of(std::string_view name) override;
  // Refused after hold_lock_elsewhere().
  bool lock_current_directory() override { return !lock_held_elsewhere_; }

 private:
  // Counts the step; throws Crash when it is the one the switch is set to.
  void changing() override;
  // set_capacity's figure.
  std::optional<std::uint64_t> capacity() const override { return capacity_; }
  // A file the test put there is on the disk, name and bytes.
  void placed(const std::string& name, const std::shared_ptr<Node>& file) override { durable_[name] = file; }
  // Its bytes so far are on the disk.
  void closed(const std::shared_ptr<Node>& file) override;

  Entries durable_;  // the entries as of their directory's last sync
  // Of each file a run created, the bytes on the disk: as many as it held
  // at its last close (none before). A file put there whole is not here.
  std::map<std::weak_ptr<Node>, std::uint64_t, std::owner_less<>> synced_sizes_;
  std::optional<std::uint64_t> capacity_;
  bool lock_held_elsewhere_ = false;
  std::set<std::string, std::less<>> refused_rename_targets_;
  bool links_refused_ = false;
  std::map<std::string, std::function<std::unique_ptr<InputFile>()>, std::less<>> readers_;
  bool counting_ = true;
  std::uint64_t steps_ = 0;
  std::uint64_t crash_step_ = 0;
  std::uint64_t created_ = 0;
};

}  // namespace velmora::applier
