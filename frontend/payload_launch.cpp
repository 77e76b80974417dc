#include "frontend/payload_launch.h"

#include <cstdio>
#include <memory>

#include "frontend/program_files.h"

namespace velmora {

bool WritePayloadFile(const char* name, const std::uint8_t* bytes, std::int32_t count) {
  std::FILE* file = CreateNewFile(name, true);
  if (file == nullptr) return false;
  // glibc ignores the size when it allocates the buffer itself, so the
  // buffer is ours; it must outlive the stream.
  auto buffer = std::make_unique<char[]>(kStreamBufferSize);
  std::setvbuf(file, buffer.get(), _IOFBF, kStreamBufferSize);
  bool complete = true;
  for (std::int32_t i = 0; i < count; ++i) {
    if (std::putc(bytes[i], file) == EOF) {
      complete = false;
      break;
    }
  }
  if (std::fclose(file) != 0) complete = false;
  return complete;
}

PayloadRun RunPayload(const UpdatePayload& payload, ProgramLauncher& launcher) {
  PayloadRun run;
  run.written = WritePayloadFile(kPayloadFile, payload.bytes, *payload.count);
  if (run.written) {
    const ProgramExit exit = launcher.RunToEnd(kPayloadFile, {kPayloadFile});
    run.started = exit.started;
    run.exit_status = exit.status;
    run.stopped_by_signal = exit.signal != 0;
  }
  RemoveFile(kPayloadFile);
  return run;
}

}  // namespace velmora
