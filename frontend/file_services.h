// The files the front end reads and writes, behind one interface: the disk
// (stdio, one implementation per platform underneath) for the program, and
// an in-memory installation (memory_file_services.h) for the tests, which
// can run the real applier on the same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Buffer of the streams the front end writes its files through.
inline constexpr std::size_t kStreamBufferSize = 8192;

class FileServices {
 public:
  // A new file open for writing, from its start. Destroying it without
  // Close closes it, the result unseen.
  class NewFile {
   public:
    virtual ~NewFile() = default;
    // Writes the `count` bytes at `bytes` in order, one at a time. Returns
    // false at the first byte that could not be written (the rest are not
    // tried); a write that fails later shows at Close.
    virtual bool Write(const std::uint8_t* bytes, std::size_t count) = 0;
    // Closes the file. Returns true when every byte written is in the file
    // and it closed cleanly; false otherwise (the file may then be missing
    // or short). Called at most once.
    virtual bool Close() = 0;
  };

  virtual ~FileServices() = default;

  // The name under which the installation's file `dos_name` is opened: an
  // existing entry that differs from it only in letter case where the file
  // system tells case apart (an installation copied from DOS media), else
  // the name as given.
  virtual std::string InstallationName(std::string_view dos_name) = 0;

  // The length of the file `name`, found by opening it for reading and
  // seeking to its end; nothing when it cannot be opened or measured.
  virtual std::optional<std::int64_t> FileLength(const char* name) = 0;

  // The first `most` bytes of the file `name` (all of a shorter one);
  // nothing when it cannot be opened for reading or read.
  virtual std::optional<std::string> ReadFile(const char* name, std::size_t most) = 0;

  // Creates `name` as a new, empty file for writing in untranslated mode,
  // through a fully buffered 8192-byte stream: whatever stood at the name (a
  // file or a link, never a directory) is removed first, and a link there is
  // never followed. An `executable` file can be started as a program once
  // written (on POSIX: execute permission wherever the umask lets it be
  // read). Returns null when the file cannot be created.
  virtual std::unique_ptr<NewFile> CreateNewFile(const char* name, bool executable) = 0;

  // Deletes the file `name`. Directories are left alone, as by the DOS and
  // Windows runtimes. The result is not reported: callers go on either way.
  virtual void RemoveFile(const char* name) = 0;
};

// The files of the current directory on this machine's disk.
std::unique_ptr<FileServices> CreateDiskFileServices();

}  // namespace velmora
