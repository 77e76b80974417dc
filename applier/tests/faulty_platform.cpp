#include "applier/tests/faulty_platform.h"

#include <variant>

namespace velmora::applier {

void FaultyPlatform::changing() {
  if (!counting_) return;
  ++steps_;
  if (crash_step_ != 0 && steps_ == crash_step_) {
    crash_step_ = 0;
    throw Crash{};
  }
}

void FaultyPlatform::closed(const std::shared_ptr<Node>& file) {
  const auto* bytes = std::get_if<Bytes>(&file->storage);
  synced_sizes_[file] = bytes ? bytes->size() : 0;
}

void FaultyPlatform::lose_power() {
  entries() = durable_;
  // Writes only ever append: a file's bytes past its last close are the
  // ones not on the disk.
  for (const auto& entry : entries()) {
    const auto synced = synced_sizes_.find(entry.second);
    auto* bytes = std::get_if<Bytes>(&entry.second->storage);
    if (synced != synced_sizes_.end() && bytes && bytes->size() > synced->second) bytes->resize(synced->second);
  }
}

std::unique_ptr<InputFile> FaultyPlatform::open_for_reading(std::string_view name, OpenFailure* why) {
  if (!readers_.empty())
    if (const auto reader = readers_.find(resolve(name)); reader != readers_.end()) return reader->second();
  return MemoryPlatform::open_for_reading(name, why);
}

std::unique_ptr<OutputFile> FaultyPlatform::create_exclusive(std::string_view name, IoError& why) {
  auto file = MemoryPlatform::create_exclusive(name, why);
  if (!file) return nullptr;
  ++created_;
  std::erase_if(synced_sizes_, [](const auto& entry) { return entry.first.expired(); });
  synced_sizes_[entries().at(resolve(name))] = 0;  // nothing on the disk until it is closed
  return file;
}

std::optional<IoError> FaultyPlatform::create_holding(std::string_view name, Bytes content) {
  IoError why;
  if (!create_exclusive(name, why)) return why;
  changing();  // the write
  auto* bytes = std::get_if<Bytes>(&entries().at(resolve(name))->storage);
  const std::uint64_t fits = room();
  if (content.size() <= fits) {
    if (bytes) *bytes = std::move(content);
    return std::nullopt;
  }
  if (bytes) bytes->assign(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(fits));
  return IoError{"No space left on device", true};
}

MemoryPlatform::Bytes FaultyPlatform::take_file(std::string_view name) {
  Bytes content;
  // Only when the entry alone holds the file: no second name, reader, copy
  // or durable entry sees the bytes go.
  const auto it = entries().find(resolve(name));
  if (it != entries().end() && it->second.use_count() == 1)
    if (auto* bytes = std::get_if<Bytes>(&it->second->storage)) content = std::move(*bytes);
  remove_file(name);
  return content;
}

std::optional<IoError> FaultyPlatform::rename_file(std::string_view from, std::string_view to) {
  // A refused rename of an existing file is still a step; any other goes
  // as the model has it.
  if (refused_rename_targets_.empty() || !refused_rename_targets_.contains(resolve(to)) ||
      entry_kind(from) != EntryKind::file)
    return MemoryPlatform::rename_file(from, to);
  changing();
  return IoError{"Permission denied", false};
}

void FaultyPlatform::sync_directory_of(std::string_view name) {
  const std::string directory = directory_of(resolve(name));
  MemoryPlatform::sync_directory_of(name);
  std::erase_if(durable_, [&](const auto& entry) { return directory_of(entry.first) == directory; });
  for (const auto& entry : entries())
    if (directory_of(entry.first) == directory) durable_.insert(entry);
}

}  // namespace velmora::applier
