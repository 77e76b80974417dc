// MappedFile's system calls on Windows: a read-only view of a file mapping,
// VirtualUnlock to let go of its pages, and the process's memory counters
// for the file pages held. Paths go to the system as UTF-16, in the long
// form past MAX_PATH (long_path).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>

#include <optional>
#include <string>

#include "common/wide_text_win32.h"
#include "composer/inputs/mapped_file.h"
#include "composer/inputs/mapped_file_platform.h"

namespace velmora::composer {

namespace {

// The system's words for `code`, without the line end and period it adds.
std::string reason(DWORD code) {
  wchar_t* text = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (text == nullptr) return "error " + std::to_string(code);
  std::wstring words = text;
  ::LocalFree(text);
  while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L'.')) words.pop_back();
  return narrow(words);
}

// A handle closed when it goes (the view keeps its file and mapping open).
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The size of the open `file`, or nothing when it is no regular file (a
// device such as NUL or CON, a pipe, a directory). Throws unreadable(...)
// naming `text` when the system can't tell.
std::optional<std::uint64_t> regular_size(HANDLE file, const std::string& text) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) throw mapping::unreadable(text, reason(::GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  return (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
}

}  // namespace

mapping::View mapping::map_file(const std::filesystem::path& path) {
  const std::string text = narrow(path.native());
  // Backup semantics opens a directory as well, so that it is refused for
  // what it is (as on POSIX) and not with "access denied". Others may go on
  // reading, writing and renaming the file, as on POSIX.
  const Handle file(::CreateFileW(long_path(text).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) throw unreadable(text, reason(::GetLastError()));
  const std::optional<std::uint64_t> size = regular_size(file.get(), text);
  if (!size) throw unreadable(text, kNotRegularReason);
  if (*size == 0) return {};  // the system refuses a mapping of no bytes
  const Handle mapped(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapped.valid()) throw unreadable(text, reason(::GetLastError()));
  const void* at = ::MapViewOfFile(mapped.get(), FILE_MAP_READ, 0, 0, 0);
  if (at == nullptr) throw unreadable(text, reason(::GetLastError()));
  return {static_cast<const std::uint8_t*>(at), static_cast<std::size_t>(*size)};
}

void mapping::unmap(View view) noexcept {
  if (view.data != nullptr) ::UnmapViewOfFile(view.data);
}

void mapping::release_pages(View view) noexcept {
  // VirtualUnlock on pages that were never locked takes them out of the
  // working set (and reports ERROR_NOT_LOCKED, the expected outcome): the
  // per-range way for a file-backed view, whose pages stay in the system's
  // file cache. DiscardVirtualMemory and OfferVirtualMemory are for private
  // memory only.
  if (view.data != nullptr) ::VirtualUnlock(const_cast<std::uint8_t*>(view.data), view.size);
}

std::uint64_t resident_file_bytes() {
  // The working set less the private memory committed: what is left is the
  // working set's shareable part, the mapped files' pages and the program's
  // own image, as Linux's statm counts them. Private pages committed but
  // not yet touched make it read low, never high: a private allocation never
  // counts as file pages, so the limit never lets go of mappings for it.
  // (The working set's exact private part needs PROCESS_MEMORY_COUNTERS_EX2,
  // of Windows 10 22H2 on; QueryWorkingSet(Ex) is exact but lists page by
  // page, too slow to look every few milliseconds.)
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters))
    return 0;
  return counters.WorkingSetSize > counters.PrivateUsage ? counters.WorkingSetSize - counters.PrivateUsage : 0;
}

}  // namespace velmora::composer
