#include "applier/interpreter.h"

#include <string>

#include "applier/checks.h"
#include "applier/file_checksum.h"
#include "stream/stream_format.h"

namespace velmora::applier {

using stream::Command;
using stream::CountForm;
using stream::Edit;

void Interpreter::dispatch(std::uint8_t code) {
  if (code >= stream::kCommandCount) console_.fatal("unknown patch command");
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
  switch (static_cast<Command>(code)) {
    case Command::print: return print();
    case Command::opentarget: return opentarget();
    case Command::closetarget: return closetarget();
    case Command::opensource: return opensource();
    case Command::closesource: return closesource();
    case Command::movefile: return movefile();
    case Command::findsource: return findsource(patch_, platform_, console_);
    case Command::checkspace: return checkspace(patch_, platform_, console_);
    case Command::checksource: return checksource(patch_, platform_, console_);
    case Command::skipfar: return seek_far(true);
    case Command::backfar: return seek_far(false);
    default: return;  // `end` never reaches dispatch: the main loop stops at it
  }
}

std::uint32_t Interpreter::count(CountForm form) {
  return stream::read_count(form, [this] { return patch_.readbyte(); }, [this] { return patch_.readword(); });
}

Target& Interpreter::require_target() {
  if (!target_) console_.fatal("target not open");
  return *target_;
}

Source& Interpreter::require_source() {
  if (!source_) console_.fatal("source not open");
  return *source_;
}

void Interpreter::print() {
  const std::string text = patch_.readstring();
  console_.message("%s", {text});
}

void Interpreter::opentarget() {
  std::string name = patch_.readstring();
  patch_.readlong();  // the final size; the finished file is judged by closetarget
  if (target_) console_.fatal("target already open");
  auto file = platform_.create_for_writing(name);
  if (!file) console_.fatal("couldn't open %s", {name});
  target_ = std::make_unique<Target>(std::move(file), std::move(name));
}

void Interpreter::closetarget() {
  const std::uint32_t size = patch_.readlong();
  const std::uint32_t checksum = patch_.readlong();
  if (!target_) console_.fatal("target not open");
  const std::string name = target_->name();
  target_->close();
  target_.reset();
  if (filecrc(platform_, console_, name) != FileIdentity{.size = size, .checksum = checksum}) console_.fatal("checksum failure on %s", {name});
}

void Interpreter::opensource() {
  const std::string name = patch_.readstring();
  if (source_) console_.fatal("source already open");
  auto file = platform_.open_for_reading(name);
  if (!file) console_.fatal("couldn't open %s", {name});
  source_ = std::make_unique<Source>(std::move(file));
  console_.message("patching %s ... ", {name});
}

void Interpreter::closesource() {
  if (!source_) console_.fatal("source not open");
  source_.reset();
}

void Interpreter::movefile() {
  const std::string from = patch_.readstring();
  const std::string to = patch_.readstring();
  // Directories are made only where "\" separates them: a\b\c.txt makes a,
  // then a\b. Their results are not examined (most already exist).
  for (std::size_t at = to.find('\\'); at != std::string::npos; at = to.find('\\', at + 1))
    platform_.make_directory(to.substr(0, at));
  platform_.replace_file(from, to);
  console_.message("completed\n");
}

void Interpreter::literals_to_target(std::uint32_t n) {
  Target& target = require_target();
  patch_.readbytes(n, [&target](std::span<const std::uint8_t> bytes) { target.write(bytes); });
}

void Interpreter::insert(CountForm form) { literals_to_target(count(form)); }

void Interpreter::copy(CountForm form) {
  const std::uint32_t n = count(form);
  Target& target = require_target();
  require_source().copy_to(target, n);
}

void Interpreter::seek(CountForm form, bool forward) {
  const std::int64_t n = count(form);
  require_source().move(forward ? n : -n);
}

void Interpreter::replace(CountForm form) {
  const std::uint32_t n = count(form);
  require_target();
  require_source().move(n);
  literals_to_target(n);
}

void Interpreter::seek_far(bool forward) {
  // The distance is a signed 32-bit move: 2^31 and more go the other way.
  const auto distance = static_cast<std::int32_t>(patch_.readlong());
  require_source().move(forward ? std::int64_t{distance} : -std::int64_t{distance});
}

}  // namespace velmora::applier
