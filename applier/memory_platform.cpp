/*
 * Keeps a directory tree in two sets and a map, all keyed by "/"-separated names, and answers file
 * calls from it. The add_ calls store a name as it is spelled and make the directories above it;
 * the other calls that take a name first turn it into a stored one with resolve(), and those that
 * create or rename want the parent directory to be there already. File contents are shared between
 * the map and open handles, so a handle keeps its bytes after their name is removed or replaced.
 */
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
  // "a/b/c" gives "a/b" and "a" gives "", so loops that apply this again and again climb to the
  // top level and end there.
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
// casts keep bytes above 0x7F from reaching tolower as negative values, which it doesn't accept.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// read_at goes by the shared vector's present length, so it sees bytes written after the open,
// while size() keeps the length the file had when it was opened.
class MemoryInputFile final : public InputFile {
 public:
  explicit MemoryInputFile(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)), size_(bytes_->size()) {}

  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    // This also keeps the subtraction below from wrapping. Of a 10-byte file, a read of 4 at
    // offset 8 gives 2.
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
  // `room` tells how many more bytes the disk takes.
  MemoryOutputFile(std::shared_ptr<Bytes> bytes, std::function<std::uint64_t()> room)
      : bytes_(std::move(bytes)), room_(std::move(room)) {}

  std::optional<IoError> write(const void* data, std::size_t size) override {
    // The room is asked for anew at each write, since other files may have grown meanwhile. With 3
    // bytes of room, a write of 5 stores 3 and then reports the full disk, so a failed write can
    // leave a part behind.
    const std::size_t fits = static_cast<std::size_t>(std::min<std::uint64_t>(size, room_()));
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_->insert(bytes_->end(), p, p + fits);
    if (fits < size) return IoError{"No space left on device", true};
    return std::nullopt;
  }
  std::optional<IoError> close() override { return std::nullopt; }

 private:
  std::shared_ptr<Bytes> bytes_;
  std::function<std::uint64_t()> room_;
};

}  // namespace

MemoryPlatform::MemoryPlatform(std::string program_name) : program_name_(std::move(program_name)) {}

void MemoryPlatform::add_file(std::string_view name, Bytes content) {
  // The name is not resolved, so a file can be added next to one that differs only in letter case.
  // The content goes into a new vector, which leaves readers of a replaced file with the old one.
  const std::string key = dos_to_host_separators(name);
  add_directory(directory_of(key));
  specials_.erase(key);
  files_[key] = std::make_shared<Bytes>(std::move(content));
}

void MemoryPlatform::add_directory(std::string_view name) {
  // "a/b/c" enters "a/b/c", "a/b" and "a"; an empty name enters nothing. With the parent checks of
  // the other calls, this keeps a rule: a stored name's parent is in directories_ too.
  for (std::string dir = dos_to_host_separators(name); !dir.empty(); dir = directory_of(dir)) directories_.insert(dir);
}

// A special entry is neither file nor directory; stays_inside() takes one above a name as a way
// out of the tree.
void MemoryPlatform::add_special(std::string_view name) {
  const std::string key = dos_to_host_separators(name);
  add_directory(directory_of(key));
  files_.erase(key);
  specials_.insert(key);
}

// The pointer is borrowed: it lasts while the file keeps a name here or an open handle shares its
// bytes.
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
  return files_.contains(name) || directories_.contains(name) || specials_.contains(name);
}

// All three containers are searched and the smallest name wins, so the answer doesn't depend on
// the entry's kind. With "README" and "Readme" stored, "readme" finds "README", as "E" sorts
// before "e".
std::optional<std::string> MemoryPlatform::entry_ignoring_case(const std::string& directory,
                                                               std::string_view component) const {
  std::optional<std::string> found;
  const auto consider = [&](const std::string& entry) {
    if (directory_of(entry) != directory) return;
    // The 1 skips the slash: under "a/b", the entry "a/b/c" leaves "c". Top-level entries have no
    // slash to skip.
    const std::string_view base = std::string_view(entry).substr(directory.empty() ? 0 : directory.size() + 1);
    if (equal_ignoring_case(base, component) && (!found || entry < *found)) found = entry;
  };
  for (const auto& entry : files_) consider(entry.first);
  for (const auto& entry : directories_) consider(entry);
  for (const auto& entry : specials_) consider(entry);
  return found;
}

// With "data/file.txt" stored, "DATA\New.txt" resolves to "data/New.txt": what exists lends its
// spelling, and the new part keeps its own.
std::string MemoryPlatform::resolve(std::string_view dos_name) const {
  const std::string name = dos_to_host_separators(dos_name);
  std::string resolved;
  bool matching = true;  // once a component matches nothing, the rest keep their spelling
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    // At the last component `slash` is npos; the count is then larger than what is left, and
    // substr stops at the end.
    const std::string component = name.substr(start, slash - start);
    std::string entry = resolved.empty() ? component : resolved + "/" + component;
    // An exact match is tried first, so that of two names differing only in case each can be
    // reached.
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

// A removed file that is still open no longer counts, as the sum goes by the names in files_.
std::uint64_t MemoryPlatform::used() const {
  std::uint64_t total = 0;
  for (const auto& entry : files_) total += entry.second->size();
  return total;
}

std::unique_ptr<InputFile> MemoryPlatform::open_for_reading(std::string_view name, OpenFailure* why) {
  const std::string key = resolve(name);
  const auto it = files_.find(key);
  if (it != files_.end()) return std::make_unique<MemoryInputFile>(it->second);
  if (why) *why = directories_.contains(key) || specials_.contains(key) ? OpenFailure::not_regular : OpenFailure::missing;
  return nullptr;
}

std::unique_ptr<OutputFile> MemoryPlatform::create_exclusive(std::string_view name, IoError& why) {
  const std::string key = resolve(name);
  // Both refusals come before the first change, so a failed call leaves the tree as it was.
  if (directories_.contains(key)) {
    why = IoError{"Is a directory", false};
    return nullptr;
  }
  if (!parent_exists(key)) {
    why = IoError{"No such file or directory", false};
    return nullptr;
  }
  specials_.erase(key);
  auto bytes = std::make_shared<Bytes>();
  files_[key] = bytes;  // a new file: readers of the old one keep theirs
  // The callback holds `this`, so the platform must outlive the output files it hands out. Without
  // a capacity it reports the largest number, and a write is then never cut.
  return std::make_unique<MemoryOutputFile>(bytes, [this] {
    if (!capacity_) return ~std::uint64_t{0};
    const std::uint64_t in_use = used();
    // Files added by add_file may already exceed the capacity; the comparison turns that into 0
    // instead of a wrapped, huge figure.
    return in_use < *capacity_ ? *capacity_ - in_use : 0;
  });
}

EntryKind MemoryPlatform::entry_kind(std::string_view name) {
  const std::string key = resolve(name);
  if (files_.contains(key)) return EntryKind::file;
  if (directories_.contains(key)) return EntryKind::directory;
  return specials_.contains(key) ? EntryKind::other : EntryKind::missing;
}

bool MemoryPlatform::stays_inside(std::string_view name) {
  const std::string key = resolve(name);
  // Only the directories above the name are looked at: with "link" special, "link/x" is refused
  // but "link" itself is not.
  for (std::string dir = directory_of(key); !dir.empty(); dir = directory_of(dir))
    if (specials_.contains(dir)) return false;
  return true;
}

// Makes one level only, unlike add_directory(): a missing parent or an entry already there gives
// false.
bool MemoryPlatform::make_directory(std::string_view name) {
  const std::string key = resolve(name);
  if (key.empty() || entry_exists(key) || !parent_exists(key)) return false;
  directories_.insert(key);
  return true;
}

void MemoryPlatform::remove_directory(std::string_view name) {
  const std::string key = resolve(name);
  // Looking at direct children is enough: a deeper entry has its own directories stored, and one
  // of them is a child of `key`. A directory that isn't empty stays, without a report.
  const auto inside = [&key](const std::string& entry) { return directory_of(entry) == key; };
  if (std::any_of(files_.begin(), files_.end(), [&](const auto& e) { return inside(e.first); }) ||
      std::any_of(directories_.begin(), directories_.end(), inside) ||
      std::any_of(specials_.begin(), specials_.end(), inside))
    return;
  directories_.erase(key);
}

std::optional<IoError> MemoryPlatform::rename_file(std::string_view from, std::string_view to) {
  const std::string source = resolve(from);
  const std::string target = resolve(to);
  const auto it = files_.find(source);
  if (it == files_.end()) return IoError{"No such file or directory", false};
  if (refused_rename_targets_.contains(target)) return IoError{"Permission denied", false};
  if (directories_.contains(target)) return IoError{"Is a directory", false};
  if (!parent_exists(target)) return IoError{"No such file or directory", false};
  if (source == target) return std::nullopt;
  // The pointer moves, not the bytes, so handles open on the source go on with the same content
  // under its new name. It is taken out before erase(), which destroys the entry `it` refers to.
  auto bytes = std::move(it->second);
  files_.erase(it);
  specials_.erase(target);
  files_[target] = std::move(bytes);
  return std::nullopt;
}

// Removing a name that doesn't exist counts as success.
std::optional<IoError> MemoryPlatform::remove_file(std::string_view name) {
  const std::string key = resolve(name);
  if (directories_.contains(key)) return IoError{"Is a directory", false};
  files_.erase(key);
  specials_.erase(key);
  return std::nullopt;
}

}  // namespace velmora::applier
