// The front end's own files on Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "common/wide_text_win32.h"
#include "frontend/program_files.h"

namespace velmora {
std::FILE* CreateNewFile(const char* name, bool /*executable: every file may be started on Windows*/) {
  const std::wstring path = widen(name);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // A link to a directory carries the directory attribute too; this flag exempts it from the
    // refusal below, and RemoveDirectoryW then removes just the link.
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !link) return nullptr;
    // DeleteFileW refuses a read-only file, so the attribute is cleared first.
    if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    // A link is removed itself, never followed.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) ? !::RemoveDirectoryW(path.c_str()) : !::DeleteFileW(path.c_str()))
      return nullptr;
  }
  // CREATE_NEW fails if something has appeared at the name since the removal; share mode 0 keeps
  // others from opening the file while it is written.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // On success the descriptor owns the handle, and later the stream owns the descriptor, so each
  // failure path closes only the current owner.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_WRONLY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, "wb");
  if (file == nullptr) ::_close(fd);
  return file;
}

void RemoveFile(const char* name) { ::DeleteFileW(widen(name).c_str()); }

}  // namespace velmora
