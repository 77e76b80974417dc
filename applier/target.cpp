/*
 * Gathers output bytes in a 64 KiB buffer and hands them to the file in blocks. Each write first
 * claims its bytes against the declared size, then copies them in, and each flush extends the
 * checksum. Closing flushes the rest, so only then do size and checksum cover the same bytes.
 */
#include "applier/target.h"

#include <algorithm>
#include <cstring>

#include "applier/messages.h"
#include "common/crc32.h"

namespace velmora::applier {
namespace {
constexpr std::size_t kTargetBuffer = 64 * 1024;
}

Target::Target(std::unique_ptr<OutputFile> file, std::string name, std::uint64_t declared_size, Console& console)
    : file_(std::move(file)), name_(std::move(name)), declared_size_(declared_size), console_(console),
      buffer_(kTargetBuffer) {
  // The console shows the steps only where it is one.
  if (declared_size >= kProgressFrom) next_percent_at_ = percent_bytes_ = declared_size / 100;
}

void report_oversize(Console& console, const std::string& name, std::uint64_t declared_size) {
  console.fatal(kTargetGrowsMessage, {name, declared_size});
}

void Target::fail(const IoError& error) {
  if (error.disk_full) console_.fatal(kDiskFullMessage, {name_});
  console_.fatal(kCantWriteMessage, {name_, error.reason});
}

void Target::reserve(std::uint64_t count) {
  // written_ never exceeds declared_size_, so the subtraction can't wrap, and a huge count can't
  // overflow a sum.
  if (count > declared_size_ - written_) report_oversize(console_, name_, declared_size_);
  written_ += count;
  if (written_ >= next_percent_at_) {
    // At most 100 updates, each well apart: never a write per byte.
    const std::uint64_t percent = std::min<std::uint64_t>(written_ / percent_bytes_, 100);
    console_.progress(percent);
    // For 8,388,608 bytes one percent is 83,886; after 100 the next mark, 8,472,486, is out of
    // reach.
    next_percent_at_ = (percent + 1) * percent_bytes_;
  }
}

void Target::flush() {
  if (filled_ == 0) return;
  checksum_ = crc32_update(checksum_, buffer_.data(), filled_);
  const auto error = file_->write(buffer_.data(), filled_);
  filled_ = 0;
  if (error) fail(*error);
}

void Target::write(std::span<const std::uint8_t> bytes) {
  reserve(bytes.size());
  while (!bytes.empty()) {
    // An exactly full buffer waits for the next byte or close.
    if (filled_ == buffer_.size()) flush();
    const std::size_t n = std::min(bytes.size(), buffer_.size() - filled_);
    std::memcpy(buffer_.data() + filled_, bytes.data(), n);
    filled_ += n;
    bytes = bytes.subspan(n);
  }
}

FileIdentity Target::close() {
  flush();
  const auto error = file_->close();
  // Released before fail, which doesn't return.
  file_.reset();
  if (error) fail(*error);
  return {.size = written_, .checksum = checksum_};
}

}  // namespace velmora::applier
