// The services the applier takes from its platform: its own program file,
// files and directories by name, renames, free space, a lock on the current
// directory and the console. One implementation per platform
// (platform_posix.cpp, platform_win32.cpp) and one in memory
// (memory_platform.cpp) for the tests, the fuzzer and the composer's check.
//
// Names given here are the stream's DOS names, already known to be relative
// and free of "..": implementations take "\" and "/" as separators and
// resolve names the way the platform's installations need
// (case-insensitively on a case-sensitive file system).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::applier {

// Why a file operation failed: the system's reason in words, and whether the
// disk was full.
struct IoError {
  std::string reason;
  bool disk_full = false;
};

// What stands at a name.
enum class EntryKind { missing, file, directory, other };

// Why a file could not be opened for reading.
enum class OpenFailure { missing, not_regular, unreadable };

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

// A new file open for writing, from its start.
class OutputFile {
 public:
  // Closes the file if close() was not called, without syncing it.
  virtual ~OutputFile() = default;
  // Writes all `size` bytes, or says why it could not.
  virtual std::optional<IoError> write(const void* data, std::size_t size) = 0;
  // Puts everything written on the disk (synced) and closes the file, or
  // says why it could not.
  virtual std::optional<IoError> close() = 0;
};

// A thread running work beside the applier's own: destroying it waits for
// the work to end.
class Worker {
 public:
  virtual ~Worker() = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // A path by which the running program file can be opened for reading.
  virtual std::string own_program_path() = 0;

  // Opens an existing regular file for reading, every byte as stored, without
  // waiting on it (a FIFO or device is refused, never read); null on failure,
  // with the reason in `why` when it is given.
  virtual std::unique_ptr<InputFile> open_for_reading(std::string_view name, OpenFailure* why = nullptr) = 0;
  // Creates `name` as a new, empty file for writing. Whatever stood at that
  // name (a file or a link, never a directory) is removed first, and nothing
  // is ever written through a link. Null on failure, with the reason in `why`.
  virtual std::unique_ptr<OutputFile> create_exclusive(std::string_view name, IoError& why) = 0;

  // What stands at `name` (a link is `other`, never followed).
  virtual EntryKind entry_kind(std::string_view name) = 0;
  // Whether no directory on the way to `name` is a link that could lead
  // out of the current directory's tree.
  virtual bool stays_inside(std::string_view name) = 0;

  // Makes one directory. Returns whether it made it (false when it exists or
  // can't be made).
  virtual bool make_directory(std::string_view name) = 0;
  // Removes an empty directory; the result is not examined (cleanup).
  virtual void remove_directory(std::string_view name) = 0;
  // Gives the file `from` the name `to`, replacing a file `to` in one atomic
  // step, or says why it could not (both names then stay as they were).
  virtual std::optional<IoError> rename_file(std::string_view from, std::string_view to) = 0;
  // Gives the file `from` a second name `to`: a hard link where the file
  // system has them, else a whole copy (attributes included) that appears
  // under `to` only once it is complete and synced. Whatever stood at `to`
  // is replaced. Says why when it could not (then `to` is as it was).
  virtual std::optional<IoError> link_file(std::string_view from, std::string_view to) = 0;
  // Whether link_file gives second names as hard links on the current
  // directory's file system (false: it copies there), found by trying it on
  // files of the call's own, gone when it returns. True when the trial
  // can't be made: the run's own writes then fail with their own reasons.
  virtual bool has_hard_links() = 0;
  // Removes the file or link `name`; a missing name is no error.
  virtual std::optional<IoError> remove_file(std::string_view name) = 0;
  // Gives the file `to` the permission bits of the file `from` (and its owner
  // and group where the runner may set them).
  virtual std::optional<IoError> copy_attributes(std::string_view from, std::string_view to) = 0;
  // Gives the file `name` the executable bit, for everyone who may read it,
  // or takes it away from everyone. A system without the bit (Windows)
  // leaves the file as it is. Says why when it could not.
  virtual std::optional<IoError> set_executable(std::string_view name, bool executable) = 0;
  // Puts the entries of the directory holding `name` on the disk.
  virtual void sync_directory_of(std::string_view name) = 0;

  // Takes the lock that lets one applier at a time work in the current
  // directory, waiting a little for another run to end. Returns whether it
  // holds the lock; the process's end releases it.
  virtual bool lock_current_directory() = 0;

  // Bytes free for this program on the drive of the current directory, or
  // nothing when the query fails.
  virtual std::optional<std::uint64_t> free_space() = 0;

  // The console: each text is on the screen when the call returns.
  virtual void write_stdout(std::string_view text) = 0;
  // Whether standard output is a console (a terminal), where a line may be
  // rewritten in place; not a file or a pipe.
  virtual bool stdout_is_console() = 0;
  virtual void write_stderr(std::string_view text) = 0;

  // Runs `work(context)` on a thread of its own beside the caller, or gives
  // null where the platform runs none (the default): the caller then does
  // the work itself as it needs its results. The work reads only files
  // already open, and waits and wakes through the two calls below; it never
  // ends the run.
  virtual std::unique_ptr<Worker> start_worker(void (*work)(void*), void* context) {
    (void)work;
    (void)context;
    return nullptr;
  }
  // Blocks the calling thread while `word` holds `value`; it may also
  // return early. Only for words a worker's side wakes.
  virtual void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t value) {
    (void)word;
    (void)value;
  }
  // Wakes every thread blocked in wait_while on `word`.
  virtual void wake(std::atomic<std::uint32_t>& word) { (void)word; }
};

// The platform of the machine the applier runs on.
std::unique_ptr<Platform> make_host_platform();

}  // namespace velmora::applier
