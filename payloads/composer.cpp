/*
 * Turns pairs of old and new files into an update stream and joins that stream to a program image.
 * resolve_script() or single_file_script() prepares the list of files, compose_stream() writes the
 * stream from it, and write_program() stores image and stream as one executable. compose_stream()
 * first identifies all versions, then writes the source checks, then one block per file, and
 * finally decodes and replays its own result before returning it. It reads the files more than
 * once, so they must not change while it runs.
 */
#include "payloads/composer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/crc32.h"
#include "payloads/diff_engine.h"
#include "payloads/stream_check.h"
#include "payloads/stream_decoder.h"
#include "payloads/stream_replay.h"
#include "payloads/stream_writer.h"

namespace velmora {

namespace {

constexpr std::uint64_t kMaxFileSize = 0x7FFF'FFFF;  // sizes travel as signed 32-bit numbers in the applier

struct Version {
  std::uint32_t size = 0;
  std::uint32_t checksum = 0;
};

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

// Returns the size and checksum that go into the stream, after holding them against the pins that
// are present. The size limit comes first because it makes the cast to 32 bits lossless; the size
// pin precedes the checksum pin, so a file of the wrong length is reported by its length.
Version identify(const std::string& name, const char* which, const std::vector<std::uint8_t>& content,
                 std::optional<std::uint32_t> pinned_size, std::optional<std::uint32_t> pinned_checksum) {
  if (content.size() > kMaxFileSize)
    throw ComposeError(name + ": the " + which + " version has 2 GiB or more");
  const Version v{static_cast<std::uint32_t>(content.size()), crc32(content)};
  if (pinned_size && *pinned_size != v.size)
    throw ComposeError(name + ": the " + std::string(which) + " version has " + std::to_string(v.size) +
                       " bytes, the manifest pins " + std::to_string(*pinned_size));
  if (pinned_checksum && *pinned_checksum != v.checksum)
    throw ComposeError(name + ": the " + std::string(which) + " version's checksum is " + hex(v.checksum) +
                       ", the manifest pins " + hex(*pinned_checksum));
  return v;
}

// The new version is built under the temporary name while the old file is the open source. Both
// are closed before movefile puts the result in the old file's place, so the move has to stay
// last.
void write_patched_block(StreamWriter& w, const ScriptFile& f, const std::vector<std::uint8_t>& old,
                         const std::vector<std::uint8_t>& neu, Version version, const ComposeProgress& progress) {
  w.opentarget(f.temporary, version.size);
  w.opensource(f.name);
  DiffProgress report;
  // An empty `progress` leaves `report` empty too, so diff() never gets a callback that would call
  // into nothing.
  if (progress) report = [&](std::uint64_t done, std::uint64_t total) { progress(f.name, done, total); };
  write_edits(w, diff(old, neu, report), neu);
  w.closesource();
  w.closetarget(version.size, version.checksum);
  w.movefile(f.temporary, f.name);
}

// With no old version to copy from, the whole content goes in as one insert and no source is
// opened. Unlike the patched block, this one writes its own progress text.
void write_created_block(StreamWriter& w, const ScriptFile& f, const std::vector<std::uint8_t>& neu, Version version) {
  w.print("creating " + f.name + " ... ");
  w.opentarget(f.temporary, version.size);
  w.insert(neu);
  w.closetarget(version.size, version.checksum);
  w.movefile(f.temporary, f.name);
}

// Runs the stream on the old files in memory; every closetarget compares the
// rebuilt file's size and checksum.
void verify_by_replay(const Script& script, const DecodedStream& decoded) {
  // Only old versions of patched files are loaded; created files have to come out of the stream
  // itself.
  FileMap files;
  for (const ScriptFile& f : script.files)
    if (f.kind == ManifestFile::Kind::patched) files[f.name] = read_whole_file(f.old_path);
  // try_emplace adds an empty file for a name not yet in the map and leaves the content of a
  // patched file of the same name alone.
  if (script.findsource)
    for (const std::string& n : script.findsource->names) files.try_emplace(n);
  try {
    replay(decoded, files);
  } catch (const StreamError& e) {
    throw ComposeError(std::string("the composed stream does not rebuild its files: ") + e.what());
  }
}

}  // namespace

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ComposeError(path.string() + ": can't be read");
  // A directory opens too, and reports a size that is no file's.
  std::error_code ec;
  // The error_code overload does not throw a filesystem error, so a failure here ends in a
  // ComposeError like the others.
  if (!std::filesystem::is_regular_file(path, ec)) throw ComposeError(path.string() + ": not a regular file");
  std::vector<std::uint8_t> bytes;
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  // tellg() reports failure as -1, which has to be caught before the cast below makes a huge
  // unsigned size of it.
  if (size < 0) throw ComposeError(path.string() + ": can't be read");
  bytes.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A read that comes up short sets the fail state, so a file that shrank after it was measured is
  // caught here.
  if (!in) throw ComposeError(path.string() + ": can't be read");
  return bytes;
}

// old_path stays empty for a created file; compose_stream() reads it for patched files only.
Script resolve_script(const Manifest& manifest, const std::filesystem::path& old_dir,
                      const std::filesystem::path& new_dir) {
  Script s;
  s.title = manifest.title;
  s.findsource = manifest.findsource;
  for (const ManifestFile& m : manifest.files) {
    ScriptFile f{m.kind, m.name, m.temporary, {}, new_dir / m.new_path, m.old_size, m.old_checksum, m.new_size,
                 m.new_checksum};
    if (m.kind == ManifestFile::Kind::patched) f.old_path = old_dir / m.old_path;
    s.files.push_back(std::move(f));
  }
  return s;
}

// The stream names the file without its directory. No sizes or checksums are pinned, so identify()
// enforces only the size limit.
Script single_file_script(const std::filesystem::path& old_file, const std::filesystem::path& new_file,
                          std::optional<std::string> title) {
  Script s;
  s.title = std::move(title);
  const std::string name = old_file.filename().string();
  s.files.push_back(ScriptFile{ManifestFile::Kind::patched, name, temporary_name(name), old_file, new_file, {}, {}, {}, {}});
  return s;
}

std::vector<std::uint8_t> compose_stream(const Script& script, const ComposeProgress& progress) {
  if (script.files.empty()) throw ComposeError("the script has no files");
  // Identify every version first: pins and sizes fail before any diff runs.
  std::vector<Version> old_versions(script.files.size()), new_versions(script.files.size());
  // The space check gets the largest new version, not the sum: new files of 10, 40 and 25 MB ask
  // for 40 MB. Blocks run one after another, and each moves its temporary file into place before
  // the next one opens its own.
  std::uint32_t largest = 0;
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    const ScriptFile& f = script.files[k];
    if (f.kind == ManifestFile::Kind::patched)
      old_versions[k] = identify(f.name, "old", read_whole_file(f.old_path), f.old_size, f.old_checksum);
    new_versions[k] = identify(f.name, "new", read_whole_file(f.new_path), f.new_size, f.new_checksum);
    largest = std::max(largest, new_versions[k].size);
  }

  StreamWriter w;
  if (script.title) w.print(*script.title);
  if (script.findsource) {
    if (script.findsource->names.size() > 255) throw ComposeError("findsource: more than 255 names");
    w.findsource(script.findsource->message, script.findsource->names);
  }
  // The checks for all patched files come before the first block, so a file that does not match
  // stops the update before anything is written.
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    const ScriptFile& f = script.files[k];
    if (f.kind == ManifestFile::Kind::patched)
      w.checksource(f.name, old_versions[k].size, old_versions[k].checksum, new_versions[k].size,
                    new_versions[k].checksum);
  }
  w.checkspace(largest);
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    const ScriptFile& f = script.files[k];
    // The first pass kept only sizes and checksums. Reading each file again here means that just
    // one file's contents, old and new, are held at a time.
    const std::vector<std::uint8_t> neu = read_whole_file(f.new_path);
    if (f.kind == ManifestFile::Kind::patched)
      write_patched_block(w, f, read_whole_file(f.old_path), neu, new_versions[k], progress);
    else
      write_created_block(w, f, neu, new_versions[k]);
  }
  w.end();
  // This report precedes the checks below, so it does not yet mean that the stream has passed
  // them.
  if (progress) progress("", 1, 1);

  const DecodedStream decoded = decode_sections(w.data(), w.commands());
  const std::vector<std::string> problems = check_stream(decoded);
  // The message carries the first problem and a count of the rest: three problems give the first
  // one and "(and 2 more)". The replay runs only if there are none.
  if (!problems.empty())
    throw ComposeError(problems.front() +
                       (problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)" : ""));
  verify_by_replay(script, decoded);
  return w.finish();
}

// Writes to a hidden temporary file and renames it, so `program` never names a half-written file.
// The temporary file has to be in the same directory because rename() does not work across file
// systems.
void write_program(const std::filesystem::path& image, std::span<const std::uint8_t> stream,
                   const std::filesystem::path& program) {
  const std::vector<std::uint8_t> bytes = read_whole_file(image);
  std::filesystem::path dir = program.parent_path();
  // A bare file name has an empty parent path.
  if (dir.empty()) dir = ".";
  std::string pattern = (dir / ("." + program.filename().string() + ".XXXXXX")).string();
  // mkstemp() replaces the X's in place, so from here on `pattern` holds the real name that rename
  // and unlink need.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw ComposeError(program.string() + ": can't be written: " + std::strerror(errno));
  // write() may take fewer bytes than asked or be interrupted by a signal, so this goes on with
  // the rest until nothing is left.
  auto write_all = [fd](std::span<const std::uint8_t> b) {
    while (!b.empty()) {
      const ssize_t n = ::write(fd, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      b = b.subspan(static_cast<std::size_t>(n));
    }
    return true;
  };
  // mkstemp() creates the file for its owner alone, so the mode is widened to make it executable
  // for everyone. fsync() comes before the rename so that the final name does not appear ahead of
  // the data on disk. The chain stops at the first failure and leaves that step's errno.
  const bool ok = write_all(bytes) && write_all(stream) && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  const int saved = errno;
  // close() stands first so that the descriptor is released even when writing failed; the rename
  // is reached only if all before it succeeded.
  if (::close(fd) != 0 || !ok || ::rename(pattern.c_str(), program.c_str()) != 0) {
    // `saved` holds the errno from before close(), which may overwrite it. The choice is made
    // before unlink(), which may do the same.
    const int err = ok ? errno : saved;
    ::unlink(pattern.c_str());
    throw ComposeError(program.string() + ": can't be written: " + std::strerror(err));
  }
}

}  // namespace velmora
