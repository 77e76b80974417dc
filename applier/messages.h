// Every text the applier prints of its own, in one table: what a run shows
// as it goes, on standard output, and why it stops, on standard error
// (Console::fatal, exit status 255). The texts are printf-style formats for
// Console's formatter (common/format_text.h): %s a text, %d a number. The
// stream's own faults are worded where the format is (stream/format/), and
// the texts here that are the format's, or begin with its words, are
// joined from them (Joined below); a `print` command's text is the stream's.
#pragma once

#include <cstddef>
#include <string_view>

#include "stream/format/program_layout.h"

namespace velmora::applier {

// `parts` (string_view constants) joined at compile time into a char array
// of the table's own, as a text written out here would be, so that a text
// of the format's is not written twice and the image stays as it was.
template <const std::string_view&... parts>
struct Joined {
  // The joined characters and a closing zero.
  struct Chars {
    char chars[(parts.size() + ... + 1)];
  };
  // Made once, in the program's constant data.
  static constexpr Chars kChars = [] {
    Chars out{};
    std::size_t at = 0;
    ((parts.copy(out.chars + at, parts.size()), at += parts.size()), ...);
    return out;
  }();
  // The text, a char array as the table's other texts are.
  static constexpr const auto& text = kChars.chars;
};

// The words this table joins to the format's: a text argument, a compact
// section's name and its damage, and revision 2's malformed operand.
inline constexpr std::string_view kTextArgument = "%s";
inline constexpr std::string_view kSectionArguments = "%s section %s";
inline constexpr std::string_view kMalformedOperandWords = "operands section holds a malformed operand";

// --- As the run goes ---------------------------------------------------------

// A file is rebuilt: its name; kCompletedMessage follows once it is verified.
inline constexpr char kPatchingMessage[] = "patching %s ... ";
inline constexpr char kCompletedMessage[] = "completed\n";
// A file the update removes (at its commit): its name.
inline constexpr char kRemovedMessage[] = "removing %s ... completed\n";
// Every file is in place.
inline constexpr char kPatchAppliedMessage[] = "\npatch successfully applied\n";
// A journal found at the start: an update that was interrupted before its
// commit began is undone, one interrupted during its commit is finished
// (each followed by kCompletedMessage).
inline constexpr char kDiscardingInterruptedMessage[] = "discarding an interrupted update that had not begun ... ";
inline constexpr char kCompletingInterruptedMessage[] = "completing an interrupted update ... ";

// --- Why a run stops: the installation --------------------------------------

inline constexpr char kLockedMessage[] = "another update is running in this directory";
// checkspace: the bytes needed and the bytes free.
inline constexpr char kNoSpaceMessage[] = "not enough free disk space to apply patch\nrequires %d found %d\n";
inline constexpr char kFreeSpaceUnknownMessage[] = "error in getfree";
inline constexpr char kTooManyFindsourceMessage[] = "too many files in findsource";
// checksource: the file already has its new version, or another one (its
// name and the old version's size).
inline constexpr char kAlreadyPatchedMessage[] = "file is already patched";
inline constexpr char kFileDifferentMessage[] = "unable to patch '%s' file is different\nsize should be %d\n";
// A file of the installation (its name).
inline constexpr char kNotRegularMessage[] = "%s is not a regular file";
inline constexpr char kCantOpenMessage[] = "couldn't open %s";
inline constexpr char kCantReadMessage[] = "couldn't read %s";

// --- Why a run stops: writing and committing --------------------------------

// The name and the system's reason.
inline constexpr char kCantWriteMessage[] = "can't write %s: %s";
inline constexpr char kDiskFullMessage[] = "disk full while writing %s";
inline constexpr char kTargetNameTakenMessage[] = "can't write %s: a file of the installation has that name";
inline constexpr char kTargetGrowsMessage[] = "%s grows past the %d bytes its opentarget declares";
inline constexpr char kChecksumFailureMessage[] = "checksum failure on %s";
// movefile refused or failed: the two names and one of the reasons below or
// the system's.
inline constexpr char kCantMoveMessage[] = "can't move %s to %s: %s";
inline constexpr char kMoveNotWrittenReason[] = "this update did not write it";
inline constexpr char kMoveNotVerifiedReason[] = "it is not verified";
inline constexpr char kMoveOntoDirectoryReason[] = "a directory has that name";
// removefile refused or failed: the name and the reason below or the
// system's (a directory or a special file: kNotRegularMessage).
inline constexpr char kCantRemoveMessage[] = "can't remove %s: %s";
// A target, move or removal that names a file the update keeps for itself:
// a temporary name (removals) or one of the commit's staged, backup and
// journal names (with kCantWriteMessage, kCantMoveMessage or
// kCantRemoveMessage).
inline constexpr char kOwnNameReason[] = "the update's own name";
// The journal's name and the system's reason.
inline constexpr char kJournalNotWrittenMessage[] = "can't write the journal %s: %s";
// The reason a write or sync on a file already closed gives.
inline constexpr char kFileClosedReason[] = "the file was closed";

// --- Why a run stops: the patch file and its commands -----------------------

// A stream without commands, in the words of a program with none.
inline constexpr const auto& kNoPatchMessage = Joined<stream::kNoPatchText>::text;
// The patch file's damage, as the format words it.
inline constexpr const auto& kPatchDamagedMessage = Joined<stream::kDamagedPrefix, kTextArgument>::text;
// A compact section (its name) and what is wrong with it.
inline constexpr const auto& kSectionDamagedMessage = Joined<stream::kDamagedPrefix, kSectionArguments>::text;
// A read of the stream failed, in the format's words for its program.
inline constexpr const auto& kPatchReadErrorMessage = Joined<stream::kReadErrorText>::text;
inline constexpr char kPatchStillOpenMessage[] = "failed to close previous patchfile";
inline constexpr char kPatchNotOpenMessage[] = "patch file not open";
inline constexpr char kPatchUnopenedReadMessage[] = "read from unopened patch file";
inline constexpr char kUnknownCommandMessage[] = "unknown patch command";
inline constexpr char kTargetNotOpenMessage[] = "target not open";
inline constexpr char kSourceNotOpenMessage[] = "source not open";
inline constexpr char kTargetAlreadyOpenMessage[] = "target already open";
inline constexpr char kSourceAlreadyOpenMessage[] = "source already open";
inline constexpr char kNameLeavesMessage[] = "the name %s leaves the current directory";
// A program-aware command that can't be followed (`mkpatch list` says
// what is wrong with a malformed map).
inline constexpr char kCodeMapMalformedWords[] = "codemap malformed";
inline constexpr char kNoProgramWords[] = "codemap for a file that is no program";
inline constexpr char kAddCodeUnmappedWords[] = "addcode without a codemap";
// Revision 2 of the compact form: a number or a name's length that is no
// varint, or a name longer than a name may be.
inline constexpr const auto& kMalformedOperandMessage =
    Joined<stream::kDamagedPrefix, kMalformedOperandWords>::text;

// --- Why a run stops: the program itself ------------------------------------

inline constexpr char kOutOfMemoryMessage[] = "out of memory";
// A standard library precondition broken: a fault of the program.
inline constexpr char kInternalErrorMessage[] = "internal error";

}  // namespace velmora::applier
