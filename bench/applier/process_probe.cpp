// Runs one program and reports its wall time and peak memory:
//
//   process_probe <directory> <log file> <program> [<argument>...]
//
// starts <program> (with its arguments) in <directory> with standard output
// and error going to
// <log file>, waits for it, and prints "<wait status> <nanoseconds> <peak
// resident KiB>" on one line.
//
// Why a program of its own: a process's peak resident size counts the pages
// it held before exec, and a child forked from a benchmark holding a 64 MiB
// file would report that file. This probe is small and static, so what its
// child reports is the measured program's own peak.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/child_process.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: process_probe <directory> <log file> <program> [<argument>...]\n");
    return 2;
  }
  const velmora::ChildMeasure m = velmora::run_measured([argv] {
    const int log = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0 || chdir(argv[1]) != 0) return 126;
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execv(argv[3], argv + 3);
    return 127;
  });
  if (m.wait_status < 0) {
    std::perror("fork or wait");
    return 1;
  }
  std::printf("%d %lld %ld\n", m.wait_status, static_cast<long long>(m.seconds * 1e9), m.peak_kib);
  return 0;
}
