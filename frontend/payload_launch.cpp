/*
 * Writes a payload through the file services, launches it only after a clean close, and records
 * each stage's outcome.
 */
#include "frontend/payload_launch.h"

namespace velmora {

bool WritePayloadFile(FileServices& files, const char* name, const std::uint8_t* bytes, std::int32_t count) {
  const auto file = files.CreateNewFile(name, true);
  if (!file) return false;
  // A count of 0 or -5 skips Write and still counts as complete, so no negative value reaches the
  // size_t cast.
  const bool complete = count <= 0 || file->Write(bytes, static_cast<std::size_t>(count));
  // Closed in every case; only a clean close says the data reached the file.
  return file->Close() && complete;
}

PayloadRun RunPayload(const UpdatePayload& payload, ProgramLauncher& launcher, FileServices& files) {
  PayloadRun run;
  run.written = WritePayloadFile(files, kPayloadFile, payload.bytes, *payload.count);
  if (run.written) {
    const ProgramExit exit = launcher.RunToEnd(kPayloadFile, {kPayloadFile});
    run.started = exit.started;
    run.exit_status = exit.status;
    run.stopped_by_signal = exit.signal != 0;
  }
  // RunToEnd has already waited for the program's end; a partly written file is cleared here too.
  files.RemoveFile(kPayloadFile);
  return run;
}

}  // namespace velmora
