// A platform held in memory: files in a map by name, the directories that
// hold them, the console into two strings and a free-space figure of the
// caller's. The applier's tests, the fuzzer and the composer's check of every
// stream it writes run the real interpreter on it, with no disk involved.
//
// Names are the stream's DOS names, resolved as the host platform resolves
// them: "\" read as "/", and a component that matches no entry exactly
// taken as an entry of its directory that differs only in ASCII letter case.
// Files behave as on a disk: a file open for reading sees later writes to the
// same file, a name emptied by `create_for_writing` keeps its file, and a
// replaced name gets the other file while readers keep the one they opened.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "applier/platform.h"

namespace velmora::applier {

class MemoryPlatform final : public Platform {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // `program_name` is the file opened as the patch file (put there with
  // add_file).
  explicit MemoryPlatform(std::string program_name = "patch.exe");

  // Adds or replaces the file `name`; its directories exist from now on.
  void add_file(std::string_view name, Bytes content);
  // Removes the file `name`, if there is one.
  void remove_file(std::string_view name);
  // Makes the directory `name` and every directory above it.
  void add_directory(std::string_view name);
  // The content of the file `name`, or null when there is none.
  const Bytes* file(std::string_view name) const;
  // Whether `name` is a file or a directory.
  bool exists(std::string_view name) const;
  // Every file's name, in byte order.
  std::vector<std::string> file_names() const;

  // The free space reported; nothing makes the query fail.
  void set_free_space(std::optional<std::uint64_t> bytes) { free_space_ = bytes; }
  // Bytes one file may hold at most; writes beyond are dropped (as an
  // unexamined write to a full disk would be). Unset: no limit.
  void set_file_size_limit(std::optional<std::uint64_t> bytes) { file_size_limit_ = bytes; }

  std::string own_program_path() override { return program_name_; }
  std::unique_ptr<InputFile> open_for_reading(std::string_view name) override;
  std::unique_ptr<OutputFile> create_for_writing(std::string_view name) override;
  void make_directory(std::string_view name) override;
  void replace_file(std::string_view from, std::string_view to) override;
  std::optional<std::uint64_t> free_space() override { return free_space_; }
  void write_stdout(std::string_view text) override { out += text; }
  void write_stderr(std::string_view text) override { err += text; }

  // Everything written to the console so far.
  std::string out;
  std::string err;

 private:
  // The stored name that `dos_name` resolves to.
  std::string resolve(std::string_view dos_name) const;
  // Whether the stored name is a file or a directory.
  bool entry_exists(const std::string& name) const;
  // The smallest entry of `directory` equal to `component` but for letter case.
  std::optional<std::string> entry_ignoring_case(const std::string& directory, std::string_view component) const;
  // Whether the directory holding `name` exists ("" holds top-level names).
  bool parent_exists(const std::string& name) const;

  std::string program_name_;
  std::map<std::string, std::shared_ptr<Bytes>, std::less<>> files_;
  std::set<std::string, std::less<>> directories_;
  std::optional<std::uint64_t> free_space_ = std::uint64_t{1} << 40;
  std::optional<std::uint64_t> file_size_limit_;
};

}  // namespace velmora::applier
