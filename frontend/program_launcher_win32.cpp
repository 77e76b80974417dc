// Starts programs with CreateProcessW: the file is named by its full path in
// the current directory, never looked up along a search path, and the call
// waits for the program's end. With a console, the program's standard output
// and standard error share one pipe, read while the front end waits.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "common/wide_text_win32.h"
#include "frontend/program_launcher.h"

namespace velmora {
namespace {

// How long the wait may go without calling the console's Idle.
constexpr DWORD kIdleIntervalMs = 20;

// One argument as the C runtime parses a command line back into arguments.
std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::wstring CommandLine(const std::vector<std::string>& arguments) {
  std::wstring line;
  for (const std::string& a : arguments) line += (line.empty() ? L"" : L" ") + Quoted(widen(a));
  return line;
}

// The exit code of an ended process. A process ended by an unhandled
// exception or from outside reports a system status (0xC0000000 and up).
ProgramExit Ended(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return {true, -1, 0};
  if (code >= 0xC000'0000u) return {true, -1, 1};
  return {true, static_cast<int>(code), 0};
}

class Win32ProgramLauncher final : public ProgramLauncher {
 public:
  explicit Win32ProgramLauncher(ConsoleSink* console) : console_(console) {}

  ProgramExit RunToEnd(const std::string& file, const std::vector<std::string>& arguments) override {
    wchar_t full[MAX_PATH * 4];
    if (::GetFullPathNameW(widen(file).c_str(), static_cast<DWORD>(std::size(full)), full, nullptr) == 0) return {};
    std::wstring line = CommandLine(arguments);
    return console_ == nullptr ? RunSharingStreams(full, line) : RunIntoConsole(full, line);
  }

 private:
  static ProgramExit RunSharingStreams(const wchar_t* path, std::wstring& line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(path, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) return {};
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    const ProgramExit exit = Ended(process.hProcess);
    ::CloseHandle(process.hProcess);
    return exit;
  }

  ProgramExit RunIntoConsole(const wchar_t* path, std::wstring& line) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return {};
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    const HANDLE nothing = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                         OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(path, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                          nullptr, &startup, &process);
    ::CloseHandle(write_end);  // the program's end of the pipe is the program's alone now
    if (nothing != INVALID_HANDLE_VALUE) ::CloseHandle(nothing);
    if (!started) {
      ::CloseHandle(read_end);
      return {};
    }
    ::CloseHandle(process.hThread);
    console_->ProgramStarted();
    while (::WaitForSingleObject(process.hProcess, kIdleIntervalMs) == WAIT_TIMEOUT) {
      ForwardAvailable(read_end);
      console_->Idle();
    }
    ForwardAvailable(read_end);
    const ProgramExit exit = Ended(process.hProcess);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(read_end);
    return exit;
  }

  // Passes on what the pipe holds now, without waiting for more.
  void ForwardAvailable(HANDLE read_end) {
    char chunk[4096];
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
      DWORD got = 0;
      if (!::ReadFile(read_end, chunk, available < sizeof chunk ? available : sizeof chunk, &got, nullptr) || got == 0)
        return;
      console_->Write(std::string_view(chunk, got));
    }
  }

  ConsoleSink* console_;
};

}  // namespace

std::unique_ptr<ProgramLauncher> CreateProgramLauncher(ConsoleSink* console) {
  return std::make_unique<Win32ProgramLauncher>(console);
}

}  // namespace velmora
