/*
 * Signs a program by running osslsigncode as a child process and renaming its result into place.
 * Each step reports failure as a text, empty on success, and the next step runs only while that
 * text is empty. Cleanup comes after the last step, and only then is the text thrown.
 */
#include "composer/output/program_signing.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "composer/inputs/script.h"

extern char** environ;

namespace velmora::composer {
namespace {

namespace fs = std::filesystem;

// Runs `argv` (no shell) with its standard output discarded and waits for
// it. Returns a text saying why it failed, or an empty one.
std::string run_tool(const std::vector<std::string>& argv) {
  // The pointers borrow the strings of argv, so argv must stay unchanged until the spawn returns.
  // The null at the end closes the list.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, so the result itself is what
  // strerror needs.
  if (spawned != 0) return "can't run " + argv[0] + ": " + std::strerror(spawned);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait while the child still runs; waiting again avoids reading a
    // status that was never filled in.
    if (errno != EINTR) return "can't wait for " + argv[0] + ": " + std::strerror(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return argv[0] + " ended with status " + std::to_string(WEXITSTATUS(status));
  return argv[0] + " was ended by signal " + std::to_string(WTERMSIG(status));
}

// Syncs the file at `path` to the disk; a text saying why it failed, or an
// empty one.
std::string sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return path.string() + ": " + std::strerror(errno);
  const bool synced = ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  return synced ? std::string() : path.string() + ": " + std::strerror(error);
}

}  // namespace

void sign_program(const fs::path& unsigned_program, const fs::path& program, const SigningKey& key) {
  // For "/out/p.exe" and process 42 this is "/out/.p.exe.signed-42". Sharing the directory keeps
  // the rename within one file system, and the process number keeps concurrent runs apart.
  const fs::path signed_program =
      program.parent_path() / ("." + program.filename().string() + ".signed-" + std::to_string(::getpid()));
  std::string failure = run_tool({"osslsigncode", "sign", "-certs", key.certificate.string(), "-key",
                                  key.key.string(), "-in", unsigned_program.string(), "-out",
                                  signed_program.string()});
  // Synced before the rename, or a crash could leave the final name on incomplete data.
  if (failure.empty()) failure = sync_file(signed_program);
  std::error_code ec;
  if (failure.empty()) {
    fs::rename(signed_program, program, ec);
    if (ec) failure = "can't rename the signed program: " + ec.message();
  }
  // The rename's message is already copied into failure, so ec can be reused; a failed removal is
  // ignored.
  fs::remove(unsigned_program, ec);
  if (!failure.empty()) {
    fs::remove(signed_program, ec);
    throw ComposeError("signing " + program.string() + " failed: " + failure);
  }
}

}  // namespace velmora::composer
