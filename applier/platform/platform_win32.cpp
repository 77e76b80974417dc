// The applier's platform on Windows. Names go to the system as UTF-16; the
// stream's DOS names are native here ("\" and "/" both separate, and the
// file system ignores letter case). A compact stream's names run to 4,096
// bytes, so every file call takes the long form of its path (long_path).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "applier/platform/platform.h"
#include "common/text_format.h"
#include "common/wide_text_win32.h"

namespace velmora::applier {
namespace {

// How long a second run waits for the directory's lock before it gives up.
constexpr int kLockAttempts = 20;
// With 20 attempts and a 100 ms pause after a failed one, a second run waits about two seconds in
// all.
constexpr DWORD kLockPauseMs = 100;
// Held, and deleted by the system when the holder ends however it ends.
constexpr wchar_t kLockName[] = L"_patch.lck";

// The system's words for `code`, without the line end it adds.
IoError error_from(DWORD code) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address here,
  // hence the cast of &text below. The pointer stays null when the system has no words for the
  // code; otherwise LocalFree must release it.
  wchar_t* text = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // Decided from the code, not the words, because the words change with the system's language.
  const bool disk_full = code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
  if (text == nullptr) return IoError{"error " + decimal(code), disk_full};
  std::wstring words = text;
  ::LocalFree(text);
  while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L'.')) words.pop_back();
  return IoError{narrow(words), disk_full};
}

// Writes all of `size` bytes or fails. `error` is set only on failure, and a size of zero succeeds
// without a call.
bool write_all(HANDLE handle, const void* data, std::size_t size, DWORD& error) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile counts in a DWORD, so a larger size_t is cut into pieces of at most 1 GiB: 2.5 GiB
    // goes out as 1, 1 and 0.5. A plain cast would drop the high bits.
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(handle, p, chunk, &written, nullptr)) {
      error = ::GetLastError();
      return false;
    }
    // A write that succeeds with no bytes would keep this loop going forever. It is reported as a
    // full disk, so error_from also sets its disk_full flag.
    if (written == 0) {
      error = ERROR_DISK_FULL;
      return false;
    }
    p += written;
    size -= written;
  }
  return true;
}

// The console is a text channel: each line feed goes out as CR LF.
void write_console(DWORD which, std::string_view text) {
  // The converted text is built first and sent through one write_all: "a\nb" becomes the four
  // bytes a, CR, LF, b.
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  // There is nowhere left to report a failed console write, so its error is dropped.
  DWORD ignored = 0;
  write_all(::GetStdHandle(which), out.data(), out.size(), ignored);
}

// A worker is a thread of the system's own (kernel32: nothing more comes
// into the image); waits and wakes are WaitOnAddress's.
class Win32Worker final : public Worker {
 public:
  Win32Worker(void (*work)(void*), void* context) : work_(work), context_(context) {}
  // Joins the thread, so destruction blocks until `work` returns. `context` must stay alive until
  // then. The handle is null when start() failed or was never called, and then there is nothing to
  // wait for.
  ~Win32Worker() override {
    if (thread_ == nullptr) return;
    ::WaitForSingleObject(thread_, INFINITE);
    ::CloseHandle(thread_);
  }
  // Kept apart from the constructor so that failure can be returned. The new thread receives
  // `this`, so the object must stay at its address while the thread runs.
  bool start() {
    thread_ = ::CreateThread(nullptr, kStack, &Win32Worker::run, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    return thread_ != nullptr;
  }

 private:
  // With STACK_SIZE_PARAM_IS_A_RESERVATION this is the address space reserved, not memory
  // committed at the start. The whole call chain under `work` has to fit in 256 KiB.
  static constexpr SIZE_T kStack = 256 * 1024;
  static DWORD WINAPI run(void* self) {
    auto* w = static_cast<Win32Worker*>(self);
    w->work_(w->context_);
    return 0;
  }
  void (*work_)(void*);
  void* context_;
  HANDLE thread_ = nullptr;
};

class Win32InputFile final : public InputFile {
 public:
  // Takes over the handle. The size is the one measured at opening and doesn't follow later
  // changes to the file.
  Win32InputFile(HANDLE handle, std::uint64_t size) : handle_(handle), size_(size) {}
  ~Win32InputFile() override { ::CloseHandle(handle_); }

  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    // The position travels with the call, so a read doesn't depend on where an earlier one left
    // the file pointer. Offset 0x180000010 splits into Offset 0x80000010 and OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // One call reads at most 1 GiB and may return less than asked, so the caller has to go by the
    // returned count.
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    // With an OVERLAPPED position, a read at the end of the file fails with ERROR_HANDLE_EOF
    // instead of succeeding with zero bytes. It is turned back into 0, and other failures give -1.
    if (!::ReadFile(handle_, buffer, chunk, &got, &at)) return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
  }
  std::uint64_t size() const override { return size_; }

 private:
  HANDLE handle_;
  std::uint64_t size_;
};

class Win32OutputFile final : public OutputFile {
 public:
  explicit Win32OutputFile(HANDLE handle) : handle_(handle) {}
  // Covers a file dropped without close(): the handle is released, but nothing is flushed and no
  // error is reported.
  ~Win32OutputFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  std::optional<IoError> write(const void* data, std::size_t size) override {
    DWORD error = 0;
    if (!write_all(handle_, data, size, error)) return error_from(error);
    return std::nullopt;
  }
  std::optional<IoError> close() override {
    // Flushes while the handle is still open, then closes it whether or not the flush worked. Each
    // error code is saved at once because the next system call may overwrite it. If both fail, the
    // flush error is the one returned.
    const BOOL flushed = ::FlushFileBuffers(handle_);
    const DWORD flush_error = ::GetLastError();
    const BOOL closed = ::CloseHandle(handle_);
    const DWORD close_error = ::GetLastError();
    // Keeps the destructor from closing the same handle a second time.
    handle_ = INVALID_HANDLE_VALUE;
    if (!flushed) return error_from(flush_error);
    if (!closed) return error_from(close_error);
    return std::nullopt;
  }

 private:
  HANDLE handle_;
};

class Win32Platform final : public Platform {
 public:
  // The lock file was opened with FILE_FLAG_DELETE_ON_CLOSE, so closing this handle both frees the
  // directory and removes the file.
  ~Win32Platform() override {
    if (lock_ != INVALID_HANDLE_VALUE) ::CloseHandle(lock_);
  }

  std::string own_program_path() override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      // When the buffer is too small the call cuts the path and returns the buffer's full size, so
      // only a smaller result proves that the path fitted. Otherwise the buffer doubles, 260 to
      // 520 to 1,040, and the call is repeated.
      if (n < path.size()) {
        path.resize(n);
        return narrow(path);
      }
      path.resize(path.size() * 2);
    }
  }

  // Looks at the attributes before opening, so that a missing name, a directory and an unreadable
  // file can be told apart. `why` may be null and is written only on failure.
  std::unique_ptr<InputFile> open_for_reading(std::string_view name, OpenFailure* why) override {
    const std::wstring path = long_path(name);
    OpenFailure failure = OpenFailure::unreadable;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      failure = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? OpenFailure::missing
                                                                                : OpenFailure::unreadable;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      failure = OpenFailure::not_regular;
    } else {
      // Sharing reads, writes and deletes lets the open succeed beside a program that already has
      // the file open for writing, as long as that program shares reading.
      const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        // A device (CON, NUL, a port) opens too: only a file on a disk is read.
        LARGE_INTEGER size{};
        // On success the handle passes to the Win32InputFile; on the other path it is closed here.
        // A file whose size can't be read is also reported as not_regular.
        if (::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileSizeEx(handle, &size))
          return std::make_unique<Win32InputFile>(handle, static_cast<std::uint64_t>(size.QuadPart));
        ::CloseHandle(handle);
        failure = OpenFailure::not_regular;
      }
    }
    if (why) *why = failure;
    return nullptr;
  }

  // Clears the name first and then creates it with CREATE_NEW. If something appears at the name
  // between the two steps, creation fails instead of opening it.
  std::unique_ptr<OutputFile> create_exclusive(std::string_view name, IoError& why) override {
    const std::wstring path = long_path(name);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A link to a directory carries both the directory and the reparse bit. It passes this test
    // and is removed below, while a real directory is refused.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      why = error_from(ERROR_DIRECTORY);
      return nullptr;
    }
    // A file or a link at the name is removed (a link itself, never its target).
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // DeleteFileW refuses a read-only file, so that bit has to go first.
      if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
      // A link to a directory is itself a directory entry, which DeleteFileW won't remove;
      // RemoveDirectoryW takes away the link alone.
      const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str())
                                                                   : ::DeleteFileW(path.c_str());
      if (!removed) {
        why = error_from(::GetLastError());
        return nullptr;
      }
    }
    // Share mode 0 keeps other programs from opening the file until the Win32OutputFile closes it.
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      why = error_from(::GetLastError());
      return nullptr;
    }
    return std::make_unique<Win32OutputFile>(handle);
  }

  EntryKind entry_kind(std::string_view name) override {
    const DWORD attributes = ::GetFileAttributesW(long_path(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::missing;
    // Tested before the directory bit, because a link to a directory has both and must not pass as
    // a plain directory.
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return EntryKind::other;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::directory : EntryKind::file;
  }

  // Checks the leading directories and not the last part: for "a\b\c" it looks at "a", then "a\b".
  // A link at the last part is dealt with by create_exclusive, which removes it.
  bool stays_inside(std::string_view name) override {
    const std::string path(name);
    for (std::size_t at = path.find_first_of("\\/"); at != std::string::npos; at = path.find_first_of("\\/", at + 1)) {
      const DWORD attributes = ::GetFileAttributesW(long_path(path.substr(0, at)).c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) return true;  // made later, by us
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    }
    return true;
  }

  // Makes one level only, so the parent must exist. The result is also false when the directory is
  // already there.
  bool make_directory(std::string_view name) override {
    return ::CreateDirectoryW(long_path(name).c_str(), nullptr) != 0;
  }

  // The system removes only an empty directory; a failure is ignored.
  void remove_directory(std::string_view name) override { ::RemoveDirectoryW(long_path(name).c_str()); }

  // MOVEFILE_COPY_ALLOWED is not given, so a move to another volume fails instead of turning into
  // a copy, which would not be one step.
  std::optional<IoError> rename_file(std::string_view from, std::string_view to) override {
    // Replaces `to` in one step and returns only once the move is on the disk.
    if (!::MoveFileExW(long_path(from).c_str(), long_path(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return error_from(::GetLastError());
    return std::nullopt;
  }

  std::optional<IoError> link_file(std::string_view from, std::string_view to) override {
    const std::wstring source = long_path(from);
    const std::wstring target = long_path(to);
    // CreateHardLinkW fails if the new name exists, so the old holder goes first. If a later step
    // fails, `to` is left missing.
    if (const auto error = remove_file(to)) return error;
    if (::CreateHardLinkW(target.c_str(), source.c_str(), nullptr)) return std::nullopt;
    // No links on this volume (FAT, some shares): a whole copy, flushed,
    // then given the name in one step.
    const std::wstring part = target + L"~";
    // FALSE lets the copy overwrite a "~" file left by an earlier run. A missing source also ends
    // here, since the link attempt falls through on any error.
    if (!::CopyFileW(source.c_str(), part.c_str(), FALSE)) return error_from(::GetLastError());
    // CopyFileW leaves no handle behind, and FlushFileBuffers needs one with write access.
    const HANDLE handle = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                        nullptr);
    const BOOL flushed = handle != INVALID_HANDLE_VALUE && ::FlushFileBuffers(handle);
    // Read before CloseHandle can change it. If the open failed, the flush was skipped and this
    // holds the open's error. The handle must be closed before the move, because it shares nothing
    // and would block the rename.
    const DWORD flush_error = ::GetLastError();
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    if (!flushed || !::MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      // Built before DeleteFileW, which could replace the last error.
      const IoError error = error_from(flushed ? ::GetLastError() : flush_error);
      ::DeleteFileW(part.c_str());
      return error;
    }
    return std::nullopt;
  }

  // link_file copies wherever CreateHardLinkW fails: so does the trial.
  bool has_hard_links() override {
    // Both names are relative, so the answer holds for the volume of the current directory.
    static constexpr wchar_t kTrial[] = L"_link0.$$$";
    static constexpr wchar_t kSecond[] = L"_link1.$$$";
    // Made anew: a name left by a killed trial is never written through.
    ::DeleteFileW(kTrial);
    ::DeleteFileW(kSecond);
    const HANDLE trial = ::CreateFileW(kTrial, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A trial file that can't be created says nothing about links, so the answer stays at true.
    if (trial == INVALID_HANDLE_VALUE) return true;
    ::CloseHandle(trial);
    const bool linked = ::CreateHardLinkW(kSecond, kTrial, nullptr) != 0;
    ::DeleteFileW(kSecond);
    ::DeleteFileW(kTrial);
    return linked;
  }

  // A name that is already gone counts as success; link_file relies on this when its target
  // doesn't exist yet.
  std::optional<IoError> remove_file(std::string_view name) override {
    const std::wstring path = long_path(name);
    // A read-only file (a kept old version may be one) goes too.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (!::DeleteFileW(path.c_str())) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return error_from(error);
    }
    return std::nullopt;
  }

  std::optional<IoError> copy_attributes(std::string_view from, std::string_view to) override {
    // Only these four bits pass over. For example, 0x821 (read-only, archive, compressed) becomes
    // 0x21.
    constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    const DWORD attributes = ::GetFileAttributesW(long_path(from).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return error_from(::GetLastError());
    const DWORD kept = attributes & kKept;
    // FILE_ATTRIBUTE_NORMAL is how the system spells "no attributes", and it is valid only by
    // itself.
    if (!::SetFileAttributesW(long_path(to).c_str(), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL))
      return error_from(::GetLastError());
    return std::nullopt;
  }

  // Windows has no executable bit: a program is known by its name.
  std::optional<IoError> set_executable(std::string_view, bool) override { return std::nullopt; }

  void sync_directory_of(std::string_view) override {}  // moves are written through

  bool lock_current_directory() override {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      // Share mode 0 is the lock: while this handle is open, another open of the name fails.
      // OPEN_ALWAYS means that a file merely lying there doesn't block a run.
      lock_ = ::CreateFileW(kLockName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (lock_ != INVALID_HANDLE_VALUE) return true;
      // A holder gives a sharing violation, and a lock file still being deleted gives access
      // denied. Both can pass, so they are retried; other errors end the wait at once.
      if (::GetLastError() != ERROR_SHARING_VIOLATION && ::GetLastError() != ERROR_ACCESS_DENIED) return false;
      ::Sleep(kLockPauseMs);
    }
    return false;
  }

  std::optional<std::uint64_t> free_space() override {
    ULARGE_INTEGER available{};
    // The first result is what the calling user may still use, which a quota can make smaller than
    // the volume's free space.
    if (!::GetDiskFreeSpaceExW(L".", &available, nullptr, nullptr)) return std::nullopt;
    return available.QuadPart;
  }

  void write_stdout(std::string_view text) override { write_console(STD_OUTPUT_HANDLE, text); }
  bool stdout_is_console() override {
    DWORD mode = 0;  // only a console handle has a console mode
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  }
  void write_stderr(std::string_view text) override { write_console(STD_ERROR_HANDLE, text); }

  std::unique_ptr<Worker> start_worker(void (*work)(void*), void* context) override {
    auto worker = std::make_unique<Win32Worker>(work, context);
    // Dropping the unstarted worker is harmless, since its destructor returns early on a null
    // thread.
    if (!worker->start()) return nullptr;
    return worker;
  }
  // Returns at once if `word` already differs from `value`. It can also return without a change,
  // so the caller must read the word again and loop. The waker must change the word before it
  // calls wake.
  void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t value) override {
    ::WaitOnAddress(&word, &value, sizeof value, INFINITE);
  }
  void wake(std::atomic<std::uint32_t>& word) override { ::WakeByAddressAll(&word); }

 private:
  // CreateFileW reports failure with this value and not with null, unlike CreateThread.
  HANDLE lock_ = INVALID_HANDLE_VALUE;
};

}  // namespace

std::unique_ptr<Platform> make_host_platform() { return std::make_unique<Win32Platform>(); }

}  // namespace velmora::applier
