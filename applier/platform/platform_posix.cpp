// The applier's platform on POSIX systems (Linux first).
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "applier/platform/platform.h"
#include "common/dos_name.h"

namespace velmora::applier {
namespace {

// How long a second run waits for the directory's lock before it gives up.
constexpr int kLockAttempts = 20;
constexpr long kLockPauseNs = 100'000'000;

// The system's reason in words. The untranslated text is the one the
// applier's own English messages need, and it leaves the locale machinery
// that strerror pulls into a static image out.
IoError error_from(int err) {
  const char* reason = ::strerrordesc_np(err);
  return IoError{reason != nullptr ? reason : "unknown error", err == ENOSPC || err == EDQUOT};
}

std::optional<IoError> write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error_from(errno);
    if (n == 0) return error_from(ENOSPC);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// ---- Workers ---------------------------------------------------------------
// The image is static on glibc, whose threads would bring some 80 KB into
// it: there a worker is a bare thread made by clone() on a stack of its own,
// sharing the process's memory and files. Such a thread has no thread state
// of the C library's (errno is the main thread's), so what a worker runs
// reaches the kernel only through system calls made here directly: reads
// (read_at), and futex waits and wakes. Built as a tool (and under the
// sanitizers) a worker is a std::thread.
#if defined(VELMORA_ELF_IMAGE) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define VELMORA_BARE_THREADS 1
#endif

// A system call that leaves errno alone: the result, or -errno.
long system_call(long number, long a1, long a2, long a3, long a4 = 0) {
#ifdef VELMORA_BARE_THREADS
  long result;
  register long r10 __asm__("r10") = a4;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
#else
  const long result = ::syscall(number, a1, a2, a3, a4);
  return result < 0 ? -errno : result;
#endif
}

#ifdef VELMORA_BARE_THREADS
class PosixWorker final : public Worker {
 public:
  // The stack is left as allocated: only the pages the thread uses are
  // ever touched.
  PosixWorker(void (*work)(void*), void* context)
      : work_(work), context_(context), stack_(std::make_unique_for_overwrite<std::uint8_t[]>(kStack)) {}
  // Joins: the kernel clears the thread's id word when the thread is gone.
  ~PosixWorker() override {
    for (int tid; (tid = tid_.load()) != 0;)
      system_call(SYS_futex, reinterpret_cast<long>(&tid_), FUTEX_WAIT, tid);
  }
  // Starts the thread with every signal blocked: signals are the main
  // thread's to take.
  bool start() {
    sigset_t all, before;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, &before);
    constexpr int kFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
                           CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    auto* tid = reinterpret_cast<pid_t*>(&tid_);
    const int made = ::clone(&PosixWorker::run, stack_.get() + kStack, kFlags, this, tid, nullptr, tid);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (made <= 0) tid_.store(0);
    return made > 0;
  }

 private:
  static constexpr std::size_t kStack = 256 * 1024;
  static int run(void* self) {
    auto* w = static_cast<PosixWorker*>(self);
    w->work_(w->context_);
    return 0;
  }
  void (*work_)(void*);
  void* context_;
  std::atomic<int> tid_{0};
  std::unique_ptr<std::uint8_t[]> stack_;
};
#else
class PosixWorker final : public Worker {
 public:
  PosixWorker(void (*work)(void*), void* context) : work_(work), context_(context) {}
  ~PosixWorker() override {
    if (thread_.joinable()) thread_.join();
  }
  bool start() {
    thread_ = std::thread(work_, context_);
    return true;
  }

 private:
  void (*work_)(void*);
  void* context_;
  std::thread thread_;
};
#endif

class PosixInputFile final : public InputFile {
 public:
  PosixInputFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~PosixInputFile() override { ::close(fd_); }

  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    // A worker reads too: through system_call, errno stays out of it.
    for (;;) {
      const long n = system_call(SYS_pread64, fd_, reinterpret_cast<long>(buffer), static_cast<long>(size),
                                 static_cast<long>(offset));
      if (n == -EINTR) continue;
      return n < 0 ? -1 : n;
    }
  }
  std::uint64_t size() const override { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

// Written data is handed to the disk in steps of this size while writing
// goes on, so that the sync at the end finds little left to do.
constexpr std::uint64_t kWritebackStep = 8 << 20;

class PosixOutputFile final : public OutputFile {
 public:
  explicit PosixOutputFile(int fd) : fd_(fd) {}
  ~PosixOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<IoError> write(const void* data, std::size_t size) override {
    if (auto error = write_all(fd_, data, size)) return error;
    written_ += size;
    start_writeback();
    return std::nullopt;
  }
  std::optional<IoError> close() override {
    const int synced = ::fsync(fd_);
    const int sync_error = errno;
    const int closed = ::close(fd_);
    const int close_error = errno;
    fd_ = -1;
    if (synced != 0) return error_from(sync_error);
    if (closed != 0) return error_from(close_error);
    return std::nullopt;
  }

 private:
  // Starts (without waiting for) the writeback of each full step written.
  void start_writeback() {
#ifdef SYNC_FILE_RANGE_WRITE
    while (written_ - handed_ >= kWritebackStep) {
      ::sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(kWritebackStep), SYNC_FILE_RANGE_WRITE);
      handed_ += kWritebackStep;
    }
#endif
  }

  int fd_;
  std::uint64_t written_ = 0;
  std::uint64_t handed_ = 0;  // bytes whose writeback has been started
};

// Copies the file `source` to `target` where the file system has no hard
// links: written and synced under a name of its own, then given `target`
// in one rename, with the source's mode.
std::optional<IoError> copy_whole(const std::string& source, const std::string& target) {
  const std::string part = target + "~";
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return error_from(errno);
  struct stat st;
  ::unlink(part.c_str());
  const int out = ::fstat(in, &st) == 0
                      ? ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777)
                      : -1;
  std::optional<IoError> error;
  if (out < 0) error = error_from(errno);
  static constexpr std::size_t kChunk = 1 << 20;
  std::string buffer(out < 0 ? 0 : kChunk, '\0');
  for (ssize_t n = 1; !error && n > 0;) {
    n = ::read(in, buffer.data(), kChunk);
    if (n < 0 && errno == EINTR) n = 1;
    else if (n < 0) error = error_from(errno);
    else if (n > 0) error = write_all(out, buffer.data(), static_cast<std::size_t>(n));
  }
  if (!error && ::fsync(out) != 0) error = error_from(errno);
  if (out >= 0 && ::close(out) != 0 && !error) error = error_from(errno);
  ::close(in);
  if (!error && ::rename(part.c_str(), target.c_str()) != 0) error = error_from(errno);
  if (error) ::unlink(part.c_str());
  return error;
}

// Whether link() failed for `err` because the file system has no hard
// links (link_file copies then), not for a fault of its own.
bool links_missing(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EMLINK || err == ENOSYS;
}

// The directory part of a host path, "." when it has none.
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class PosixPlatform final : public Platform {
 public:
  ~PosixPlatform() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  std::string own_program_path() override { return "/proc/self/exe"; }

  std::unique_ptr<InputFile> open_for_reading(std::string_view name, OpenFailure* why) override {
    const std::string path = resolve_dos_name(name);
    OpenFailure failure = OpenFailure::unreadable;
    struct stat st;
    // Looked at before opening: opening a device or FIFO may wait or act.
    if (::stat(path.c_str(), &st) != 0) {
      failure = errno == ENOENT || errno == ENOTDIR ? OpenFailure::missing : OpenFailure::unreadable;
    } else if (!S_ISREG(st.st_mode)) {
      failure = OpenFailure::not_regular;
    } else {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return std::make_unique<PosixInputFile>(fd, static_cast<std::uint64_t>(st.st_size));
      if (fd >= 0) {
        ::close(fd);
        failure = OpenFailure::not_regular;  // replaced between the two looks
      }
    }
    if (why) *why = failure;
    return nullptr;
  }

  std::unique_ptr<OutputFile> create_exclusive(std::string_view name, IoError& why) override {
    const std::string path = resolve_dos_name(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      why = error_from(EISDIR);
      return nullptr;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      why = error_from(errno);
      return nullptr;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      why = error_from(errno);
      return nullptr;
    }
    return std::make_unique<PosixOutputFile>(fd);
  }

  EntryKind entry_kind(std::string_view name) override {
    struct stat st;
    if (::lstat(resolve_dos_name(name).c_str(), &st) != 0) return EntryKind::missing;
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    return EntryKind::other;
  }

  bool stays_inside(std::string_view name) override {
    const std::string path = resolve_dos_name(name);
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      struct stat st;
      if (::lstat(path.substr(0, slash).c_str(), &st) != 0) return true;  // made later, by us
      if (S_ISLNK(st.st_mode)) return false;  // a file in the way is no way out: using it fails
    }
    return true;
  }

  bool make_directory(std::string_view name) override {
    return ::mkdir(resolve_dos_name(name).c_str(), 0777) == 0;
  }

  void remove_directory(std::string_view name) override { ::rmdir(resolve_dos_name(name).c_str()); }

  std::optional<IoError> rename_file(std::string_view from, std::string_view to) override {
    // rename() replaces an existing `to` atomically: at every moment the
    // final name holds either the old version or the new one.
    if (::rename(resolve_dos_name(from).c_str(), resolve_dos_name(to).c_str()) != 0) return error_from(errno);
    return std::nullopt;
  }

  std::optional<IoError> link_file(std::string_view from, std::string_view to) override {
    const std::string source = resolve_dos_name(from);
    const std::string target = resolve_dos_name(to);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return error_from(errno);
    if (::link(source.c_str(), target.c_str()) == 0) return std::nullopt;
    if (!links_missing(errno)) return error_from(errno);
    return copy_whole(source, target);
  }

  bool has_hard_links() override {
    static constexpr char kTrial[] = "_link0.$$$";
    static constexpr char kSecond[] = "_link1.$$$";
    // Made anew: a name left by a killed trial may be a second name of
    // anything, which must not be truncated.
    ::unlink(kTrial);
    ::unlink(kSecond);
    const int fd = ::open(kTrial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    ::close(fd);
    const bool missing = ::link(kTrial, kSecond) != 0 && links_missing(errno);
    ::unlink(kSecond);
    ::unlink(kTrial);
    return !missing;
  }

  std::optional<IoError> remove_file(std::string_view name) override {
    if (::unlink(resolve_dos_name(name).c_str()) != 0 && errno != ENOENT) return error_from(errno);
    return std::nullopt;
  }

  std::optional<IoError> copy_attributes(std::string_view from, std::string_view to) override {
    struct stat st;
    const std::string target = resolve_dos_name(to);
    if (::stat(resolve_dos_name(from).c_str(), &st) != 0) return error_from(errno);
    // Owner and group first: changing them may clear set-id bits that the
    // mode then restores. Only a privileged runner may give a file away.
    if (::chown(target.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) return error_from(errno);
    if (::chmod(target.c_str(), st.st_mode & 07777) != 0) return error_from(errno);
    return std::nullopt;
  }

  std::optional<IoError> set_executable(std::string_view name, bool executable) override {
    const std::string path = resolve_dos_name(name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return error_from(errno);
    // Executable for whoever may read it, as `chmod +x` does.
    const mode_t mode = executable ? st.st_mode | ((st.st_mode & 0444) >> 2) : st.st_mode & ~mode_t{0111};
    if (::chmod(path.c_str(), mode & 07777) != 0) return error_from(errno);
    return std::nullopt;
  }

  void sync_directory_of(std::string_view name) override {
    const int dir = ::open(directory_of(resolve_dos_name(name)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }

  bool lock_current_directory() override {
    if (lock_fd_ < 0) lock_fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd_ < 0) return false;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      const timespec pause{0, kLockPauseNs};
      ::nanosleep(&pause, nullptr);
    }
    return false;
  }

  std::optional<std::uint64_t> free_space() override {
    struct statvfs vfs;
    if (::statvfs(".", &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }

  void write_stdout(std::string_view text) override { write_all(STDOUT_FILENO, text.data(), text.size()); }
  bool stdout_is_console() override { return ::isatty(STDOUT_FILENO) == 1; }
  void write_stderr(std::string_view text) override { write_all(STDERR_FILENO, text.data(), text.size()); }

  std::unique_ptr<Worker> start_worker(void (*work)(void*), void* context) override {
    auto worker = std::make_unique<PosixWorker>(work, context);
    if (!worker->start()) return nullptr;
    return worker;
  }
  void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t value) override {
    system_call(SYS_futex, reinterpret_cast<long>(&word), FUTEX_WAIT_PRIVATE, static_cast<long>(value));
  }
  void wake(std::atomic<std::uint32_t>& word) override {
    system_call(SYS_futex, reinterpret_cast<long>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX);
  }

 private:
  int lock_fd_ = -1;
};

}  // namespace

std::unique_ptr<Platform> make_host_platform() { return std::make_unique<PosixPlatform>(); }

}  // namespace velmora::applier
