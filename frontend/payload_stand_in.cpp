// A small program that stands in for a patch program in the launcher's
// tests. Run as "_update.exe" in a scratch folder, it
//  - writes its argument count and argument zero to "stand_in.log",
//  - copies its own program file to "stand_in.copy",
//  - writes two lines to standard output and one to standard error between them,
//  - ends with the status written in "stand_in.status" (0 if there is none).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  std::ofstream("stand_in.log") << "argc=" << argc << " argv0=" << (argc > 0 ? argv[0] : "") << "\n";
  {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::ofstream("stand_in.copy", std::ios::binary) << self.rdbuf();
  }
  std::fputs("stand-in output\n", stdout);
  std::fflush(stdout);
  std::fputs("stand-in error\n", stderr);
  std::fputs("stand-in done\n", stdout);
  int status = 0;
  std::ifstream("stand_in.status") >> status;
  return status;
}
