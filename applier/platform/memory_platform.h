// A platform held in memory: files in a map by name, the directories that
// hold them, the console into two strings and a free-space figure of the
// caller's. The applier's tests, the fuzzer and the composer's check of every
// stream it writes run the real interpreter on it, with no disk involved.
//
// Names are the stream's DOS names, resolved as the host platform resolves
// them: "\" read as "/", and a component that matches no entry exactly
// taken as an entry of its directory that differs only in ASCII letter case.
// Files behave as on a disk: a file open for reading keeps what it opened
// when its name is removed or replaced, two names may share one file (a
// hard link), a file may be read-only and executable (attributes that
// copy_attributes and a copied second name pass on, and that no rename, removal or creation over
// the file minds, as on the hosts), and a full disk (a capacity) fails
// writes the way the host's does. platform_contract_test.cpp holds this
// model and each host platform to the same cases.
//
// Where the model differs from a disk, it is in what the applier never
// does: replacing a file open for reading works (as on POSIX; Windows
// refuses, and the applier's readers are closed before its commit); a file
// given its own name as a second name is kept (the hosts remove that name
// first and so lose the file; the applier's second names are its own
// `_old`/`_new` names); renaming or linking a directory or a special file
// fails; and removing a name whose directory is a file is no error (POSIX
// says "not a directory"; the applier removes names only in directories it
// made or found).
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "applier/platform/platform.h"

namespace velmora::applier {

class MemoryPlatform final : public Platform {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // What the crash switch throws: the run stops where it is.
  struct Crash {};

  // `program_name` is the file opened as the patch file (put there with
  // add_file).
  explicit MemoryPlatform(std::string program_name = "patch.exe");

  // Adds or replaces the file `name`; its directories exist from now on.
  void add_file(std::string_view name, Bytes content);
  // Serves the file `name` to open_for_reading from `open`, one reader a
  // call: a file too large to hold, such as a program of many GiB whose
  // bytes a reader makes up as they are read. Only reading knows it.
  void add_file_reader(std::string_view name, std::function<std::unique_ptr<InputFile>()> open) {
    readers_[resolve(name)] = std::move(open);
  }
  // Puts the file `name` there with `bytes` kept outside the platform (the
  // caller keeps them alive and unchanged while the platform lives): a file
  // too large to copy, such as the composer's proof's old versions. It is
  // renamed, linked, copied and read as any file; its bytes are never
  // copied into the platform.
  void add_outside_file(std::string_view name, std::span<const std::uint8_t> bytes);
  // The next file created at `name` is compared with `expected` as it is
  // written instead of being kept: it holds only its size and whether each
  // byte agreed, and reads give the bytes of `expected` it agreed with.
  // Calls for one name are taken in turn, one by each creation there. For
  // files too large to hold twice; holds() tells the outcome.
  void expect_file(std::string_view name, std::span<const std::uint8_t> expected);
  // Whether the file `name` holds exactly `bytes` (any kind of file above).
  bool holds(std::string_view name, std::span<const std::uint8_t> bytes) const;
  // Makes the directory `name` and every directory above it.
  void add_directory(std::string_view name);
  // Puts at `name` something that is neither a file nor a directory: what a
  // FIFO, a device or a link is to the applier.
  void add_special(std::string_view name);
  // Sets or clears the read-only attribute of the file `name`.
  void set_read_only(std::string_view name, bool read_only);
  // The content of the file `name`, or null when there is none or its
  // bytes are outside or were only compared (holds() tells those). Two
  // names of one file (a hard link) give the same pointer.
  const Bytes* file(std::string_view name) const;
  // Whether the file `name` is read-only (false when there is none).
  bool read_only(std::string_view name) const;
  // Whether the file `name` is executable (false when there is none).
  bool executable(std::string_view name) const;
  // Whether anything stands at `name`.
  bool exists(std::string_view name) const;
  // Every file's name, in byte order.
  std::vector<std::string> file_names() const;
  // Creates the file `name` holding `content`, as create_exclusive and one
  // write would (one step, the capacity minded, nothing synced), taking
  // the bytes over instead of copying them. take_file removes the file
  // `name` as remove_file does and gives its content back when nothing
  // else holds the file (a second name, a reader, a copy of the platform);
  // otherwise, or when there is no such file, nothing. The front end
  // stores and removes a 50 MB probe at every press; these keep the tests
  // that press thousands of times from copying it each time.
  std::optional<IoError> create_holding(std::string_view name, Bytes content);
  Bytes take_file(std::string_view name);

  // The free space reported; nothing makes the query fail.
  void set_free_space(std::optional<std::uint64_t> bytes) { free_space_ = bytes; }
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
  // content as of their last sync (the model above).
  void lose_power();

  std::string own_program_path() override { return program_name_; }
  std::unique_ptr<InputFile> open_for_reading(std::string_view name, OpenFailure* why = nullptr) override;
  std::unique_ptr<OutputFile> create_exclusive(std::string_view name, IoError& why) override;
  EntryKind entry_kind(std::string_view name) override;
  bool stays_inside(std::string_view name) override;
  bool make_directory(std::string_view name) override;
  void remove_directory(std::string_view name) override;
  std::optional<IoError> rename_file(std::string_view from, std::string_view to) override;
  std::optional<IoError> remove_file(std::string_view name) override;
  std::optional<IoError> link_file(std::string_view from, std::string_view to) override;
  // No file-changing call: the model answers from refuse_links().
  bool has_hard_links() override { return !links_refused_; }
  std::optional<IoError> copy_attributes(std::string_view from, std::string_view to) override;
  std::optional<IoError> set_executable(std::string_view name, bool executable) override;
  void sync_directory_of(std::string_view name) override;
  bool lock_current_directory() override { return !lock_held_elsewhere_; }
  std::optional<std::uint64_t> free_space() override { return free_space_; }
  void write_stdout(std::string_view text) override { out += text; }
  bool stdout_is_console() override { return console_; }
  // Makes standard output a console (true) or a pipe (false, as at first).
  void set_console(bool on) { console_ = on; }
  void write_stderr(std::string_view text) override { err += text; }

  // Everything written to the console so far.
  std::string out;
  std::string err;

 private:
  // A file: what it holds, what it held at its last sync, and its one
  // attribute (the attributes are on the disk once set, as the hosts'
  // metadata is in the file's own sync or the rename that follows).
  struct Node {
    Bytes data;
    Bytes synced;
    bool read_only = false;
    bool executable = false;
    // An outside file's bytes, or the bytes a compared file is checked
    // against (data and synced stay empty for both; they survive a power
    // loss whole).
    std::span<const std::uint8_t> outside;
    bool compared = false;
    std::uint64_t compared_size = 0;  // bytes written to a compared file
    bool agreed = true;               // every byte written so far matched

    // The bytes the file holds now.
    std::span<const std::uint8_t> content() const;
  };
  using Entries = std::map<std::string, std::shared_ptr<Node>, std::less<>>;
  friend class MemoryOutputFile;

  // Counts one file-changing call; throws Crash when it is the one the
  // switch is set to.
  void step();
  // Counts one call and puts a new, empty file at `name`, or says why it
  // can't.
  std::shared_ptr<Node> new_file(std::string_view name, IoError& why);
  // Bytes a write may still add before the capacity is reached.
  std::uint64_t room() const;
  // The stored name that `dos_name` resolves to.
  std::string resolve(std::string_view dos_name) const;
  // Whether anything is stored under the name.
  bool entry_exists(const std::string& name) const;
  // The smallest entry of `directory` equal to `component` but for letter case.
  std::optional<std::string> entry_ignoring_case(const std::string& directory, std::string_view component) const;
  // Whether the directory holding `name` exists ("" holds top-level names).
  bool parent_exists(const std::string& name) const;
  // Bytes held by all files.
  std::uint64_t used() const;

  std::string program_name_;
  Entries files_;
  Entries durable_;  // the entries as of their directory's last sync
  std::set<std::string, std::less<>> directories_;
  std::set<std::string, std::less<>> specials_;
  std::optional<std::uint64_t> free_space_ = std::uint64_t{1} << 40;
  std::optional<std::uint64_t> capacity_;
  bool lock_held_elsewhere_ = false;
  std::set<std::string, std::less<>> refused_rename_targets_;
  std::map<std::string, std::vector<std::span<const std::uint8_t>>, std::less<>> expected_;
  bool links_refused_ = false;
  bool console_ = false;
  std::map<std::string, std::function<std::unique_ptr<InputFile>()>, std::less<>> readers_;
  bool counting_ = true;
  std::uint64_t steps_ = 0;
  std::uint64_t crash_step_ = 0;
  std::uint64_t created_ = 0;
};

}  // namespace velmora::applier
