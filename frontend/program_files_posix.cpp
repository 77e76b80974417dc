#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/program_files.h"

namespace velmora {

std::FILE* CreateNewFile(const char* name, bool executable) {
  struct stat st;
  if (::lstat(name, &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
  ::unlink(name);
  // Exclusive, and never through a link: whatever is at the name now was
  // put there since, and is not ours to write into.
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0777 : 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

void RemoveFile(const char* name) { ::unlink(name); }

}  // namespace velmora
