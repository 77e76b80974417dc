// Starts programs with posix_spawn: the path is used as given, never looked up
// along PATH, and the call waits for the program's end. With a console, the
// program's standard output and standard error share one pipe, read while
// the front end waits.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "frontend/program_launcher.h"

extern char** environ;

namespace velmora {
namespace {

// How long the wait may go without calling the console's Idle.
constexpr int kIdleIntervalMs = 20;
// Reads of 4096 bytes between two Idle calls while output keeps coming, and
// the most read after the program has ended (a descendant may go on writing).
constexpr int kChunksBetweenIdles = 16;
constexpr int kChunksAfterEnd = 1 << 16;

// "_update.exe" must name the file in the current directory, not a program
// on PATH: a name without "/" is made explicit.
std::string ExplicitPath(const std::string& file) {
  return file.find('/') == std::string::npos ? "./" + file : file;
}

std::vector<char*> ArgumentVector(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// How a started program ended, from its wait status.
ProgramExit Ended(int wait_status) {
  if (WIFEXITED(wait_status)) return {true, WEXITSTATUS(wait_status), 0};
  return {true, -1, WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0};
}

// Blocks until `pid` has ended.
ProgramExit WaitForEnd(pid_t pid) {
  int wait_status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &wait_status, 0);
    if (r == pid) return Ended(wait_status);
    if (r < 0 && errno != EINTR) return {true, -1, 0};
  }
}

class PipeActions {
 public:
  // The child's standard output and standard error go to `write_end`, its
  // standard input reads nothing, and no other descriptor of the front end
  // leaks into it.
  explicit PipeActions(int write_end) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_adddup2(&actions_, write_end, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions_, write_end, STDERR_FILENO);
    ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  }
  ~PipeActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  PipeActions(const PipeActions&) = delete;
  PipeActions& operator=(const PipeActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class PosixProgramLauncher final : public ProgramLauncher {
 public:
  explicit PosixProgramLauncher(ConsoleSink* console) : console_(console) {}

  ProgramExit RunToEnd(const std::string& file, const std::vector<std::string>& arguments) override {
    const std::string path = ExplicitPath(file);
    std::vector<char*> argv = ArgumentVector(arguments);
    return console_ == nullptr ? RunSharingStreams(path, argv) : RunIntoConsole(path, argv);
  }

 private:
  static ProgramExit RunSharingStreams(const std::string& path, std::vector<char*>& argv) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return {};
    return WaitForEnd(pid);
  }

  ProgramExit RunIntoConsole(const std::string& path, std::vector<char*>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    // Only the front end's end is non-blocking: the program's writes must
    // wait for a full pipe, not fail and lose its output.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    pid_t pid = 0;
    int spawned;
    {
      PipeActions actions(fds[1]);
      spawned = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
    }
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      return {};
    }
    console_->ProgramStarted();
    const ProgramExit exit = ForwardUntilEnd(pid, fds[0]);
    ::close(fds[0]);
    return exit;
  }

  // Hands the program's output to the console as it comes, calling Idle in
  // between, until the program has ended; then passes on what is left in the
  // pipe. A descendant that keeps the pipe open does not prolong the wait.
  ProgramExit ForwardUntilEnd(pid_t pid, int read_end) {
    bool pipe_open = true;
    for (;;) {
      pollfd p{read_end, POLLIN, 0};
      if (::poll(&p, pipe_open ? 1 : 0, kIdleIntervalMs) > 0) pipe_open = ForwardAvailable(read_end, kChunksBetweenIdles);
      int wait_status = 0;
      const pid_t r = ::waitpid(pid, &wait_status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
        if (pipe_open) ForwardAvailable(read_end, kChunksAfterEnd);
        return r == pid ? Ended(wait_status) : ProgramExit{true, -1, 0};
      }
      console_->Idle();
    }
  }

  // Passes on what the pipe holds now, at most `max_chunks` reads of it;
  // false once the pipe is at its end.
  bool ForwardAvailable(int read_end, int max_chunks) {
    char chunk[4096];
    for (int i = 0; i < max_chunks;) {
      const ssize_t n = ::read(read_end, chunk, sizeof chunk);
      if (n > 0) {
        console_->Write(std::string_view(chunk, static_cast<std::size_t>(n)));
        ++i;
      } else if (n == 0) {
        return false;
      } else if (errno != EINTR) {
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
    }
    return true;
  }

  ConsoleSink* console_;
};

}  // namespace

std::unique_ptr<ProgramLauncher> CreateProgramLauncher(ConsoleSink* console) {
  return std::make_unique<PosixProgramLauncher>(console);
}

}  // namespace velmora
