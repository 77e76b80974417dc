// The applier's platform on POSIX systems (Linux first).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "applier/platform.h"
#include "common/dos_name.h"

namespace velmora::applier {
namespace {

// Continues after short writes and after a signal interrupts the call. It stops silently at any
// other failure, so a caller can't learn from it whether everything was written.
void write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // not examined: the caller judges by other means
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

class PosixInputFile final : public InputFile {
 public:
  PosixInputFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~PosixInputFile() override { ::close(fd_); }

  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    // off_t is signed, so a larger offset would turn negative in the cast. No file reaches that
    // far, so it reads as the end of the file.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // May be fewer bytes than asked; 0 is the end and -1 an error.
      return n;
    }
  }
  std::uint64_t size() const override { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

class PosixOutputFile final : public OutputFile {
 public:
  explicit PosixOutputFile(int fd) : fd_(fd) {}
  ~PosixOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(const void* data, std::size_t size) override { write_all(fd_, data, size); }
  void close() override {
    ::fsync(fd_);
    ::close(fd_);
    // The system may already have given the number to another file, which a second close in the
    // destructor would hit.
    fd_ = -1;
  }

 private:
  int fd_;
};

// The directory part of a host path, "." when it has none.
std::string directory_of(const std::string& path) {
  // "IFF/256/a" gives "IFF/256", "/a" gives "/", and "a" gives ".".
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class PosixPlatform final : public Platform {
 public:
  // Linux keeps this link to the running program, so opening it works whatever path the program
  // was started by.
  std::string own_program_path() override { return "/proc/self/exe"; }

  std::unique_ptr<InputFile> open_for_reading(std::string_view name) override {
    const int fd = ::open(resolve_dos_name(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    // open() with O_RDONLY succeeds on a directory, so directories have to be turned away here.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<PosixInputFile>(fd, static_cast<std::uint64_t>(st.st_size));
  }

  std::unique_ptr<OutputFile> create_for_writing(std::string_view name) override {
    // O_TRUNC empties an existing file at once. The process's umask narrows mode 0666.
    const int fd = ::open(resolve_dos_name(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixOutputFile>(fd);
  }

  void make_directory(std::string_view name) override { ::mkdir(resolve_dos_name(name).c_str(), 0777); }

  void replace_file(std::string_view from, std::string_view to) override {
    // rename() replaces an existing `to` atomically: at every moment the
    // final name holds either the old version or the new one.
    const std::string target = resolve_dos_name(to);
    // A failed rename leaves both names as they were.
    if (::rename(resolve_dos_name(from).c_str(), target.c_str()) != 0) return;
    // The new name is recorded in the directory, which syncing the file itself doesn't cover.
    const int dir = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);  // the rename itself on the disk
      ::close(dir);
    }
  }

  std::optional<std::uint64_t> free_space() override {
    struct statvfs vfs;
    if (::statvfs(".", &vfs) != 0) return std::nullopt;
    // Counts the blocks open to ordinary users, in units of f_frsize. The cast comes first so the
    // product is 64-bit: 2,000,000 blocks of 4,096 bytes are 8,192,000,000, too many for 32 bits.
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }

  void write_stdout(std::string_view text) override { write_all(STDOUT_FILENO, text.data(), text.size()); }
  void write_stderr(std::string_view text) override { write_all(STDERR_FILENO, text.data(), text.size()); }
};

}  // namespace

std::unique_ptr<Platform> make_host_platform() { return std::make_unique<PosixPlatform>(); }

}  // namespace velmora::applier
