#include "frontend/memory_file_services.h"

#include <algorithm>
#include <vector>

namespace velmora {
namespace {

class MemoryNewFile final : public FileServices::NewFile {
 public:
  // `refused`: the close stores nothing and fails.
  MemoryNewFile(applier::MemoryPlatform& platform, std::string name, bool refused)
      : platform_(platform), name_(std::move(name)), refused_(refused) {}

  bool Write(const std::uint8_t* bytes, std::size_t count) override {
    data_.insert(data_.end(), bytes, bytes + count);
    return true;
  }

  bool Close() override {
    if (refused_) return false;
    applier::IoError why;
    auto file = platform_.create_exclusive(name_, why);
    if (!file) return false;
    const bool written = !file->write(data_.data(), data_.size());
    return !file->close() && written;
  }

 private:
  applier::MemoryPlatform& platform_;
  std::string name_;
  bool refused_;
  std::vector<std::uint8_t> data_;
};

}  // namespace

std::optional<std::int64_t> MemoryFileServices::FileLength(const char* name) {
  const auto file = platform_.open_for_reading(name);
  if (!file) return std::nullopt;
  return static_cast<std::int64_t>(file->size());
}

std::optional<std::string> MemoryFileServices::ReadFile(const char* name, std::size_t most) {
  const auto file = platform_.open_for_reading(name);
  if (!file) return std::nullopt;
  std::string content(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), most)), '\0');
  if (file->read_at(0, content.data(), content.size()) != static_cast<std::int64_t>(content.size())) return std::nullopt;
  return content;
}

std::unique_ptr<FileServices::NewFile> MemoryFileServices::CreateNewFile(const char* name, bool /*executable*/) {
  if (platform_.entry_kind(name) == applier::EntryKind::directory) return nullptr;
  platform_.remove_file(name);
  return std::make_unique<MemoryNewFile>(platform_, name, refused_at_close_.contains(name));
}

void MemoryFileServices::RemoveFile(const char* name) {
  if (platform_.entry_kind(name) != applier::EntryKind::directory) platform_.remove_file(name);
}

}  // namespace velmora
