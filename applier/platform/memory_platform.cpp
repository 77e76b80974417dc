/*
 * Keeps a whole file tree in memory as one map of files and two sets, for directories and for
 * special entries, all keyed by full names with "/" separators. Operations first turn a DOS name
 * into such a key with resolve(), while the functions that populate the tree use the spelling they
 * are given. A file's data and flags live in a shared node, so a name, a second hard link and an
 * open handle can all refer to it, and an open handle keeps it alive after its name is gone. A
 * node holds its own bytes, points at outside bytes, or merely compares what is written with
 * expected bytes. Operations that alter the tree on the applier's behalf call changing() before
 * they do so, and the space limit is worked out afresh from the named files.
 */
#include "applier/platform/memory_platform.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/dos_name.h"

namespace velmora::applier {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, so a plain char above
           // 127 has to go through unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads the bytes a file held when it was opened; `owner` keeps them alive.
class MemoryInputFile final : public InputFile {
 public:
  MemoryInputFile(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    // Returning here also keeps the subtraction below from wrapping around. In a 10-byte file, a
    // read of 4 bytes at offset 8 gives 2, and one at offset 10 gives 0.
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(size, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, n);
    return static_cast<std::int64_t>(n);
  }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

// A new file; its writes and its closing sync are steps of the platform.
class MemoryOutputFile final : public OutputFile {
 public:
  MemoryOutputFile(MemoryPlatform& platform, std::shared_ptr<MemoryPlatform::Node> node)
      : platform_(platform), node_(std::move(node)) {}

  std::optional<IoError> write(const void* data, std::size_t size) override {
    platform_.changing();
    const auto* p = static_cast<const std::uint8_t*>(data);
    // A compared file stores nothing, so its writes are neither limited by room() nor able to fail
    // here; a mismatch shows only in its content afterwards.
    if (auto* compared = std::get_if<MemoryPlatform::Compared>(&node_->storage)) {
      compare(*compared, p, size);
      return std::nullopt;
    }
    auto& bytes = std::get<MemoryPlatform::Bytes>(node_->storage);
    const std::size_t fits = static_cast<std::size_t>(std::min<std::uint64_t>(size, platform_.room()));
    // What fits is kept even when the write fails: with room for 3 bytes, a write of 5 appends 3
    // and then reports the error.
    bytes.insert(bytes.end(), p, p + fits);
    if (fits < size) return IoError{"No space left on device", true};
    return std::nullopt;
  }
  std::optional<IoError> close() override {
    platform_.changing();
    platform_.closed(node_);
    return std::nullopt;
  }

 private:
  // Checks one write against the expected bytes at the current position. Once agreed is false
  // nothing here sets it back, but written keeps counting so that the size on disk stays that of
  // everything written. With 4 bytes expected and 3 written, a write of 2 exceeds the 1 left, so
  // agreed turns false and written becomes 5.
  static void compare(MemoryPlatform::Compared& file, const std::uint8_t* bytes, std::size_t size) {
    const std::span<const std::uint8_t> expected = file.expected;
    const std::uint64_t at = file.written;
    // The position is tested first so that the subtraction cannot wrap once more has been written
    // than was expected.
    if (at > expected.size() || size > expected.size() - at ||
        (size > 0 && std::memcmp(expected.data() + at, bytes, size) != 0))
      file.agreed = false;
    file.written += size;
  }

  MemoryPlatform& platform_;
  std::shared_ptr<MemoryPlatform::Node> node_;
};

// For a compared file that agrees so far, the content is the written-length prefix of the expected
// bytes, which compare() keeps within their size. After a mismatch the real bytes are not known,
// so the content is empty.
std::span<const std::uint8_t> MemoryPlatform::Node::content() const {
  if (const auto* compared = std::get_if<Compared>(&storage))
    return compared->agreed ? compared->expected.first(static_cast<std::size_t>(compared->written))
                            : std::span<const std::uint8_t>();
  if (const auto* outside = std::get_if<Outside>(&storage)) return outside->bytes;
  return std::get<Bytes>(storage);
}

// A compared file is measured by its written count, since its content() is empty after a mismatch
// although the file would still take up room.
std::uint64_t MemoryPlatform::Node::size_on_disk() const {
  const auto* compared = std::get_if<Compared>(&storage);
  return compared ? compared->written : content().size();
}

MemoryPlatform::MemoryPlatform(std::string program_name) : program_name_(std::move(program_name)) {}

// Puts a node under the name exactly as spelled, creating its parent directories and displacing a
// file or special entry of that name. It checks no space limit and does not call changing(),
// unlike new_file().
void MemoryPlatform::place(std::string_view name, std::shared_ptr<Node> file) {
  const std::string key = dos_to_host_separators(name);
  add_directory(directory_of(key));
  specials_.erase(key);
  files_[key] = file;
  placed(key, file);
}

void MemoryPlatform::add_file(std::string_view name, Bytes content) {
  place(name, std::make_shared<Node>(Node{.storage = std::move(content)}));
}

void MemoryPlatform::add_outside_file(std::string_view name, std::span<const std::uint8_t> bytes) {
  place(name, std::make_shared<Node>(Node{.storage = Outside{bytes}}));
}

// Queues the bytes expected of a file created later under this name; several calls for one name
// serve successive creations in order. The key is not matched ignoring case, so it must equal the
// name that new_file() resolves to. Only a view is kept, so the bytes must outlive its use.
void MemoryPlatform::expect_file(std::string_view name, std::span<const std::uint8_t> expected) {
  expected_[dos_to_host_separators(name)].push_back(expected);
}

bool MemoryPlatform::holds(std::string_view name, std::span<const std::uint8_t> bytes) const {
  const auto it = files_.find(resolve(name));
  if (it == files_.end()) return false;
  const Node& node = *it->second;
  // A mismatched file has empty content, which would otherwise pass as equal to an empty `bytes`.
  if (const auto* compared = std::get_if<Compared>(&node.storage); compared && !compared->agreed) return false;
  const std::span<const std::uint8_t> content = node.content();
  // Equal data pointers settle it without reading the bytes, as when a compared file is checked
  // against the very buffer it was expected to match.
  return content.size() == bytes.size() &&
         (content.data() == bytes.data() || std::equal(content.begin(), content.end(), bytes.begin()));
}

void MemoryPlatform::add_directory(std::string_view name) {
  // Adds the directory and its parents: "a/b/c" enters "a/b/c", "a/b" and "a". The root is the
  // empty name and is not stored.
  for (std::string dir = dos_to_host_separators(name); !dir.empty(); dir = directory_of(dir)) directories_.insert(dir);
}

void MemoryPlatform::add_special(std::string_view name) {
  const std::string key = dos_to_host_separators(name);
  add_directory(directory_of(key));
  files_.erase(key);
  specials_.insert(key);
}

// Gives null for a missing file and also for one whose node does not own its bytes, that is, an
// outside or compared file.
const MemoryPlatform::Bytes* MemoryPlatform::file(std::string_view name) const {
  const auto it = files_.find(resolve(name));
  return it == files_.end() ? nullptr : std::get_if<Bytes>(&it->second->storage);
}

void MemoryPlatform::set_read_only(std::string_view name, bool read_only) {
  const auto it = files_.find(resolve(name));
  if (it != files_.end()) it->second->read_only = read_only;
}

bool MemoryPlatform::executable(std::string_view name) const {
  const auto it = files_.find(resolve(name));
  return it != files_.end() && it->second->executable;
}

bool MemoryPlatform::read_only(std::string_view name) const {
  const auto it = files_.find(resolve(name));
  return it != files_.end() && it->second->read_only;
}

bool MemoryPlatform::exists(std::string_view name) const { return entry_exists(resolve(name)); }

std::vector<std::string> MemoryPlatform::file_names() const {
  std::vector<std::string> names;
  for (const auto& entry : files_) names.push_back(entry.first);
  return names;
}

// The part before the last "/", so "a/b" gives "a" and "b" gives the empty name that stands for
// the root.
std::string MemoryPlatform::directory_of(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

bool MemoryPlatform::entry_exists(const std::string& name) const {
  return files_.contains(name) || directories_.contains(name) || specials_.contains(name);
}

// Looks for a direct child of `directory` whose last component matches. When several differ only
// in case, the smallest in byte order wins, so "README" is chosen over "readme" whatever kind of
// entry each is.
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
  for (const auto& entry : specials_) consider(entry);
  return found;
}

// Builds the key one component at a time, preferring an exact match over one ignoring case. With
// "data" and "data/maps" present, "DATA\Maps\x.bin" becomes "data", then "data/maps", then
// "data/maps/x.bin" with the last part as spelled. A name that matches nothing still yields a
// usable key for creating it.
std::string MemoryPlatform::resolve(std::string_view dos_name) const {
  const std::string name = dos_to_host_separators(dos_name);
  std::string resolved;
  bool matching = true;  // once a component matches nothing, the rest keep their spelling
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    // For the last component slash is npos, and the oversized count makes substr take all that
    // remains.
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

// Only files that still have a name count; one replaced or removed while a handle holds it no
// longer takes up room.
std::uint64_t MemoryPlatform::used() const {
  std::set<const Node*> counted;  // a file with two names takes its room once
  std::uint64_t total = 0;
  for (const auto& entry : files_)
    if (counted.insert(entry.second.get()).second) total += entry.second->size_on_disk();
  return total;
}

std::uint64_t MemoryPlatform::room() const {
  const std::optional<std::uint64_t> limit = capacity();
  if (!limit) return ~std::uint64_t{0};
  const std::uint64_t in_use = used();
  // Files can be placed beyond the limit, so usage of 120 against a limit of 100 must give 0
  // instead of wrapping.
  return in_use < *limit ? *limit - in_use : 0;
}

std::unique_ptr<InputFile> MemoryPlatform::open_for_reading(std::string_view name, OpenFailure* why) {
  const std::string key = resolve(name);
  const auto it = files_.find(key);
  if (it != files_.end()) return std::make_unique<MemoryInputFile>(it->second, it->second->content());
  // `why` may be null, and is set only on failure.
  if (why) *why = directories_.contains(key) || specials_.contains(key) ? OpenFailure::not_regular : OpenFailure::missing;
  return nullptr;
}

// Both refusals come before changing(), so a refused creation leaves the tree as it was. An
// existing file's node is not emptied but replaced in the map by a fresh one.
std::shared_ptr<MemoryPlatform::Node> MemoryPlatform::new_file(std::string_view name, IoError& why) {
  const std::string key = resolve(name);
  if (directories_.contains(key)) {
    why = IoError{"Is a directory", false};
    return nullptr;
  }
  if (!parent_exists(key)) {
    why = IoError{"No such file or directory", false};
    return nullptr;
  }
  changing();
  specials_.erase(key);
  auto node = std::make_shared<Node>();
  // Each creation uses up the oldest expectation for its name; when none are left, the file gets
  // ordinary storage.
  if (const auto expected = expected_.find(key); expected != expected_.end() && !expected->second.empty()) {
    node->storage = Compared{.expected = expected->second.front()};
    expected->second.erase(expected->second.begin());
  }
  files_[key] = node;  // a new file: readers of the old one keep theirs
  return node;
}

std::unique_ptr<OutputFile> MemoryPlatform::create_exclusive(std::string_view name, IoError& why) {
  auto node = new_file(name, why);
  if (!node) return nullptr;
  return std::make_unique<MemoryOutputFile>(*this, std::move(node));
}

EntryKind MemoryPlatform::entry_kind(std::string_view name) {
  const std::string key = resolve(name);
  if (files_.contains(key)) return EntryKind::file;
  if (directories_.contains(key)) return EntryKind::directory;
  return specials_.contains(key) ? EntryKind::other : EntryKind::missing;
}

// Tests the directories above the name but not the name itself: for "a/b/c", first "a/b" and then
// "a" must not be a special entry.
bool MemoryPlatform::stays_inside(std::string_view name) {
  const std::string key = resolve(name);
  for (std::string dir = directory_of(key); !dir.empty(); dir = directory_of(dir))
    if (specials_.contains(dir)) return false;
  return true;
}

bool MemoryPlatform::make_directory(std::string_view name) {
  const std::string key = resolve(name);
  changing();
  // Creates one level only: a missing parent or a name already taken by any kind of entry gives
  // false.
  if (key.empty() || entry_exists(key) || !parent_exists(key)) return false;
  directories_.insert(key);
  return true;
}

void MemoryPlatform::remove_directory(std::string_view name) {
  const std::string key = resolve(name);
  changing();
  // Looking at direct children is enough, because entries are added only where their parent
  // directories are recorded.
  const auto inside = [&key](const std::string& entry) { return directory_of(entry) == key; };
  if (std::any_of(files_.begin(), files_.end(), [&](const auto& e) { return inside(e.first); }) ||
      std::any_of(directories_.begin(), directories_.end(), inside) ||
      std::any_of(specials_.begin(), specials_.end(), inside))
    return;
  directories_.erase(key);
}

// The checks shared by renaming and linking, on resolved names. Only a file can be the source, so
// a directory or special entry is reported as missing.
std::optional<IoError> MemoryPlatform::naming_refusal(const std::string& source, const std::string& target) const {
  if (!files_.contains(source)) return IoError{"No such file or directory", false};
  if (directories_.contains(target)) return IoError{"Is a directory", false};
  if (!parent_exists(target)) return IoError{"No such file or directory", false};
  return std::nullopt;
}

std::optional<IoError> MemoryPlatform::rename_file(std::string_view from, std::string_view to) {
  const std::string source = resolve(from);
  const std::string target = resolve(to);
  changing();
  if (auto refusal = naming_refusal(source, target)) return refusal;
  // Names that differ only in case resolve to the same existing entry, so such a rename succeeds
  // and leaves the old spelling.
  if (source == target) return std::nullopt;
  const auto it = files_.find(source);
  // The node is moved out first because erasing the entry destroys the map's pointer to it.
  auto file = std::move(it->second);
  files_.erase(it);
  specials_.erase(target);
  files_[target] = std::move(file);
  return std::nullopt;
}

std::optional<IoError> MemoryPlatform::link_file(std::string_view from, std::string_view to) {
  const std::string source = resolve(from);
  const std::string target = resolve(to);
  changing();
  if (auto refusal = naming_refusal(source, target)) return refusal;
  if (source == target) return std::nullopt;
  const auto it = files_.find(source);
  specials_.erase(target);
  if (has_hard_links()) {
    // Both names now share one node, so a later change of flags through either shows under both,
    // and used() counts it once.
    files_[target] = it->second;
    return std::nullopt;
  }
  // A whole copy, synced, given the name in one step: what a file system
  // without links gets.
  const Node& original = *it->second;
  // Usage still includes a file about to be replaced at the target, as both exist until the copy
  // takes the name. With a limit of 100 and 60 in use, copying 50 bytes is refused.
  if (const auto limit = capacity(); limit && used() + original.content().size() > *limit)
    return IoError{"No space left on device", true};
  // Copying the node carries over its flags as well as its storage; from here on the two names
  // change independently.
  files_[target] = std::make_shared<Node>(original);
  return std::nullopt;
}

std::optional<IoError> MemoryPlatform::copy_attributes(std::string_view from, std::string_view to) {
  const auto source = files_.find(resolve(from));
  const auto target = files_.find(resolve(to));
  changing();
  if (source == files_.end() || target == files_.end()) return IoError{"No such file or directory", false};
  // The flags belong to the node, so every name linked to the target sees them change.
  target->second->read_only = source->second->read_only;
  target->second->executable = source->second->executable;
  return std::nullopt;
}

std::optional<IoError> MemoryPlatform::set_executable(std::string_view name, bool executable) {
  const auto file = files_.find(resolve(name));
  changing();
  if (file == files_.end()) return IoError{"No such file or directory", false};
  file->second->executable = executable;
  return std::nullopt;
}

void MemoryPlatform::sync_directory_of(std::string_view /*name*/) { changing(); }

// Removing a name that does not exist counts as success, and only a directory is refused. Another
// link to the file, or an open handle, keeps its node.
std::optional<IoError> MemoryPlatform::remove_file(std::string_view name) {
  const std::string key = resolve(name);
  changing();
  if (directories_.contains(key)) return IoError{"Is a directory", false};
  files_.erase(key);
  specials_.erase(key);
  return std::nullopt;
}

}  // namespace velmora::applier
