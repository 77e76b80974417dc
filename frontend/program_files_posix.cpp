#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/program_files.h"

namespace velmora {

std::FILE* CreateProgramFile(const char* name) {
  // A new file gets every permission the umask allows; an existing one keeps
  // its mode, so it is made executable wherever it can be read.
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    const mode_t mode = st.st_mode & 07777;
    const mode_t executable = mode | ((mode & 0444) >> 2);
    if (executable != mode) ::fchmod(fd, executable);
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

void RemoveFile(const char* name) { ::unlink(name); }

}  // namespace velmora
