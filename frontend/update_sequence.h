// One press of an update button: finish an update that was cut short, check
// the installation, prove the disk has room, run the base payload and then
// the chosen variant payload, and tell the user how it ended.
#pragma once

#include <cstdint>

#include "frontend/file_services.h"
#include "frontend/modal_message_box.h"
#include "frontend/program_launcher.h"
#include "payloads/update_payload.h"

namespace velmora {

// The installation the payloads expect, recognised by two exact sizes.
inline constexpr char kFirstInstallationFile[] = "_vx7700.exe";
inline constexpr std::int32_t kFirstInstallationSize = 1'682'129;
inline constexpr char kSecondInstallationFile[] = "vok1st.dat";
inline constexpr std::int32_t kSecondInstallationSize = 14'301'821;
// The installation as the base update leaves it: version 2.0, recognised by
// the first file's new size. A variant that failed is run again from here.
inline constexpr std::int32_t kBaseUpdatedSize = 1'675'537;

// Obsolete once the base update has run; deleted in this order.
inline constexpr char kObsoleteDataFile[] = "vok1st.dat";
inline constexpr char kObsoleteBatchFile[] = "vx7700.bat";

// The free-space probe.
inline constexpr char kProbeFile[] = "_temp.$$$";
inline constexpr std::int32_t kProbeSize = 50'000'000;

inline constexpr std::size_t kMessageBufferSize = 128;  // terminator included
inline constexpr char kMessageCaption[] = "Velmora update";

inline constexpr char kNotInstallationMessage[] = "please copy to the Velmora directory";
inline constexpr char kNoSpaceMessage[] = "need at least 50Meg of space to create new data";
inline constexpr char kCompletedMessage[] = "update completed";
// What went wrong with a payload, and what state that leaves the
// installation in; a message joins the two with "; ".
// A payload could not be written in full (the disk filled, or the name is
// taken by something that cannot be replaced).
inline constexpr char kPayloadNotWrittenMessage[] = "couldn't write _update.exe";
// A fully written payload could not be started.
inline constexpr char kPayloadNotStartedMessage[] = "couldn't start _update.exe";
// A payload ran and ended with an error, which it has reported on its console.
inline constexpr char kPayloadFailedMessage[] = "the update failed, the console window shows why";
// The base update failed: the applier leaves the installation as it was.
inline constexpr char kNothingChangedMessage[] = "nothing was changed";
// The variant failed after the base update had succeeded.
inline constexpr char kBaseInPlaceMessage[] = "version 2.0 is in place, the card update was not applied";
// A payload was ended by a signal: its run may be cut short anywhere, and the
// next run finishes or redoes it.
inline constexpr char kPayloadStoppedMessage[] = "the update was stopped before it ended; press the button again to finish it";
// A payload was ended by a signal after its files had all gone in place:
// there is nothing left to finish.
inline constexpr char kPayloadStoppedAtEndMessage[] = "the update was stopped as it ended; its files are in place";
// The payload run to finish an interrupted update left its journal behind.
inline constexpr char kInterruptedNotFinishedMessage[] = "the interrupted update is not finished";

// What an update needs besides the variant: the base payload that runs
// first, the message box, the program launcher and the files of the current
// directory (where the launcher's programs run). All must outlive the call.
struct UpdateServices {
  const UpdatePayload& base;
  ModalMessageBox& message_box;
  ProgramLauncher& launcher;
  FileServices& files;
};

// Runs one update with `variant` (in practice the 3DFX or the Rendition
// payload) in the current directory, in this order:
//  - An update cut short in its commit is finished first. When the
//    applier's journal "_patch.jnl" can be read, the payload that wrote it
//    runs at once (no probe): the base payload or `variant`, whichever has
//    the identity (byte count and CRC-32) the journal names, and the base
//    payload when the journal is damaged or names neither (every payload
//    finishes a whole journal, and removes a damaged one, before its own
//    work). Stopped by a signal again: reported as below. The journal still
//    there afterwards: what went wrong and "the interrupted update is not
//    finished". `variant` finished its own commit: "update completed" (the
//    base update and the deletions ran before it). Otherwise the sequence
//    goes on with the installation as it now stands.
//  - Both installation files must have their exact sizes, or the first file
//    the size the base update gives it, else "please copy to the Velmora
//    directory".
//  - A 50,000,000-byte probe file must be written in full, else "need at
//    least 50Meg of space to create new data"; the probe is deleted either
//    way.
//  - The base payload runs (unless the installation is at version 2.0
//    already); only if it succeeded are "vok1st.dat" and "vx7700.bat"
//    deleted and the variant run; "update completed" only if that succeeded
//    too.
// A failed payload is reported with what went wrong and the state it leaves
// the installation in (the messages above). A payload ended by a signal is
// reported as stopped, with "press the button again to finish it" only when
// a press would: a journal is there, or the installation is recognised as
// the original or version 2.0; otherwise its files went in place just
// before the end ("stopped as it ended"). Installation names are matched
// regardless of letter case. Returns after the one message box it shows has
// been dismissed.
void RunUpdate(const UpdatePayload& variant, const UpdateServices& services);

// True exactly when the file `name` in `files` can be opened for reading and
// its length, found by seeking to its end, equals `size`.
bool HasExactSize(FileServices& files, const char* name, std::int32_t size);

// Writes `count` bytes to the file `name` in `files` (created anew:
// FileServices::CreateNewFile), one at a time: the byte at position k is
// the low 8 bits of (count - k). Returns at once if the file cannot be
// created; write errors are left for HasExactSize to show.
void WriteProbeFile(FileServices& files, const char* name, std::int32_t count);

// Formats `format` and its arguments by printf rules into a 128-byte buffer
// (a longer text is cut to 127 characters) and shows it in `box` captioned
// "Velmora update"; returns when the box has been dismissed.
void ReportMessage(ModalMessageBox& box, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace velmora
