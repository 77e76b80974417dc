#include "frontend/memory_file_services.h"

#include <algorithm>
#include <vector>

namespace velmora {

class MemoryNewFile final : public FileServices::NewFile {
 public:
  // `refused`: the close stores nothing and fails. The data is held in the
  // room `services` keeps spare, and given back to it.
  MemoryNewFile(MemoryFileServices& services, std::string name, bool refused)
      : services_(services), platform_(services.platform_), name_(std::move(name)), refused_(refused),
        data_(std::move(services.spare_)) {
    data_.clear();
  }
  ~MemoryNewFile() override {
    if (data_.capacity() > services_.spare_.capacity()) services_.spare_ = std::move(data_);
  }
  MemoryNewFile(const MemoryNewFile&) = delete;
  MemoryNewFile& operator=(const MemoryNewFile&) = delete;

  bool Write(const std::uint8_t* bytes, std::size_t count) override {
    data_.insert(data_.end(), bytes, bytes + count);
    return true;
  }

  bool Close() override {
    if (refused_) return false;
    applier::IoError why;
    const auto file = platform_.create_exclusive(name_, why);
    // stdio's close hands the data to the system without syncing it: the
    // platform's file is left unsynced too.
    return file && !file->write(data_.data(), data_.size());
  }

 private:
  MemoryFileServices& services_;
  applier::MemoryPlatform& platform_;
  std::string name_;
  bool refused_;
  std::vector<std::uint8_t> data_;
};

std::optional<std::int64_t> MemoryFileServices::FileLength(const char* name) {
  const auto file = platform_.open_for_reading(name);
  if (!file) return std::nullopt;
  return static_cast<std::int64_t>(file->size());
}

std::optional<std::string> MemoryFileServices::ReadFile(const char* name, std::size_t most) {
  const auto file = platform_.open_for_reading(name);
  if (!file) return std::nullopt;
  std::string content(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), most)), '\0');
  if (file->read_at(0, content.data(), content.size()) != static_cast<std::int64_t>(content.size()))
    return std::nullopt;
  return content;
}

std::unique_ptr<FileServices::NewFile> MemoryFileServices::CreateNewFile(const char* name, bool /*executable*/) {
  if (platform_.entry_kind(name) == applier::EntryKind::directory) return nullptr;
  platform_.remove_file(name);
  return std::make_unique<MemoryNewFile>(*this, name, refused_at_close_.contains(name));
}

void MemoryFileServices::RemoveFile(const char* name) {
  if (platform_.entry_kind(name) != applier::EntryKind::directory) platform_.remove_file(name);
}

}  // namespace velmora
