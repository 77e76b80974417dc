#include "frontend/update_sequence.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "common/dos_name.h"
#include "frontend/payload_launch.h"
#include "frontend/program_files.h"

namespace velmora {
namespace {

// The installation may come from DOS media with its names in another case;
// the front end's own files ("_temp.$$$", "_update.exe") keep their spelling.
std::string InstallationName(const char* name) { return resolve_dos_name(name); }

// Where an installation stands.
enum class Installation { unknown, original, base_updated };

Installation FindInstallation() {
  // The second file is looked at only when the first one matches.
  const std::string first = InstallationName(kFirstInstallationFile);
  if (HasExactSize(first.c_str(), kFirstInstallationSize) &&
      HasExactSize(InstallationName(kSecondInstallationFile).c_str(), kSecondInstallationSize))
    return Installation::original;
  return HasExactSize(first.c_str(), kBaseUpdatedSize) ? Installation::base_updated : Installation::unknown;
}

// What went wrong with `run`, and the state it leaves: `state` for a payload
// that ended on its own.
void ReportFailure(ModalMessageBox& box, const PayloadRun& run, const char* state) {
  if (run.stopped_by_signal) {
    ReportMessage(box, "%s", kPayloadStoppedMessage);
    return;
  }
  const char* what = !run.written ? kPayloadNotWrittenMessage
                     : !run.started ? kPayloadNotStartedMessage
                                    : kPayloadFailedMessage;
  ReportMessage(box, "%s; %s", what, state);
}

// Writes the probe and deletes it again; true when it was written in full.
bool ProbeFreeSpace() {
  WriteProbeFile(kProbeFile, kProbeSize);
  const bool room = HasExactSize(kProbeFile, kProbeSize);
  RemoveFile(kProbeFile);
  return room;
}

}  // namespace

void RunUpdate(const UpdatePayload& variant, const UpdateServices& services) {
  const Installation installation = FindInstallation();
  if (installation == Installation::unknown) {
    ReportMessage(services.message_box, kNotInstallationMessage);
    return;
  }
  if (!ProbeFreeSpace()) {
    ReportMessage(services.message_box, kNoSpaceMessage);
    return;
  }
  if (installation == Installation::original) {
    // A failed base update keeps "vok1st.dat": without it the installation
    // would no longer be recognised and the update could not be run again.
    const PayloadRun base = RunPayload(services.base, services.launcher);
    if (!base.Succeeded()) {
      ReportFailure(services.message_box, base, kNothingChangedMessage);
      return;
    }
  }
  RemoveFile(InstallationName(kObsoleteDataFile).c_str());
  RemoveFile(InstallationName(kObsoleteBatchFile).c_str());
  const PayloadRun update = RunPayload(variant, services.launcher);
  if (!update.Succeeded()) {
    ReportFailure(services.message_box, update, kBaseInPlaceMessage);
    return;
  }
  ReportMessage(services.message_box, kCompletedMessage);
}

bool HasExactSize(const char* name, std::int32_t size) {
  std::FILE* file = std::fopen(name, "rb");
  if (file == nullptr) return false;
  long length = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
  std::fclose(file);
  return length == size;
}

void WriteProbeFile(const char* name, std::int32_t count) {
  std::FILE* file = CreateNewFile(name, false);
  if (file == nullptr) return;
  // glibc ignores the size when it allocates the buffer itself, so the
  // buffer is ours; it must outlive the stream.
  auto buffer = std::make_unique<char[]>(kStreamBufferSize);
  std::setvbuf(file, buffer.get(), _IOFBF, kStreamBufferSize);
  for (std::int32_t k = 0; k < count; ++k) std::putc(static_cast<std::uint8_t>(count - k), file);
  std::fclose(file);
}

void ReportMessage(ModalMessageBox& box, const char* format, ...) {
  char text[kMessageBufferSize];
  std::va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  box.Show(kMessageCaption, text);
}

}  // namespace velmora
