// The services the applier takes from its platform: its own program file,
// files by name, directories, renames, free space and the console. One
// implementation per platform (platform_posix.cpp); tests and the fuzzer
// stand in for it.
//
// Names given here are the stream's DOS names: implementations map "\" to
// their own separator and resolve names the way the platform's installations
// need (case-insensitively on a case-sensitive file system).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::applier {

// A file open for reading. Reads are positional: each buffered reader above
// keeps its own position.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to `size` bytes at `offset` into `buffer`. Returns the count
  // read, 0 at or past the end of the file, or -1 when the read fails.
  virtual std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size) = 0;
  // The file's size in bytes when it was opened.
  virtual std::uint64_t size() const = 0;
};

// A file open for writing, from its start. Failed writes are not reported
// here: the applier judges a finished file by reading it back.
class OutputFile {
 public:
  // Closes the file if close() was not called (as a program's end would).
  virtual ~OutputFile() = default;
  virtual void write(const void* data, std::size_t size) = 0;
  // Puts everything written on the disk (synced) and closes the file.
  virtual void close() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // A path by which the running program file can be opened for reading.
  virtual std::string own_program_path() = 0;

  // Opens an existing file for reading, every byte as stored; null on failure.
  virtual std::unique_ptr<InputFile> open_for_reading(std::string_view name) = 0;
  // Creates a file for writing, emptying an existing one; null on failure.
  virtual std::unique_ptr<OutputFile> create_for_writing(std::string_view name) = 0;

  // Makes one directory; the result is not examined (it often exists).
  virtual void make_directory(std::string_view name) = 0;
  // Puts the file `from` in place under the name `to`, replacing an existing
  // `to` in one atomic step where the platform allows. A failure leaves both
  // names as they were; it is not examined.
  virtual void replace_file(std::string_view from, std::string_view to) = 0;

  // Bytes free for this program on the drive of the current directory, or
  // nothing when the query fails.
  virtual std::optional<std::uint64_t> free_space() = 0;

  // The console: each text is on the screen when the call returns.
  virtual void write_stdout(std::string_view text) = 0;
  virtual void write_stderr(std::string_view text) = 0;
};

// The platform of the machine the applier runs on.
std::unique_ptr<Platform> make_host_platform();

}  // namespace velmora::applier
