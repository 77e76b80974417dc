// A platform held in memory: files in a map by name, the directories that
// hold them, the console into two strings and a free-space figure of the
// caller's. The composer's check of every stream it writes, the fuzzer and
// the applier's tests run the real interpreter on it, with no disk involved
// (applier/in_memory_run.h).
//
// Names are the stream's DOS names, resolved as the host platform resolves
// them: "\" read as "/", and a component that matches no entry exactly
// taken as an entry of its directory that differs only in ASCII letter case.
// Files behave as on a disk: a file open for reading keeps what it opened
// when its name is removed or replaced, two names may share one file (a
// hard link), and a file may be read-only and executable (attributes that
// copy_attributes and a copied second name pass on, and that no rename,
// removal or creation over the file minds, as on the hosts). A file's bytes
// are its own, bytes kept outside the platform, or only compared with the
// bytes it should hold as they are written (for files too large to copy).
// platform_contract_test.cpp holds this model and each host platform to the
// same cases.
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
// The model is a healthy disk that never fills and never loses power. What
// the tests put a run through (a stop at any step, a power loss, a full
// disk, refused renames and links, a lock held elsewhere) is a layer above
// it (applier/tests/faulty_platform.h), built on the protected hooks below.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "applier/platform/platform.h"

namespace velmora::applier {

class MemoryPlatform : public Platform {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // `program_name` is the file opened as the patch file (put there with
  // add_file).
  explicit MemoryPlatform(std::string program_name = "patch.exe");

  // Adds or replaces the file `name`; its directories exist from now on.
  void add_file(std::string_view name, Bytes content);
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

  // The free space reported; nothing makes the query fail.
  void set_free_space(std::optional<std::uint64_t> bytes) { free_space_ = bytes; }
  // Makes standard output a console (true) or a pipe (false, as at first).
  void set_console(bool on) { console_ = on; }

  std::string own_program_path() override { return program_name_; }
  std::unique_ptr<InputFile> open_for_reading(std::string_view name, OpenFailure* why = nullptr) override;
  std::unique_ptr<OutputFile> create_exclusive(std::string_view name, IoError& why) override;
  EntryKind entry_kind(std::string_view name) override;
  bool stays_inside(std::string_view name) override;
  bool make_directory(std::string_view name) override;
  void remove_directory(std::string_view name) override;
  std::optional<IoError> rename_file(std::string_view from, std::string_view to) override;
  std::optional<IoError> remove_file(std::string_view name) override;
  // A hard link where has_hard_links() says the file system has them, else
  // a whole copy given the name in one step.
  std::optional<IoError> link_file(std::string_view from, std::string_view to) override;
  // No file-changing call: the model has hard links.
  bool has_hard_links() override { return true; }
  std::optional<IoError> copy_attributes(std::string_view from, std::string_view to) override;
  std::optional<IoError> set_executable(std::string_view name, bool executable) override;
  // Its entries are on the disk as they are made: only a step.
  void sync_directory_of(std::string_view name) override;
  // No other run shares the model's directory.
  bool lock_current_directory() override { return true; }
  std::optional<std::uint64_t> free_space() override { return free_space_; }
  void write_stdout(std::string_view text) override { out += text; }
  bool stdout_is_console() override { return console_; }
  void write_stderr(std::string_view text) override { err += text; }

  // Everything written to the console so far.
  std::string out;
  std::string err;

 protected:
  // A file's bytes kept outside the platform (add_outside_file).
  struct Outside {
    std::span<const std::uint8_t> bytes;
  };
  // A file compared as it is written (expect_file): the bytes it is checked
  // against, how many were written and whether every one matched.
  struct Compared {
    std::span<const std::uint8_t> expected;
    std::uint64_t written = 0;
    bool agreed = true;
  };
  // A file: its bytes, kept in one of the three ways, and its two
  // attributes (on the disk once set, as the hosts' metadata is in the
  // file's own sync or the rename that follows).
  struct Node {
    std::variant<Bytes, Outside, Compared> storage;
    bool read_only = false;
    bool executable = false;

    // The bytes the file holds now.
    std::span<const std::uint8_t> content() const;
    // The bytes it takes on the disk (a compared file's count, agreed or not).
    std::uint64_t size_on_disk() const;
  };
  // Files by stored name ("/" between directories); two names of one file
  // share its node.
  using Entries = std::map<std::string, std::shared_ptr<Node>, std::less<>>;

  // The hooks a layer of faults builds on; the model's own do nothing.
  //
  // Called by every file-changing call (create, write, close, rename, link,
  // remove, make or remove a directory, set attributes, sync a directory)
  // before it changes anything, though not by a creation refused for its
  // name. What it throws leaves the call undone.
  virtual void changing() {}
  // Bytes all files together may hold: a write beyond fails as on a full
  // disk, and so does a copy that would go beyond. Nothing: no limit.
  virtual std::optional<std::uint64_t> capacity() const { return std::nullopt; }
  // The caller put `file` at the stored name `name` (add_file,
  // add_outside_file): on the disk as it is, name and bytes.
  virtual void placed(const std::string& /*name*/, const std::shared_ptr<Node>& /*file*/) {}
  // A file the platform created was closed: what was written is on the disk.
  virtual void closed(const std::shared_ptr<Node>& /*file*/) {}

  // The stored name that `dos_name` resolves to.
  std::string resolve(std::string_view dos_name) const;
  // The directory part of a stored name, "" for a top-level name.
  static std::string directory_of(const std::string& name);
  // Every file by stored name, for a layer to keep and restore.
  Entries& entries() { return files_; }
  // Bytes a write may still add before the capacity is reached.
  std::uint64_t room() const;

 private:
  friend class MemoryOutputFile;

  // Puts a new file at `name` (a step): empty, or compared where
  // expect_file asked for it. Null, with the reason in `why`, when it can't.
  std::shared_ptr<Node> new_file(std::string_view name, IoError& why);
  // Puts `file` at `name` for the caller (add_file, add_outside_file).
  void place(std::string_view name, std::shared_ptr<Node> file);
  // Whether anything is stored under the name.
  bool entry_exists(const std::string& name) const;
  // The smallest entry of `directory` equal to `component` but for letter case.
  std::optional<std::string> entry_ignoring_case(const std::string& directory, std::string_view component) const;
  // Whether the directory holding `name` exists ("" holds top-level names).
  bool parent_exists(const std::string& name) const;
  // Why the file `source` can't take the second name or new name `target`
  // (no such file, a directory there, no directory for it), or nothing.
  std::optional<IoError> naming_refusal(const std::string& source, const std::string& target) const;
  // Bytes held by all files.
  std::uint64_t used() const;

  std::string program_name_;
  Entries files_;
  std::set<std::string, std::less<>> directories_;
  std::set<std::string, std::less<>> specials_;
  std::map<std::string, std::vector<std::span<const std::uint8_t>>, std::less<>> expected_;
  std::optional<std::uint64_t> free_space_ = std::uint64_t{1} << 40;
  bool console_ = false;
};

}  // namespace velmora::applier
