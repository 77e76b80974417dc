// Runs one program and reports its wall time and peak memory:
//
//   process_probe <directory> <log file> <program>
//
// starts <program> in <directory> with standard output and error going to
// <log file>, waits for it, and prints "<wait status> <nanoseconds> <peak
// resident KiB>" on one line.
//
// Why a program of its own: a process's peak resident size counts the pages
// it held before exec, and a child forked from a benchmark holding a 64 MiB
// file would report that file. This probe is small and static, so what its
// child reports is the measured program's own peak.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: process_probe <directory> <log file> <program>\n");
    return 2;
  }
  const long long start = now_ns();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    const int log = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0 || chdir(argv[1]) != 0) _exit(126);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execl(argv[3], argv[3], static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("wait4");
    return 1;
  }
  const long long elapsed = now_ns() - start;
  std::printf("%d %lld %ld\n", status, elapsed, usage.ru_maxrss);
  return 0;
}
