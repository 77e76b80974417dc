// Turning an embedded payload into a running program: it is written to
// "_update.exe" in the current directory, run to its end and deleted.
#pragma once

#include <cstdint>

#include "frontend/file_services.h"
#include "frontend/program_launcher.h"
#include "payloads/update_payload.h"

namespace velmora {

// The one file name every payload runs under, one payload at a time.
inline constexpr char kPayloadFile[] = "_update.exe";

// What became of one payload.
struct PayloadRun {
  bool written = false;   // "_update.exe" was written in full and closed
  bool started = false;   // the program was started (only after a full write)
  int exit_status = -1;   // its exit status; -1 when not started or ended abnormally
  bool stopped_by_signal = false;  // it was ended by a signal

  // The payload ran and reported success.
  bool Succeeded() const { return written && started && exit_status == 0; }
};

// Writes `count` bytes from `bytes` to the file `name` in `files`, created
// anew as a program file (FileServices::CreateNewFile), one byte at a time.
// A count of zero or less writes an empty file. Returns true when the file
// was opened, every byte went out and the file closed cleanly.
bool WritePayloadFile(FileServices& files, const char* name, const std::uint8_t* bytes, std::int32_t count);

// Writes `payload` to "_update.exe" in `files`; if that succeeded in full,
// starts it through `launcher` with the argument list {"_update.exe"} and
// waits for its end; then deletes "_update.exe" in every case. A file that
// was not written in full is never started.
PayloadRun RunPayload(const UpdatePayload& payload, ProgramLauncher& launcher, FileServices& files);

}  // namespace velmora
