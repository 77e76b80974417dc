/*
 * Forks, times and reaps one child, reading its peak memory from the usage that wait4 returns with
 * the exit status.
 */
#include "common/child_process.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velmora {

bool ChildMeasure::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

ChildMeasure run_measured(const std::function<int()>& child) {
  ChildMeasure m;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    m.wait_status = -1;
    return m;
  }
  // _exit skips the parent's atexit handlers and buffered output, which the child inherited and
  // would otherwise run or write a second time.
  if (pid == 0) ::_exit(child());
  rusage usage{};
  while (::wait4(pid, &m.wait_status, 0, &usage) < 0) {
    if (errno != EINTR) {
      m.wait_status = -1;
      return m;
    }
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_kib = usage.ru_maxrss;
  return m;
}

}  // namespace velmora
