#include "bench/pairs/large_pair.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

namespace velmora::bench {

namespace fs = std::filesystem;

namespace {

// Raised whenever what a size makes changes, so that old caches are made again.
constexpr std::uint64_t kGeneratorVersion = 1;
constexpr std::size_t kMinSourceFile = 1024;  // smaller files add more names than bytes

using Bytes = std::vector<std::uint8_t>;

struct SourceFile {
  std::string path;
  std::uint64_t size;
};

// The regular files under the source folders, in path order: the same
// machine lists the same files whatever order its directories come in.
std::vector<SourceFile> source_files() {
  std::vector<SourceFile> files;
  for (const char* root : {"/usr/bin", "/usr/lib"}) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code stat_ec;
      if (it->is_symlink(stat_ec) || !it->is_regular_file(stat_ec)) continue;
      const std::uint64_t size = it->file_size(stat_ec);
      if (!stat_ec && size >= kMinSourceFile) files.push_back(SourceFile{it->path().string(), size});
    }
  }
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

// FNV-1a over what the pair is made from: a cache made from other files is stale.
std::uint64_t fingerprint(const std::vector<SourceFile>& files, std::uint64_t size) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto mix = [&h](const void* data, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) h = (h ^ static_cast<const std::uint8_t*>(data)[k]) * 0x100000001b3ull;
  };
  mix(&kGeneratorVersion, sizeof kGeneratorVersion);
  mix(&size, sizeof size);
  for (const SourceFile& f : files) {
    mix(f.path.data(), f.path.size() + 1);
    mix(&f.size, sizeof f.size);
  }
  return h;
}

// The source files laid end to end, from the first, until `wanted` bytes
// (starting over when the machine has fewer).
Bytes concatenated(const std::vector<SourceFile>& files, std::uint64_t wanted) {
  Bytes out;
  out.reserve(wanted);
  bool any = false;
  while (out.size() < wanted) {
    for (const SourceFile& f : files) {
      if (out.size() >= wanted) break;
      std::ifstream in(f.path, std::ios::binary);
      if (!in) continue;  // unreadable to this user: left out
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(f.size, wanted - out.size()));
      const std::size_t at = out.size();
      out.resize(at + n);
      in.read(reinterpret_cast<char*>(out.data() + at), static_cast<std::streamsize>(n));
      out.resize(at + static_cast<std::size_t>(in.gcount()));
      any = any || in.gcount() > 0;
    }
    if (!any) throw std::runtime_error("large pair: no readable file under /usr/bin or /usr/lib");
  }
  return out;
}

// The random choices, from a fixed seed and with no distribution whose
// algorithm the library may choose: the same pair on every build.
class Choices {
 public:
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : engine_() % n; }
  bool per_mille(unsigned p) { return below(1000) < p; }
  std::uint8_t byte() { return static_cast<std::uint8_t>(engine_()); }

 private:
  std::mt19937_64 engine_{20261214};
};

// Bytes for what the new release adds: the source files that follow the old
// file's, taken in turn.
class Fresh {
 public:
  explicit Fresh(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  void append(Bytes& out, std::size_t n) {
    while (n > 0 && !bytes_.empty()) {
      if (at_ == bytes_.size()) at_ = 0;
      const std::size_t take = std::min(n, bytes_.size() - at_);
      out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + take));
      at_ += take;
      n -= take;
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// A relinked program: from some point on, every few bytes a 32-bit address
// moved by one amount.
void shift_addresses(Bytes& e, Choices& c) {
  if (e.size() < 64) return;
  const std::uint32_t moved_by = static_cast<std::uint32_t>(1 + c.below(0x1000)) * 16;
  for (std::size_t p = c.below(e.size() / 2); p + 4 <= e.size(); p += 8 + c.below(56)) {
    std::uint32_t v = std::uint32_t{e[p]} | std::uint32_t{e[p + 1]} << 8 | std::uint32_t{e[p + 2]} << 16 |
                      std::uint32_t{e[p + 3]} << 24;
    v += moved_by;
    for (int k = 0; k < 4; ++k) e[p + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
  }
}

// One kept entry as the new release has it.
Bytes edited(std::span<const std::uint8_t> entry, Choices& c, Fresh& fresh) {
  Bytes e(entry.begin(), entry.end());
  if (c.per_mille(300)) shift_addresses(e, c);
  for (std::uint64_t n = e.size() / (32 << 10) + c.below(2); n > 0 && !e.empty(); --n) {  // scattered changed bytes
    const std::size_t at = c.below(e.size());
    for (std::size_t k = at; k < std::min(e.size(), at + 1 + c.below(8)); ++k) e[k] = c.byte();
  }
  if (c.per_mille(200) && !e.empty()) {  // a short run inserted
    Bytes run;
    fresh.append(run, 1 + c.below(512));
    e.insert(e.begin() + static_cast<std::ptrdiff_t>(c.below(e.size())), run.begin(), run.end());
  }
  if (c.per_mille(200) && e.size() > 1024) {  // a short run cut
    const std::size_t at = c.below(e.size() - 512);
    e.erase(e.begin() + static_cast<std::ptrdiff_t>(at), e.begin() + static_cast<std::ptrdiff_t>(at + 1 + c.below(512)));
  }
  return e;
}

// The next release of the archive `old`: its entries (16 KiB to 2 MiB each)
// in order, some deleted, moved further on or replaced by new assets, the rest edited;
// new entries between them and appended data at the end.
Bytes next_release(std::span<const std::uint8_t> old, Fresh& fresh) {
  Choices c;
  Bytes neu;
  neu.reserve(old.size() + old.size() / 8);
  std::vector<std::span<const std::uint8_t>> moved;
  for (std::size_t at = 0; at < old.size();) {
    const std::size_t length = std::min<std::size_t>(old.size() - at, (std::size_t{16} << 10 << c.below(8)) + c.below(16 << 10));
    const auto entry = old.subspan(at, length);
    at += length;
    const std::uint64_t fate = c.below(1000);
    if (fate < 40) continue;  // deleted
    if (fate < 80) {
      moved.push_back(entry);
    } else if (fate < 120) {
      fresh.append(neu, entry.size());  // the same asset made anew
    } else {
      const Bytes e = edited(entry, c, fresh);
      neu.insert(neu.end(), e.begin(), e.end());
    }
    if (c.per_mille(40)) fresh.append(neu, (std::size_t{16} << 10) + c.below(std::size_t{240} << 10));
    if (!moved.empty() && c.per_mille(100)) {
      const std::size_t k = c.below(moved.size());
      neu.insert(neu.end(), moved[k].begin(), moved[k].end());
      moved.erase(moved.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  for (const auto& m : moved) neu.insert(neu.end(), m.begin(), m.end());
  fresh.append(neu, old.size() / 50);
  return neu;
}

void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("large pair: can't write " + p.string());
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::string text;
  std::getline(in, text);
  return text;
}

}  // namespace

std::uint64_t parse_size(const std::string& text) {
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    return 0;
  }
  if (used == text.size()) return value;
  if (used + 1 != text.size()) return 0;
  switch (std::toupper(static_cast<unsigned char>(text[used]))) {
    case 'K': return value << 10;
    case 'M': return value << 20;
    case 'G': return value << 30;
    default: return 0;
  }
}

LargePair large_pair(std::uint64_t size, const fs::path& cache) {
  const fs::path dir = cache / std::to_string(size);
  const LargePair pair{dir / "old" / "game.pak", dir / "new" / "game.pak"};
  const std::vector<SourceFile> files = source_files();
  const std::string stamp = std::to_string(fingerprint(files, size));
  std::error_code ec;
  if (read_text(dir / "stamp") == stamp && fs::file_size(pair.old_file, ec) == size && !ec && fs::exists(pair.new_file))
    return pair;
  fs::remove_all(dir);
  const Bytes material = concatenated(files, size + size / 5);
  const auto old = std::span<const std::uint8_t>(material).first(static_cast<std::size_t>(size));
  Fresh fresh(std::span<const std::uint8_t>(material).subspan(static_cast<std::size_t>(size)));
  write_file(pair.old_file, old);
  write_file(pair.new_file, next_release(old, fresh));
  std::ofstream(dir / "stamp") << stamp << '\n';  // last: a pair cut short by a kill is made again
  return pair;
}

}  // namespace velmora::bench
