#include "frontend/update_sequence.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <span>
#include <string>

#include "applier/journal.h"
#include "common/file_identity.h"
#include "frontend/payload_launch.h"

namespace velmora {
namespace {

// Where an installation stands.
enum class Installation { unknown, original, base_updated };

// The installation may come from DOS media with its names in another case;
// the front end's own files ("_temp.$$$", "_update.exe") keep their spelling.
Installation FindInstallation(FileServices& files) {
  // The second file is looked at only when the first one matches.
  const std::string first = files.InstallationName(kFirstInstallationFile);
  if (HasExactSize(files, first.c_str(), kFirstInstallationSize) &&
      HasExactSize(files, files.InstallationName(kSecondInstallationFile).c_str(), kSecondInstallationSize))
    return Installation::original;
  return HasExactSize(files, first.c_str(), kBaseUpdatedSize) ? Installation::base_updated : Installation::unknown;
}

// The journal of a commit cut short, as the applier would read it (its name
// resolved the same way), or nothing when there is none it could open.
std::optional<std::string> ReadJournal(FileServices& files) {
  return files.ReadFile(files.InstallationName(applier::kJournalName).c_str(), applier::kMostJournalBytes);
}

// The identity the applier gives its own program file when `payload` runs.
FileIdentity PayloadIdentity(const UpdatePayload& payload) {
  return identify(std::span(payload.bytes, static_cast<std::size_t>(std::max(*payload.count, 0))));
}

// A payload ended by a signal: whether pressing again finishes the update
// depends on what it left.
void ReportStopped(const UpdateServices& services) {
  const bool unfinished = ReadJournal(services.files) || FindInstallation(services.files) != Installation::unknown;
  ReportMessage(services.message_box, "%s", unfinished ? kPayloadStoppedMessage : kPayloadStoppedAtEndMessage);
}

// What went wrong with `run`, and the state it leaves: `state` for a payload
// that ended on its own.
void ReportFailure(const UpdateServices& services, const PayloadRun& run, const char* state) {
  if (run.stopped_by_signal) {
    ReportStopped(services);
    return;
  }
  const char* what = !run.written ? kPayloadNotWrittenMessage
                     : !run.started ? kPayloadNotStartedMessage
                                    : kPayloadFailedMessage;
  ReportMessage(services.message_box, "%s; %s", what, state);
}

// Writes the probe and deletes it again; true when it was written in full.
bool ProbeFreeSpace(FileServices& files) {
  WriteProbeFile(files, kProbeFile, kProbeSize);
  const bool room = HasExactSize(files, kProbeFile, kProbeSize);
  files.RemoveFile(kProbeFile);
  return room;
}

// Runs the payload whose commit `journal` records, to finish it. Returns
// true when the sequence goes on; false when it has told the user how the
// update ended.
bool FinishInterruptedUpdate(const std::string& journal, const UpdatePayload& variant,
                             const UpdateServices& services) {
  const auto decoded = applier::decode_journal(journal);
  const bool variants = decoded && decoded->program == PayloadIdentity(variant);
  const PayloadRun run = RunPayload(variants ? variant : services.base, services.launcher, services.files);
  if (run.stopped_by_signal || ReadJournal(services.files)) {
    ReportFailure(services, run, kInterruptedNotFinishedMessage);
    return false;
  }
  if (variants && run.Succeeded()) {
    ReportMessage(services.message_box, kCompletedMessage);
    return false;
  }
  return true;
}

}  // namespace

void RunUpdate(const UpdatePayload& variant, const UpdateServices& services) {
  FileServices& files = services.files;
  if (const auto journal = ReadJournal(files); journal && !FinishInterruptedUpdate(*journal, variant, services))
    return;
  const Installation installation = FindInstallation(files);
  if (installation == Installation::unknown) {
    ReportMessage(services.message_box, kNotInstallationMessage);
    return;
  }
  if (!ProbeFreeSpace(files)) {
    ReportMessage(services.message_box, kNoSpaceMessage);
    return;
  }
  if (installation == Installation::original) {
    // A failed base update keeps "vok1st.dat": without it the installation
    // would no longer be recognised and the update could not be run again.
    const PayloadRun base = RunPayload(services.base, services.launcher, files);
    if (!base.Succeeded()) {
      ReportFailure(services, base, kNothingChangedMessage);
      return;
    }
  }
  files.RemoveFile(files.InstallationName(kObsoleteDataFile).c_str());
  files.RemoveFile(files.InstallationName(kObsoleteBatchFile).c_str());
  const PayloadRun update = RunPayload(variant, services.launcher, files);
  if (!update.Succeeded()) {
    ReportFailure(services, update, kBaseInPlaceMessage);
    return;
  }
  ReportMessage(services.message_box, kCompletedMessage);
}

bool HasExactSize(FileServices& files, const char* name, std::int32_t size) {
  return files.FileLength(name) == std::optional<std::int64_t>(size);
}

void WriteProbeFile(FileServices& files, const char* name, std::int32_t count) {
  const auto file = files.CreateNewFile(name, false);
  if (!file) return;
  // The bytes repeat every 256 positions, so every buffer's worth is the
  // same; the file still takes them one at a time.
  static_assert(kStreamBufferSize % 256 == 0);
  std::uint8_t block[kStreamBufferSize];
  for (std::size_t i = 0; i < kStreamBufferSize; ++i)
    block[i] = static_cast<std::uint8_t>(count - static_cast<std::int32_t>(i));
  for (std::int32_t left = count; left > 0;) {
    const std::size_t n = std::min<std::size_t>(kStreamBufferSize, static_cast<std::size_t>(left));
    if (!file->Write(block, n)) break;
    left -= static_cast<std::int32_t>(n);
  }
  file->Close();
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
