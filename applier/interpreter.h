// The command interpreter: executes each command of the stream, holding at
// most one target (the new file being written) and one source (the old file
// being read).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "applier/console.h"
#include "applier/patch_reader.h"
#include "applier/platform.h"
#include "applier/source.h"
#include "applier/target.h"
#include "stream/stream_format.h"

namespace velmora::applier {

class Interpreter {
 public:
  Interpreter(Platform& platform, Console& console, PatchFile& patch)
      : platform_(platform), console_(console), patch_(patch) {}

  // Executes the command `code` (any code but 0), taking its operands from
  // the data section. Codes 0x20 to 0xFF end the run with
  // "unknown patch command".
  void dispatch(std::uint8_t code);

 private:
  // The count of a counted command in `form`, its operand read from the data
  // section.
  std::uint32_t count(stream::CountForm form);
  // The open target or source; without one the run ends with "target not
  // open" or "source not open".
  Target& require_target();
  Source& require_source();

  void print();
  void opentarget();
  void closetarget();
  void opensource();
  void closesource();
  void movefile();
  void insert(stream::CountForm form);
  void copy(stream::CountForm form);
  void seek(stream::CountForm form, bool forward);
  void replace(stream::CountForm form);
  void seek_far(bool forward);
  void literals_to_target(std::uint32_t count);

  Platform& platform_;
  Console& console_;
  PatchFile& patch_;
  std::unique_ptr<Target> target_;
  std::unique_ptr<Source> source_;
};

}  // namespace velmora::applier
