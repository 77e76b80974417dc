/*
 * Carries out stream commands one at a time, in a survey pass or a run pass. dispatch() picks the
 * method for a code; the method reads its leading operands, checks that a target or source is open
 * where it needs one, and then parts by pass. The survey updates flags and figures and reads
 * through literals and differences without using them, so that the next command is found at the
 * right place. The run works on target_ and source_ and leaves moves, removals and finished
 * targets to the transaction.
 */
#include "applier/interpreter.h"

#include <algorithm>
#include <string>
#include <utility>

#include "applier/checks.h"
#include "applier/file_checksum.h"
#include "applier/messages.h"
#include "common/dos_name.h"
#include "stream/format/compact_format.h"

namespace velmora::applier {

using stream::Command;
using stream::CountForm;
using stream::Edit;

namespace {

// `a` + `b`, or the largest figure where the sum would pass 64 bits.
std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  // UINT64_MAX - 1 plus 5 gives UINT64_MAX, where a plain addition would give 3.
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// Adds `key` to the sorted `keys`; returns whether it was not there yet.
bool first_sight(std::vector<std::string>& keys, std::string key) {
  // One search answers both questions: whether the key is there, and where it must go to keep the
  // list sorted.
  const auto at = std::lower_bound(keys.begin(), keys.end(), key);
  if (at != keys.end() && *at == key) return false;
  keys.insert(at, std::move(key));
  return true;
}

}  // namespace

void Interpreter::dispatch(std::uint8_t code) {
  // Codes that depend on the stream's form are tried before the range check, which would refuse
  // them. In a stream without that form they fall through to it and end the run as unknown.
  if (patch_.compact() && stream::is_add_code(code)) return add(stream::add_form(code));
  if (patch_.second_revision() && code == stream::kRemoveFile) return removefile();
  if (patch_.second_revision() && code == stream::kSetMode) return setmode();
  if (patch_.compact() && code == stream::kCodeMap) return codemap();
  if (patch_.compact() && code == stream::kAddCode) return addcode();
  if (code >= stream::kCommandCount) console_.fatal(kUnknownCommandMessage);
  if (const auto counted = stream::split_code(code)) {
    const CountForm form = counted->form;
    switch (counted->edit) {
      case Edit::insert: return insert(form);
      case Edit::copy: return copy(form);
      case Edit::skip: return seek(form, true);
      case Edit::back: return seek(form, false);
      case Edit::replace: return replace(form);
    }
  }
  const Checks checks{patch_, platform_, console_, transaction_, surveying()};
  switch (static_cast<Command>(code)) {
    case Command::print: return print();
    case Command::opentarget: return opentarget();
    case Command::closetarget: return closetarget();
    case Command::opensource: return opensource();
    case Command::closesource: return closesource();
    case Command::movefile: return movefile();
    case Command::findsource: return findsource(checks);
    case Command::checkspace: return checkspace(checks);
    case Command::checksource: return checksource(checks);
    case Command::skipfar: return seek_far(true);
    case Command::backfar: return seek_far(false);
    default: return;  // `end` never reaches dispatch: the main loop stops at it
  }
}

std::uint64_t Interpreter::count(CountForm form) {
  // Revision 2 carries a long count as a number of any size.
  if (form == CountForm::long_count && patch_.second_revision()) return patch_.readnumber();
  return stream::read_count(form, [this] { return patch_.readbyte(); }, [this] { return patch_.readword(); });
}

void Interpreter::require_target() {
  // The survey opens no file, so target_ stays null there and the flag answers instead.
  if (surveying() ? !target_open_ : !target_) console_.fatal(kTargetNotOpenMessage);
}

void Interpreter::require_source() {
  if (surveying() ? !source_open_ : !source_) console_.fatal(kSourceNotOpenMessage);
}

void Interpreter::check_name(const std::string& name) {
  // The name must pass both tests: the one on its spelling and the platform's own.
  if (stream::name_fault(name) != stream::NameFault::none || !platform_.stays_inside(name))
    console_.fatal(kNameLeavesMessage, {name});
}

void Interpreter::note_written(std::uint64_t n) {
  // With 100 bytes declared, 60 and then 40 pass, while 60 and then 50 make 110 and end the run. A
  // target that falls short is not noticed here.
  target_received_ += n;
  if (target_received_ > target_declared_) report_oversize(console_, target_name_, target_declared_);
}

void Interpreter::note_replaced(const std::string& name) {
  // Keeps the largest size, not the sum: files of 300 and 200 bytes leave 300. A name that can't
  // be opened leaves the figure as it was.
  if (const auto old = platform_.open_for_reading(name)) room_.replaced = std::max(room_.replaced, old->size());
}

void Interpreter::check_room() {
  // Every target the run writes stands on the disk at once; the links are
  // tried only for a run that replaces a file.
  std::uint64_t required = room_.staged;
  // With 500 bytes staged and 200 replaced, the run needs 500 where hard links work and 700 where
  // they don't.
  if (room_.replaced != 0 && !platform_.has_hard_links()) required = saturated_sum(required, room_.replaced);
  require_free_space(platform_, console_, required);
}

void Interpreter::print() {
  const std::string text = patch_.readtext();
  // The text goes in as an argument, so a percent sign in it is not taken for a format.
  if (!surveying()) console_.message("%s", {text});
}

void Interpreter::opentarget() {
  std::string name = patch_.readtext();
  const std::uint64_t size = patch_.readnumber();
  if (surveying() ? target_open_ : target_ != nullptr) console_.fatal(kTargetAlreadyOpenMessage);
  if (surveying()) {
    check_name(name);
    // The commit's own files are never a target: the commit would write
    // over the one or remove the other with its backups.
    if (stream::is_commit_name(name)) console_.fatal(kCantWriteMessage, {name, kOwnNameReason});
    // A target takes over its name: only a temporary name, or one this run
    // writes anyway, may already stand for a file. Any other is a file of
    // the installation, which a failed run must leave as it was.
    const bool fresh = first_sight(surveyed_targets_, dos_name_key(name));
    // first_sight() has run before these tests so that every target's key is recorded, temporary
    // names included. The disk is asked last, and just for a name that is neither temporary nor
    // seen before.
    if (!stream::is_temporary_name(name) && fresh && platform_.entry_kind(name) != EntryKind::missing)
      console_.fatal(kTargetNameTakenMessage, {name});
    target_open_ = true;
    target_name_ = std::move(name);
    target_declared_ = size;
    target_received_ = 0;
    // Counts each opening, so a name opened twice counts twice.
    room_.staged = saturated_sum(room_.staged, size);
    return;
  }
  // Checked once, before anything is staged: room_ already covers all the targets, and a later
  // check would count the space that earlier ones have taken a second time.
  if (!space_checked_) {
    check_room();
    space_checked_ = true;
  }
  auto file = transaction_.create_target(name);
  target_ = std::make_unique<Target>(std::move(file), std::move(name), size, console_);
}

void Interpreter::closetarget() {
  const std::uint64_t size = patch_.readnumber();
  const std::uint32_t checksum = patch_.readlong();
  require_target();
  // Taken in both passes and before the survey returns, so that one target's bits can't pass to
  // the next.
  const std::optional<std::uint8_t> mode = std::exchange(target_mode_, std::nullopt);  // the next target's own
  if (surveying()) {
    target_open_ = false;
    return;
  }
  // A copy, because the messages and the transaction need the name after target_ is gone.
  const std::string name = target_->name();
  const FileIdentity written = target_->close();
  target_.reset();
  if (written != FileIdentity{.size = size, .checksum = checksum}) console_.fatal(kChecksumFailureMessage, {name});
  // Reached only when size and checksum both match, since a mismatch has ended the run.
  transaction_.verified(name, mode);
}

void Interpreter::opensource() {
  const std::string name = patch_.readtext();
  if (surveying() ? source_open_ : source_ != nullptr) console_.fatal(kSourceAlreadyOpenMessage);
  if (surveying()) {
    check_name(name);
    source_open_ = true;
    return;
  }
  OpenFailure why = OpenFailure::missing;
  // Until the commit, the file to read may stand under another path than the stream's name for it;
  // messages keep to the stream's name.
  auto file = platform_.open_for_reading(transaction_.reading_name(name, patch_.second_revision()), &why);
  if (!file) refuse_open(console_, name, why);
  source_ = std::make_unique<Source>(std::move(file));
  console_.message(kPatchingMessage, {name});
}

void Interpreter::closesource() {
  require_source();
  // A map belongs to one source: the next one needs its own `codemap` before any `addcode`.
  code_mapped_ = false;
  if (surveying())
    source_open_ = false;
  else
    source_.reset();
}

void Interpreter::codemap() {
  std::vector<stream::code::Shift> shifts;
  const stream::code::MapFault fault = stream::code::read_address_map(
      [this]() -> std::optional<std::uint8_t> { return patch_.readbyte(); },
      [this, &shifts](const stream::code::Shift& s) {
        // The survey still parses the whole map, which finds faults early and moves past it, but
        // keeps none of it.
        if (!surveying()) shifts.push_back(s);
      });
  if (fault != stream::code::MapFault::none) console_.fatal(kPatchDamagedMessage, {kCodeMapMalformedWords});
  require_source();
  code_mapped_ = true;
  // Whether the source accepts the map shows only in the run, as the survey has no file to try it
  // on.
  if (!surveying() && !source_->map_code(std::move(shifts))) console_.fatal(kPatchDamagedMessage, {kNoProgramWords});
}

void Interpreter::addcode() {
  const std::uint64_t n = patch_.readvarint();
  require_target();
  require_source();
  if (!code_mapped_) console_.fatal(kPatchDamagedMessage, {kAddCodeUnmappedWords});
  if (surveying()) {
    note_written(n);
    // The differences are read and dropped; left unread, they would be taken for later operands.
    patch_.readdifferences(n, [](std::span<const std::uint8_t>) {});
    return;
  }
  // The source learns the full length before the first piece, as the differences may come in
  // several calls.
  source_->begin_code(n);
  patch_.readdifferences(n, [this](std::span<const std::uint8_t> differences) {
    source_->add_code_to(*target_, differences);
  });
}

void Interpreter::movefile() {
  const std::string from = patch_.readtext();
  const std::string to = patch_.readtext();
  if (surveying()) {
    check_name(from);
    check_name(to);
    if (stream::is_commit_name(from) || stream::is_commit_name(to))
      console_.fatal(kCantMoveMessage, {from, to, kOwnNameReason});
    // Only the destination counts towards the room: it is the file that the commit replaces.
    note_replaced(to);
    return;
  }
  transaction_.move(from, to);
  console_.message(kCompletedMessage);
}

void Interpreter::removefile() {
  const std::string name = patch_.readtext();
  if (surveying()) {
    check_name(name);
    // A removal never reaches a file this run writes or stages.
    if (stream::is_temporary_name(name) || stream::is_commit_name(name))
      console_.fatal(kCantRemoveMessage, {name, kOwnNameReason});
    return;
  }
  transaction_.remove(name);
  console_.message(kRemovedMessage, {name});
}

void Interpreter::setmode() {
  const std::uint8_t bits = patch_.readbyte();
  require_target();
  // Held until closetarget() hands it to the transaction; a second `setmode` for the same target
  // replaces the first.
  target_mode_ = bits;
}

void Interpreter::literals_to_target(std::uint64_t n) {
  if (surveying()) {
    note_written(n);
    patch_.readliterals(n, [](std::span<const std::uint8_t>) {});
    return;
  }
  Target& target = *target_;
  patch_.readliterals(n, [&target](std::span<const std::uint8_t> bytes) { target.write(bytes); });
}

void Interpreter::insert(CountForm form) {
  const std::uint64_t n = count(form);
  require_target();
  literals_to_target(n);
}

void Interpreter::copy(CountForm form) {
  const std::uint64_t n = count(form);
  require_target();
  require_source();
  // A copy has no bytes of its own in the patch, so the survey has only its length to count.
  if (surveying())
    note_written(n);
  else
    source_->copy_to(*target_, n);
}

void Interpreter::seek(CountForm form, bool forward) {
  const auto n = static_cast<std::int64_t>(count(form));
  require_source();
  // The survey keeps no source position, so reading the count is all it does for a seek.
  if (!surveying()) source_->move(forward ? n : -n);
}

void Interpreter::replace(CountForm form) {
  const std::uint64_t n = count(form);
  require_target();
  require_source();
  // The source steps over as many bytes as the literals stand for, which keeps the two files in
  // step: replacing 4 bytes at source position 10 writes 4 literals and leaves the source at 14.
  if (!surveying()) source_->move(static_cast<std::int64_t>(n));
  literals_to_target(n);
}

void Interpreter::add(CountForm form) {
  const std::uint64_t n = count(form);
  require_target();
  require_source();
  if (surveying()) {
    note_written(n);
    patch_.readdifferences(n, [](std::span<const std::uint8_t>) {});
    return;
  }
  // The source adds each piece to its own bytes and writes to the target, so one call may cover
  // just part of n.
  patch_.readdifferences(n, [this](std::span<const std::uint8_t> differences) { source_->add_to(*target_, differences); });
}

void Interpreter::seek_far(bool forward) {
  // Revision 1's distance is a signed 32-bit move (2^31 and more go the
  // other way); revision 2's is a number below 2^63.
  const std::int64_t distance = patch_.second_revision() ? static_cast<std::int64_t>(patch_.readnumber())
                                                         : std::int64_t{static_cast<std::int32_t>(patch_.readlong())};
  require_source();
  // In revision 1 a distance of 0xFFFFFFF0 reads as -16, so `skipfar` goes back 16 and `backfar`
  // forward 16. It is widened to 64 bits before the sign is turned, so -2^31 has a positive
  // counterpart.
  if (!surveying()) source_->move(forward ? distance : -distance);
}

}  // namespace velmora::applier
