#include "frontend/memory_file_services.h"

#include <algorithm>
#include <vector>

namespace velmora {
namespace {

constexpr std::size_t kHandedOverSize = 1 << 20;

// The room files are written in, kept from one to the next, whichever
// services write them: the tests write and remove a 50 MB probe at every
// press, on many machines.
thread_local std::vector<std::uint8_t> spare_room;

class MemoryNewFile final : public FileServices::NewFile {
 public:
  // `refused`: the close stores nothing and fails. The data is held in the
  // spare room; a big file's is handed to the platform at the close and
  // taken back when the file is removed.
  MemoryNewFile(applier::FaultyPlatform& platform, std::string name, bool refused)
      : platform_(platform), name_(std::move(name)), refused_(refused), data_(std::move(spare_room)) {
    data_.clear();
  }
  ~MemoryNewFile() override {
    if (data_.capacity() > spare_room.capacity()) spare_room = std::move(data_);
  }
  MemoryNewFile(const MemoryNewFile&) = delete;
  MemoryNewFile& operator=(const MemoryNewFile&) = delete;

  bool Write(const std::uint8_t* bytes, std::size_t count) override {
    data_.insert(data_.end(), bytes, bytes + count);
    return true;
  }

  bool Close() override {
    if (refused_) return false;
    // stdio's close hands the data to the system without syncing it: the
    // platform's file is left unsynced too. A big file's bytes are handed
    // over and come back when it is removed; a small one's are copied, and
    // the room stays for the next.
    if (data_.size() >= kHandedOverSize) return !platform_.create_holding(name_, std::move(data_));
    return !platform_.create_holding(name_, std::vector<std::uint8_t>(data_.begin(), data_.end()));
  }

 private:
  applier::FaultyPlatform& platform_;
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
  if (file->read_at(0, content.data(), content.size()) != static_cast<std::int64_t>(content.size()))
    return std::nullopt;
  return content;
}

std::unique_ptr<FileServices::NewFile> MemoryFileServices::CreateNewFile(const char* name, bool /*executable*/) {
  if (platform_.entry_kind(name) == applier::EntryKind::directory) return nullptr;
  platform_.remove_file(name);
  return std::make_unique<MemoryNewFile>(platform_, name, refused_at_close_.contains(name));
}

void MemoryFileServices::RemoveFile(const char* name) {
  if (platform_.entry_kind(name) == applier::EntryKind::directory) return;
  auto room = platform_.take_file(name);
  if (room.capacity() > spare_room.capacity()) spare_room = std::move(room);
}

}  // namespace velmora
