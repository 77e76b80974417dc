// A platform for running the applier inside a test or the fuzzer: files go
// to the host platform, relative to the current directory; the program file,
// the free space and the console are the caller's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "applier/platform.h"

namespace velmora::applier {

class RecordingPlatform : public Platform {
 public:
  // `program_path` is the file opened as the patch file.
  explicit RecordingPlatform(std::string program_path);

  std::string own_program_path() override { return program_path_; }
  std::unique_ptr<InputFile> open_for_reading(std::string_view name) override;
  std::unique_ptr<OutputFile> create_for_writing(std::string_view name) override;
  void make_directory(std::string_view name) override;
  void replace_file(std::string_view from, std::string_view to) override;
  // The free space set by set_free_space, else the host's.
  std::optional<std::uint64_t> free_space() override;
  void write_stdout(std::string_view text) override { out += text; }
  void write_stderr(std::string_view text) override { err += text; }

  // Free space to report; nothing makes the query fail.
  void set_free_space(std::optional<std::uint64_t> bytes) {
    free_space_ = bytes;
    free_space_set_ = true;
  }
  // Refuse every name that is absolute or climbs with ".." (the fuzzer keeps
  // all its files inside its scratch directory this way).
  void confine_to_current_directory() { confined_ = true; }

  std::string out;
  std::string err;

 protected:
  bool allowed(std::string_view name) const;

 private:
  std::string program_path_;
  std::unique_ptr<Platform> host_;
  std::optional<std::uint64_t> free_space_;
  bool free_space_set_ = false;
  bool confined_ = false;
};

}  // namespace velmora::applier
