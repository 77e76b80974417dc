// The command interpreter: executes each command of the stream, holding at
// most one target (the new file being written) and one source (the old file
// being read).
//
// A stream is interpreted twice. The survey pass reads every command and its
// operands and checks what can be checked without touching a file: codes,
// the order of opens and closes, names that stay in the current directory,
// and targets that keep to their declared sizes; it adds up what the targets
// will hold and what the old files they replace hold. The run pass then
// executes the stream, with every change to the installation held back in
// the transaction until the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "applier/console.h"
#include "applier/patch_reader.h"
#include "applier/platform/platform.h"
#include "applier/source.h"
#include "applier/target.h"
#include "applier/transaction.h"
#include "stream/format/stream_format.h"

namespace velmora::applier {

enum class Pass { survey, run };

// The room a run needs on the drive, as its survey pass adds it up (the
// sum saturated: a figure past 64 bits must not wrap into a small one).
struct Room {
  // Bytes all targets declare: every one stands on the disk before the
  // commit.
  std::uint64_t staged = 0;
  // The largest installation file the commit replaces: where the drive has
  // no hard links, the commit keeps each replaced file by a whole copy until
  // every new file is in place, but the rename that follows each copy frees
  // the file it replaces, so the commit's peak is the targets and one copy,
  // the largest. (Counting every copy would refuse updates that fit: twice
  // the room for an update that replaces most of a game.) A removed file
  // only steps aside by a rename and counts nothing.
  std::uint64_t replaced = 0;
};

class Interpreter {
 public:
  // `room` (run pass): the survey's figures, checked against the free space
  // before the first target is created.
  Interpreter(Platform& platform, Console& console, PatchFile& patch, Transaction& transaction, Pass pass,
              Room room = {})
      : platform_(platform), console_(console), patch_(patch), transaction_(transaction), pass_(pass), room_(room) {}

  // Executes the command `code` (any code but 0), taking its operands from
  // the patch. Codes 0x20 to 0xFF end the run with "unknown patch command",
  // but for the add group 0x20..0x23 in a compact stream and `removefile`
  // and `setmode` in its revision 2, and `codemap` and `addcode` in either
  // revision.
  void dispatch(std::uint8_t code);

  // Survey pass: the room the run needs.
  Room room() const { return room_; }

 private:
  bool surveying() const { return pass_ == Pass::survey; }
  // The count of a counted command in `form`, its operand read from the
  // patch's operands (the data section in the written form).
  std::uint64_t count(stream::CountForm form);
  // Without an open target or source the run ends with "target not open" or
  // "source not open".
  void require_target();
  void require_source();
  // Ends the run when `name` could reach outside the current directory.
  void check_name(const std::string& name);
  // Survey pass: `n` more bytes for the target, within its declared size.
  void note_written(std::uint64_t n);
  // Survey pass: the commit replaces the file `name`, if there is one.
  void note_replaced(const std::string& name);
  // Run pass: ends the run unless the drive has the room it needs.
  void check_room();

  void print();
  void opentarget();
  void closetarget();
  void opensource();
  void closesource();
  void movefile();
  void removefile();
  void setmode();
  void codemap();
  void addcode();
  void insert(stream::CountForm form);
  void copy(stream::CountForm form);
  void seek(stream::CountForm form, bool forward);
  void replace(stream::CountForm form);
  void add(stream::CountForm form);
  void seek_far(bool forward);
  void literals_to_target(std::uint64_t count);

  Platform& platform_;
  Console& console_;
  PatchFile& patch_;
  Transaction& transaction_;
  Pass pass_;
  Room room_;
  bool space_checked_ = false;
  std::unique_ptr<Target> target_;
  std::unique_ptr<Source> source_;
  // The survey's view of the target and source.
  bool target_open_ = false;
  bool source_open_ = false;
  bool code_mapped_ = false;  // the open source has a `codemap`
  std::string target_name_;
  std::vector<std::string> surveyed_targets_;  // names the survey saw opened as targets, as keys, sorted
  std::uint64_t target_declared_ = 0;
  std::uint64_t target_received_ = 0;
  std::optional<std::uint8_t> target_mode_;  // the open target's `setmode` bits
};

}  // namespace velmora::applier
