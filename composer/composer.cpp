// The composition of a script: its versions mapped and identified, each
// file diffed and written as a block, the stream checked against the rules
// and proved through the applier's own interpreter (composer.h).
#include "composer/composer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string_view>

#include "common/atomic_file.h"
#include "common/dos_name.h"
#include "common/file_identity.h"
#include "common/in_parallel.h"
#include "common/text_format.h"
#include "composer/applied_in_memory.h"
#include "composer/diff/diff.h"
#include "composer/diff/source_choice.h"
#include "composer/edit_writer.h"
#include "composer/mapped_file.h"
#include "composer/stream_check.h"
#include "stream/format/compact_format.h"
#include "stream/format/program_layout.h"
#include "stream/reader/stream_decoder.h"
#include "stream/format/stream_format.h"
#include "stream/writer/stream_writer.h"

namespace velmora {

namespace {

// Throws ComposeError unless `path` is a regular file.
void require_regular_file(const std::filesystem::path& path) {
  const auto fail = [&path](const std::string& why) { return ComposeError(path.string() + ": can't be read: " + why); };
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) throw fail(ec.message());
  if (std::filesystem::is_directory(status)) throw fail("it is a directory");
  if (!std::filesystem::is_regular_file(status)) throw fail("not a regular file");
}

// Both versions of one output file, each mapped once for the whole
// composition.
struct FileVersions {
  MappedFile old_file;  // patched files only
  MappedFile new_file;
  std::span<const std::uint8_t> old_content;  // their bytes
  std::span<const std::uint8_t> new_content;
  FileIdentity old_identity;
  FileIdentity new_identity;
  // The diff's edits, kept once made: a stream may be written twice.
  std::optional<std::vector<DeltaEdit>> edits;
};

// What the diffs of one composition are told: where their progress and
// notices go, and what their index of an old file may take.
struct Composing {
  const ComposeProgress& progress;
  const ComposeNotice& notice;
  std::uint64_t index_bytes = 0;

  DiffProgress progress_of(const std::string& name) const {
    if (!progress) return {};
    return [this, name](std::uint64_t done, std::uint64_t total) { progress(name, done, total); };
  }
  DiffBudget budget_of(const std::string& name) const {
    DiffBudget budget{index_bytes, {}};
    if (notice) budget.notice = [this, name](const std::string& text) { notice(name + ": " + text); };
    return budget;
  }
};

// The largest version of the script's files, by the sizes on the disk.
std::uint64_t largest_version(const Script& script) {
  std::uint64_t largest = 0;
  for (const ScriptFile& f : script.files)
    for (const auto* path : {&f.old_path, &f.new_path}) {
      std::error_code ec;
      const std::uintmax_t size = path->empty() ? 0 : std::filesystem::file_size(*path, ec);
      if (!ec) largest = std::max<std::uint64_t>(largest, size);
    }
  return largest;
}

// How the budget is shared: half for the diff's index of an old file, and
// the mapped versions' pages held at once to a quarter, and to one and a
// quarter times the largest version (64 MiB at least), so that a pair's two
// versions are let go of about once a pass over them; the rest is the
// edits', the sections' and the program's own.
std::uint64_t index_share(std::uint64_t budget) { return budget / 2; }
std::uint64_t pages_share(std::uint64_t budget, std::uint64_t largest) {
  return std::min(budget / 4, std::max(std::uint64_t{64} << 20, largest / 4 * 5));
}

// Whether a version is too large for revision 1 of the compact form, whose
// sizes and positions are signed 32-bit numbers.
bool needs_revision2_sizes(const std::vector<FileVersions>& versions) {
  return std::any_of(versions.begin(), versions.end(), [](const FileVersions& v) {
    return v.old_content.size() > stream::kMaxSigned32 || v.new_content.size() > stream::kMaxSigned32;
  });
}

FileIdentity identify_version(const std::string& name, const char* which, std::span<const std::uint8_t> content,
                              std::optional<std::uint64_t> pinned_size, std::optional<std::uint32_t> pinned_checksum) {
  const FileIdentity v = identify(content);
  if (pinned_size && *pinned_size != v.size)
    throw ComposeError(name + ": the " + std::string(which) + " version has " + std::to_string(v.size) +
                       " bytes, the manifest pins " + std::to_string(*pinned_size));
  if (pinned_checksum && *pinned_checksum != v.checksum)
    throw ComposeError(name + ": the " + std::string(which) + " version's checksum is " + hex32(v.checksum) +
                       ", the manifest pins " + hex32(*pinned_checksum));
  return v;
}

// The regular file at `path`, mapped. Throws ComposeError.
MappedFile map_file(const std::filesystem::path& path, MappedFile::Reading reading) {
  require_regular_file(path);
  try {
    return MappedFile(path, reading);
  } catch (const std::runtime_error& e) {
    throw ComposeError(e.what());
  }
}

// A version's bytes, mapped; for the written form refused by its size
// before a byte is read (its sizes and positions are signed 32-bit numbers;
// the compact form's are 64-bit).
MappedFile map_version(const std::string& name, const char* which, const std::filesystem::path& path, StreamForm form,
                       MappedFile::Reading reading) {
  std::error_code ec;
  if (form == StreamForm::written && std::filesystem::file_size(path, ec) > stream::kMaxSigned32 && !ec)
    throw ComposeError(name + ": the " + which + " version has 2 GiB or more, past the written form's limit of 2 GiB "
                       "(--written, or form = \"written\"): the compact form carries files of any size");
  return map_file(path, reading);
}

// Whether a patched file's two versions are worth reading on two threads
// at once: a large pair's reading and checksums take a second or more.
bool read_both_at_once(const ScriptFile& f) {
  constexpr std::uintmax_t kLarge = std::uintmax_t{1} << 20;
  std::error_code ec;
  return f.kind == ManifestFile::Kind::patched && std::filesystem::file_size(f.old_path, ec) >= kLarge && !ec &&
         std::filesystem::file_size(f.new_path, ec) >= kLarge && !ec;
}

// Reads and identifies every version: pins and sizes fail before any diff
// runs, the old version's first where both fail.
std::vector<FileVersions> read_versions(const Script& script) {
  std::vector<FileVersions> versions(script.files.size());
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    const ScriptFile& f = script.files[k];
    FileVersions& v = versions[k];
    const auto read_old = [&] {
      if (f.kind != ManifestFile::Kind::patched) return;
      v.old_file = map_version(f.name, "old", f.old_path, script.form, MappedFile::Reading::anywhere);
      v.old_content = v.old_file.bytes();
      v.old_identity = identify_version(f.name, "old", v.old_content, f.old_size, f.old_checksum);
    };
    const auto read_new = [&] {
      v.new_file = map_version(f.name, "new", f.new_path, script.form, MappedFile::Reading::in_passes);
      v.new_content = v.new_file.bytes();
      v.new_identity = identify_version(f.name, "new", v.new_content, f.new_size, f.new_checksum);
    };
    if (read_both_at_once(f)) {
      in_parallel(read_old, read_new);
    } else {
      read_old();
      read_new();
    }
  }
  return versions;
}

// What a revision 2 stream builds each new file from: any old file of the
// tree (the patched files' old versions, then the script's other sources),
// and the diff's edits across each new file's chosen old files laid end to
// end.
struct TreeSources {
  std::vector<std::string> names;  // as the stream names them
  std::vector<std::span<const std::uint8_t>> contents;
  std::vector<FileIdentity> identities;
  std::vector<MappedFile> others;  // the script's other sources, mapped once
  std::vector<std::vector<std::size_t>> chosen;   // per script file: the old files it is built from
  std::vector<std::vector<DeltaEdit>> edits;      // per script file, across its chosen old files
  std::vector<bool> read;                         // per old file: whether a block reads it

  // The index of the first of the script's other sources among `names`.
  std::size_t first_other() const { return names.size() - others.size(); }

  // The chosen old files of script file `file`, as the edit writer reads them.
  std::vector<EditSource> edit_sources(std::size_t file) const {
    std::vector<EditSource> out;
    for (const std::size_t j : chosen[file]) out.push_back(EditSource{names[j], contents[j]});
    return out;
  }
};

// The chosen old files of one new file, laid end to end for the diff (the
// one old file itself where there is only one).
std::span<const std::uint8_t> laid_end_to_end(const TreeSources& t, std::size_t file, std::vector<std::uint8_t>& storage) {
  if (t.chosen[file].size() == 1) return t.contents[t.chosen[file].front()];
  storage.clear();
  for (const std::size_t j : t.chosen[file]) storage.insert(storage.end(), t.contents[j].begin(), t.contents[j].end());
  return storage;
}

// Reads the script's other sources and chooses each new file's old files.
TreeSources plan_tree_sources(const Script& script, const std::vector<FileVersions>& versions) {
  TreeSources t;
  std::vector<std::optional<std::size_t>> own(script.files.size());
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    if (script.files[k].kind != ManifestFile::Kind::patched) continue;
    own[k] = t.names.size();
    t.names.push_back(script.files[k].name);
    t.contents.push_back(versions[k].old_content);
    t.identities.push_back(versions[k].old_identity);
  }
  t.others.reserve(script.sources.size());
  for (const ScriptSource& s : script.sources) {
    // A file too large to be any new file's source is left unread (and
    // taken as empty, which nothing is built from).
    std::error_code ec;
    const bool too_large = std::filesystem::file_size(s.path, ec) > delta::SourceChoice::kMaxSourceBytes && !ec;
    t.others.push_back(too_large ? MappedFile() : map_file(s.path, MappedFile::Reading::anywhere));
    t.names.push_back(s.name);
    t.contents.push_back(t.others.back().bytes());
    t.identities.push_back(identify(t.contents.back()));
  }
  // A file too large to be another's source is not fingerprinted, and a
  // file too large to take others' pieces is built from its own old
  // version alone: both would cost memory in proportion to their size.
  std::vector<std::span<const std::uint8_t>> fingerprinted = t.contents;
  for (auto& c : fingerprinted)
    if (c.size() > delta::SourceChoice::kMaxSourceBytes) c = {};
  const delta::SourceChoice choice(fingerprinted);
  t.read.assign(t.names.size(), false);
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    const bool large = versions[k].new_content.size() > delta::SourceChoice::kMaxSourceBytes ||
                       (own[k] && t.contents[*own[k]].size() > delta::SourceChoice::kMaxSourceBytes);
    t.chosen.push_back(large ? (own[k] ? std::vector<std::size_t>{*own[k]} : std::vector<std::size_t>{})
                             : choice.choose(versions[k].new_content, own[k]));
  }
  return t;
}

// Diffs each new file across its chosen old files, pricing literals by
// `pricing`, and marks the old files the edits read.
void diff_tree(TreeSources& t, const Script& script, const std::vector<FileVersions>& versions, LiteralPricing pricing,
               const Composing& composing) {
  t.edits.clear();
  std::vector<std::uint8_t> storage;
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    const std::span<const std::uint8_t> neu = versions[k].new_content;
    if (t.chosen[k].empty()) {
      t.edits.emplace_back();
      if (!neu.empty()) t.edits[k].push_back(DeltaEdit{DeltaEdit::Kind::insert, static_cast<std::int64_t>(neu.size()), 0});
      continue;
    }
    t.edits.push_back(diff(laid_end_to_end(t, k, storage), neu, composing.progress_of(script.files[k].name),
                           StreamForm::compact, pricing, composing.budget_of(script.files[k].name)));
    const std::vector<bool> read = sources_read(t.edits[k], t.edit_sources(k));
    for (std::size_t j = 0; j < read.size(); ++j)
      if (read[j]) t.read[t.chosen[k][j]] = true;
  }
}

// Lets go of the other old files no edits read: only those are held on for
// the stream's proof.
void drop_unread_sources(TreeSources& t) {
  for (std::size_t j = 0; j < t.others.size(); ++j)
    if (!t.read[t.first_other() + j]) t.others[j] = MappedFile();
}

void write_preamble(StreamWriter& w, const Script& script, const std::vector<FileVersions>& versions,
                    const TreeSources* tree = nullptr) {
  if (script.title) w.print(*script.title);
  if (script.findsource) {
    if (script.findsource->names.size() > 255) throw ComposeError("findsource: more than 255 names");
    w.findsource(script.findsource->message, script.findsource->names);
  }
  std::uint64_t largest = 0, peak = 0;
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    const ScriptFile& f = script.files[k];
    const FileVersions& v = versions[k];
    if (f.kind == ManifestFile::Kind::patched)
      w.checksource(f.name, v.old_identity.size, v.old_identity.checksum, v.new_identity.size,
                    v.new_identity.checksum);
    largest = std::max<std::uint64_t>(largest, v.new_identity.size);
    peak += v.new_identity.size;
  }
  // Every other old file a block reads, checked like the patched ones: it
  // stays as it is.
  if (tree != nullptr)
    for (std::size_t j = tree->first_other(); j < tree->names.size(); ++j)
      if (tree->read[j])
        w.checksource(tree->names[j], tree->identities[j].size, tree->identities[j].checksum, tree->identities[j].size,
                      tree->identities[j].checksum);
  const std::uint64_t space = script.space == SpaceFigure::largest ? largest : peak;
  if (script.form == StreamForm::written && space > stream::kMaxSigned32)
    throw ComposeError("the new files need 2 GiB or more of free space at once");
  // A compact stream's revision 1 past its limit is refused by the rules
  // check, which sends it to revision 2.
  w.checkspace(w.encoding() == StreamWriter::Encoding::revision1 ? std::min<std::uint64_t>(space, UINT32_MAX) : space);
  // Removals stand before every movefile: the applier knows them all before
  // it puts the first file in place.
  for (const std::string& name : script.removed) w.removefile(name);
}

// Whether the stream needs what only the compact form's revision 2 has:
// commands, or a whole tree's sources.
bool needs_revision2_commands(const Script& script) {
  return script.whole_tree || !script.removed.empty() ||
         std::any_of(script.files.begin(), script.files.end(), [](const ScriptFile& f) { return mode_to_set(f).has_value(); });
}

// The written form has no removals and no modes: a script that needs them
// is refused before any file is read.
void require_form_carries(const Script& script) {
  if (script.form != StreamForm::written) return;
  if (!script.removed.empty())
    throw ComposeError("the written form can't remove files (" + script.removed.front() +
                       (script.removed.size() > 1 ? " and " + std::to_string(script.removed.size() - 1) + " more" : "") +
                       "): the compact form can");
  for (const ScriptFile& f : script.files)
    if (mode_to_set(f)) throw ComposeError(f.name + ": the written form can't set a file's executable bit");
}

void write_patched_block(StreamWriter& w, const ScriptFile& f, FileVersions& v, StreamForm form,
                         const Composing& composing) {
  w.opentarget(f.temporary, v.new_identity.size);
  if (const auto bits = mode_to_set(f)) w.setmode(*bits);
  w.opensource(f.name);
  if (!v.edits)
    v.edits = diff(v.old_content, v.new_content, composing.progress_of(f.name), form, LiteralPricing::per_file,
                   composing.budget_of(f.name));
  write_edits(w, *v.edits, v.old_content, v.new_content);
  w.closesource();
  w.closetarget(v.new_identity.size, v.new_identity.checksum);
  w.movefile(f.temporary, f.name);
}

void write_created_block(StreamWriter& w, const ScriptFile& f, const FileVersions& v) {
  w.print("creating " + f.name + " ... ");
  w.opentarget(f.temporary, v.new_identity.size);
  if (const auto bits = mode_to_set(f)) w.setmode(*bits);
  w.insert(v.new_content);
  w.closetarget(v.new_identity.size, v.new_identity.checksum);
  w.movefile(f.temporary, f.name);
}

// A file's block in revision 2: built from any of the tree's old files,
// switching between them (a created file keeps its "creating" line).
void write_block_across(StreamWriter& w, const ScriptFile& f, const FileVersions& v, const TreeSources& tree,
                        std::size_t k) {
  if (f.kind == ManifestFile::Kind::created) w.print("creating " + f.name + " ... ");
  w.opentarget(f.temporary, v.new_identity.size);
  if (const auto bits = mode_to_set(f)) w.setmode(*bits);
  write_edits_across(w, tree.edits[k], tree.edit_sources(k), v.new_content);
  w.closetarget(v.new_identity.size, v.new_identity.checksum);
  w.movefile(f.temporary, f.name);
}

std::vector<std::string> rule_problems(const StreamWriter& w, StreamForm form) {
  const std::uint8_t version =
      w.encoding() == StreamWriter::Encoding::compact2 ? stream::kCompactVersion2 : stream::kCompactVersion;
  return check_stream(form == StreamForm::compact
                          ? decode_compact_sections(w.commands(), w.operands(), w.differences_section(), w.literals(),
                                                    version, false)
                          : decode_sections(w.data(), w.commands()));
}

// The whole stream `w` holds, in `form`.
std::vector<std::uint8_t> finish_stream(const StreamWriter& w, StreamForm form) {
  try {
    return form == StreamForm::compact ? w.finish_compact() : w.finish();
  } catch (const std::exception& e) {
    throw ComposeError(std::string("the stream can't be finished: ") + e.what());
  }
}

void refuse(const std::vector<std::string>& problems) {
  throw ComposeError(problems.front() +
                     (problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)" : ""));
}

// The first line of the applier's message.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Every installation name the script writes or removes.
std::vector<std::string_view> installation_names(const Script& script) {
  std::vector<std::string_view> names;
  for (const ScriptFile& f : script.files) names.push_back(f.name);
  names.insert(names.end(), script.removed.begin(), script.removed.end());
  return names;
}

// The directories above each name as the installation has them: a link
// among them is what the applier refuses to write through.
void add_installation_directories(applier::MemoryPlatform& platform, const Script& script) {
  if (script.installation.empty()) return;
  for (const std::string_view dos_name : installation_names(script)) {
    const std::string name = dos_to_host_separators(dos_name);
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
      std::error_code ec;
      const auto status = std::filesystem::symlink_status(script.installation / name.substr(0, at), ec);
      if (std::filesystem::is_symlink(status)) {
        platform.add_special(name.substr(0, at));
        break;
      }
      if (!std::filesystem::is_directory(status)) break;
      platform.add_directory(name.substr(0, at));
    }
  }
}

// Gives each patched file's old version in `platform` the executable bit
// the script says it has.
void add_old_modes(applier::MemoryPlatform& platform, const Script& script) {
  for (const ScriptFile& f : script.files)
    if (f.kind == ManifestFile::Kind::patched && f.old_executable) platform.set_executable(f.name, *f.old_executable);
}

// The bit a new file of a script that carries modes must come out with:
// what the block sets, a created file's default (not executable), or the
// old file's bit.
std::optional<bool> expected_executable(const ScriptFile& f) {
  if (!f.new_executable) return std::nullopt;
  if (const auto bits = mode_to_set(f)) return (*bits & stream::kModeExecutable) != 0;
  if (f.kind == ManifestFile::Kind::created) return false;
  return f.old_executable;
}

// Compares each new file's executable bit with what the script asks.
void check_modes(const applier::MemoryPlatform& platform, const Script& script) {
  for (const ScriptFile& f : script.files) {
    const std::optional<bool> expected = expected_executable(f);
    if (expected && platform.executable(f.name) != *expected)
      throw ComposeError("the composed stream leaves " + f.name + (*expected ? " not executable" : " executable"));
  }
}

// Runs the stream through the applier's interpreter on the old files (read
// where `versions` maps them), the other old files a revision 2 stream reads
// (where `tree` maps them) and the files it removes, and compares every file it
// leaves with its new version: its bytes and, where the platform keeps it,
// its executable bit; every removed file must be gone.
void verify_by_applier(const Script& script, std::vector<FileVersions>& versions, std::span<const std::uint8_t> stream,
                       TreeSources* tree = nullptr) {
  applier::MemoryPlatform platform;
  add_installation_directories(platform, script);
  // The versions are read where they are mapped, and each new file is
  // compared as the interpreter writes it: no version is copied, whatever
  // its size.
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    if (script.files[k].kind == ManifestFile::Kind::patched)
      platform.add_outside_file(script.files[k].name, versions[k].old_content);
    platform.expect_file(script.files[k].temporary, versions[k].new_content);
  }
  if (tree != nullptr)
    for (std::size_t j = 0; j < tree->others.size(); ++j)
      if (tree->read[tree->first_other() + j])
        platform.add_outside_file(script.sources[j].name, tree->others[j].bytes());
  // The installation's marker files and the files it removes (those no
  // block reads) are not the composer's to read: any file will do.
  if (script.findsource)
    for (const std::string& n : script.findsource->names)
      if (!platform.exists(n)) platform.add_file(n, {});
  for (const std::string& n : script.removed)
    if (!platform.exists(n)) platform.add_file(n, {});
  add_old_modes(platform, script);
  if (apply_in_memory(platform, stream) != 0)
    throw ComposeError("the composed stream does not rebuild its files: " + first_line(platform.err));
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    if (!platform.holds(script.files[k].name, versions[k].new_content))
      throw ComposeError("the composed stream does not rebuild " + script.files[k].name);
  }
  // A removed file's name may be a directory now, holding new files.
  for (const std::string& n : script.removed)
    if (platform.file(n) != nullptr) throw ComposeError("the composed stream does not remove " + n);
  check_modes(platform, script);
}

}  // namespace

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
  const auto fail = [&path](const std::string& why) { return ComposeError(path.string() + ": can't be read: " + why); };
  require_regular_file(path);
  std::error_code ec;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fail(std::error_code(errno, std::generic_category()).message());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::filesystem::file_size(path, ec)));
  if (ec) throw fail(ec.message());
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) throw fail("it changed while being read");
  return bytes;
}

Script resolve_script(const Manifest& manifest, const std::filesystem::path& old_dir,
                      const std::filesystem::path& new_dir) {
  Script s;
  s.installation = old_dir;
  s.space = manifest.space;
  s.title = manifest.title;
  s.findsource = manifest.findsource;
  s.form = manifest.form;
  s.removed = manifest.remove;
  for (const ManifestFile& m : manifest.files) {
    ScriptFile f{m.kind, m.name, m.temporary, {}, new_dir / m.new_path, m.old_size, m.old_checksum, m.new_size,
                 m.new_checksum};
    if (m.kind == ManifestFile::Kind::patched) f.old_path = old_dir / m.old_path;
    s.files.push_back(std::move(f));
  }
  return s;
}

Script single_file_script(const std::filesystem::path& old_file, const std::filesystem::path& new_file,
                          std::optional<std::string> title) {
  Script s;
  s.title = std::move(title);
  const std::string name = old_file.filename().string();
  s.files.push_back(ScriptFile{ManifestFile::Kind::patched, name, temporary_name(name), old_file, new_file, {}, {}, {}, {}});
  return s;
}

std::optional<std::uint8_t> mode_to_set(const ScriptFile& file) {
  if (!file.new_executable) return std::nullopt;
  const bool before = file.kind == ManifestFile::Kind::patched && file.old_executable.value_or(false);
  if (*file.new_executable == before) return std::nullopt;
  return *file.new_executable ? stream::kModeExecutable : std::uint8_t{0};
}

std::uint64_t default_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::uint64_t{4} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
}

std::vector<std::uint8_t> compose_stream(const Script& script, const ComposeProgress& progress,
                                         const ComposeNotice& notice) {
  if (script.files.empty() && script.removed.empty()) throw ComposeError("the script has no files");
  require_form_carries(script);
  const std::uint64_t budget = script.memory_budget != 0 ? script.memory_budget : default_memory_budget();
  const ResidentPagesLimit pages(pages_share(budget, largest_version(script)));
  const Composing composing{progress, notice, index_share(budget)};
  std::vector<FileVersions> versions = read_versions(script);
  const auto write_script = [&](StreamWriter& w, const TreeSources* tree) {
    write_preamble(w, script, versions, tree);
    for (std::size_t k = 0; k < script.files.size(); ++k) {
      if (tree != nullptr)
        write_block_across(w, script.files[k], versions[k], *tree, k);
      else if (script.files[k].kind == ManifestFile::Kind::patched)
        write_patched_block(w, script.files[k], versions[k], script.form, composing);
      else
        write_created_block(w, script.files[k], versions[k]);
    }
    w.end();
  };
  // The compact form takes its revision 2 only where revision 1's limits
  // don't hold (long names, large files) or its commands don't suffice
  // (removals, modes): every stream that fits keeps revision 1's bytes and
  // its readers. Revision 2 builds each file from any old file of the tree.
  std::optional<StreamWriter> first;
  std::optional<TreeSources> tree;
  std::vector<std::string> problems;
  std::vector<std::uint8_t> stream;  // revision 2's, once written
  const auto write_revision2 = [&] {
    tree = plan_tree_sources(script, versions);
    // Which literal price makes the smaller stream depends on the tree: the
    // inserted text of a package's declaration files and translated
    // messages repeats across files, and the literals section they share
    // codes it far below each file's own figure; minified programs' does
    // not. Both are tried, and the smaller stream is kept.
    // A script of separate files (no tree) has no shared literals to price.
    const std::vector<LiteralPricing> pricings =
        script.whole_tree ? std::vector{LiteralPricing::shared_section, LiteralPricing::per_file}
                          : std::vector{LiteralPricing::per_file};
    for (const LiteralPricing pricing : pricings) {
      diff_tree(*tree, script, versions, pricing, composing);
      StreamWriter w(StreamWriter::Encoding::compact2);
      write_script(w, &*tree);
      problems = rule_problems(w, script.form);
      if (!problems.empty()) return;
      std::vector<std::uint8_t> finished = finish_stream(w, script.form);
      if (stream.empty() || finished.size() < stream.size()) stream = std::move(finished);
    }
    drop_unread_sources(*tree);
  };
  if (script.form == StreamForm::compact && (needs_revision2_commands(script) || needs_revision2_sizes(versions))) {
    write_revision2();
  } else {
    first.emplace();
    write_script(*first, nullptr);
    problems = rule_problems(*first, script.form);
    if (!problems.empty() && script.form == StreamForm::compact) write_revision2();
  }
  if (progress) progress("", 1, 1);
  if (!problems.empty()) refuse(problems);
  if (!tree) stream = finish_stream(*first, script.form);
  verify_by_applier(script, versions, stream, tree ? &*tree : nullptr);
  return stream;
}

void require_bare_image(const std::filesystem::path& image, std::span<const std::uint8_t> bytes) {
  // The applier takes its stream to start where its image ends, so nothing
  // may follow the image already.
  stream::ProgramSpan file(bytes);
  const stream::ProgramLayout layout = stream::program_layout(file, stream::ImageKinds::both);
  if (layout.fault != stream::LayoutFault::none)
    throw ComposeError(image.string() + ": not an applier image (" + stream::fault_message(layout.fault) +
                       ")");
  if (layout.image_end != bytes.size())
    throw ComposeError(image.string() + ": not a bare applier image: " + std::to_string(bytes.size() - layout.image_end) +
                       " bytes follow its image (a patch program or a signed program is no image to append to)");
}

void write_program(const std::filesystem::path& image, std::span<const std::uint8_t> stream,
                   const std::filesystem::path& program) {
  const std::vector<std::uint8_t> bytes = read_whole_file(image);
  require_bare_image(image, bytes);
  // A signer pads a Windows program to a multiple of 8 bytes before the
  // certificate table; a program that is one already keeps its trailer
  // right in front of the table, where the applier looks.
  const bool windows_image = bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
  const std::size_t padding = windows_image ? (8 - (bytes.size() + stream.size()) % 8) % 8 : 0;
  const std::vector<std::uint8_t> zeros(padding, 0);
  try {
    write_file_atomically(program, {bytes, zeros, stream}, 0755);
  } catch (const std::runtime_error& e) {
    throw ComposeError(e.what());
  }
}

}  // namespace velmora
