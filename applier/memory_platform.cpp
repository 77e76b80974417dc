#include "applier/memory_platform.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/dos_name.h"

namespace velmora::applier {
namespace {

using Bytes = MemoryPlatform::Bytes;

// The directory part of a name, "" for a top-level name.
std::string directory_of(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

class MemoryInputFile final : public InputFile {
 public:
  explicit MemoryInputFile(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)), size_(bytes_->size()) {}

  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    if (offset >= bytes_->size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(size, bytes_->size() - offset);
    std::memcpy(buffer, bytes_->data() + offset, n);
    return static_cast<std::int64_t>(n);
  }
  std::uint64_t size() const override { return size_; }

 private:
  std::shared_ptr<const Bytes> bytes_;
  std::uint64_t size_;
};

class MemoryOutputFile final : public OutputFile {
 public:
  MemoryOutputFile(std::shared_ptr<Bytes> bytes, std::optional<std::uint64_t> limit)
      : bytes_(std::move(bytes)), limit_(limit) {}

  void write(const void* data, std::size_t size) override {
    if (limit_ && bytes_->size() + size > *limit_) return;
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_->insert(bytes_->end(), p, p + size);
  }
  void close() override {}

 private:
  std::shared_ptr<Bytes> bytes_;
  std::optional<std::uint64_t> limit_;
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

MemoryPlatform::MemoryPlatform(std::string program_name) : program_name_(std::move(program_name)) {}

void MemoryPlatform::add_file(std::string_view name, Bytes content) {
  const std::string key = dos_to_host_separators(name);
  add_directory(directory_of(key));
  files_[key] = std::make_shared<Bytes>(std::move(content));
}

void MemoryPlatform::remove_file(std::string_view name) { files_.erase(resolve(name)); }

void MemoryPlatform::add_directory(std::string_view name) {
  std::string dir = dos_to_host_separators(name);
  while (!dir.empty()) {
    directories_.insert(dir);
    dir = directory_of(dir);
  }
}

const Bytes* MemoryPlatform::file(std::string_view name) const {
  const auto it = files_.find(resolve(name));
  return it == files_.end() ? nullptr : it->second.get();
}

bool MemoryPlatform::exists(std::string_view name) const { return entry_exists(resolve(name)); }

std::vector<std::string> MemoryPlatform::file_names() const {
  std::vector<std::string> names;
  for (const auto& entry : files_) names.push_back(entry.first);
  return names;
}

bool MemoryPlatform::entry_exists(const std::string& name) const {
  return files_.contains(name) || directories_.contains(name);
}

std::optional<std::string> MemoryPlatform::entry_ignoring_case(const std::string& directory,
                                                               std::string_view component) const {
  std::optional<std::string> found;
  const auto consider = [&](const std::string& entry) {
    if (directory_of(entry) != directory) return;
    const std::string_view base = std::string_view(entry).substr(directory.empty() ? 0 : directory.size() + 1);
    if (equal_ignoring_case(base, component) && (!found || entry < *found)) found = entry;
  };
  for (const auto& entry : files_) consider(entry.first);
  for (const auto& entry : directories_) consider(entry);
  return found;
}

std::string MemoryPlatform::resolve(std::string_view dos_name) const {
  const std::string name = dos_to_host_separators(dos_name);
  std::string resolved;
  bool matching = true;  // once a component matches nothing, the rest keep their spelling
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    const std::string component = name.substr(start, slash - start);
    std::string entry = resolved.empty() ? component : resolved + "/" + component;
    if (matching && !entry_exists(entry)) {
      if (auto found = entry_ignoring_case(resolved, component))
        entry = std::move(*found);
      else
        matching = false;
    }
    resolved = std::move(entry);
    if (slash == std::string::npos) return resolved;
    start = slash + 1;
  }
}

bool MemoryPlatform::parent_exists(const std::string& name) const {
  const std::string dir = directory_of(name);
  return dir.empty() || directories_.contains(dir);
}

std::unique_ptr<InputFile> MemoryPlatform::open_for_reading(std::string_view name) {
  const auto it = files_.find(resolve(name));
  if (it == files_.end()) return nullptr;
  return std::make_unique<MemoryInputFile>(it->second);
}

std::unique_ptr<OutputFile> MemoryPlatform::create_for_writing(std::string_view name) {
  const std::string key = resolve(name);
  if (key.empty() || directories_.contains(key) || !parent_exists(key)) return nullptr;
  auto& bytes = files_[key];
  if (bytes)
    bytes->clear();  // the same file, emptied
  else
    bytes = std::make_shared<Bytes>();
  return std::make_unique<MemoryOutputFile>(bytes, file_size_limit_);
}

void MemoryPlatform::make_directory(std::string_view name) {
  const std::string key = resolve(name);
  if (key.empty() || files_.contains(key) || !parent_exists(key)) return;
  directories_.insert(key);
}

void MemoryPlatform::replace_file(std::string_view from, std::string_view to) {
  const std::string source = resolve(from);
  const std::string target = resolve(to);
  const auto it = files_.find(source);
  if (it == files_.end() || directories_.contains(target) || !parent_exists(target)) return;
  if (source == target) return;
  auto bytes = std::move(it->second);
  files_.erase(it);
  files_[target] = std::move(bytes);
}

}  // namespace velmora::applier
