#include "applier/target.h"

#include <algorithm>
#include <cstring>

namespace velmora::applier {
namespace {
constexpr std::size_t kTargetBuffer = 64 * 1024;
}

Target::Target(std::unique_ptr<OutputFile> file, std::string name)
    : file_(std::move(file)), name_(std::move(name)), buffer_(kTargetBuffer) {}

Target::~Target() {
  if (file_) flush();
}

void Target::flush() {
  if (filled_ > 0) file_->write(buffer_.data(), filled_);
  filled_ = 0;
}

void Target::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (filled_ == buffer_.size()) flush();
    const std::size_t n = std::min(bytes.size(), buffer_.size() - filled_);
    std::memcpy(buffer_.data() + filled_, bytes.data(), n);
    filled_ += n;
    bytes = bytes.subspan(n);
  }
}

void Target::fill(std::uint8_t byte, std::uint64_t count) {
  while (count > 0) {
    if (filled_ == buffer_.size()) flush();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer_.size() - filled_));
    std::memset(buffer_.data() + filled_, byte, n);
    filled_ += n;
    count -= n;
  }
}

void Target::close() {
  flush();
  file_->close();
  file_.reset();
}

}  // namespace velmora::applier
