#include "composer/compose/tree_sources.h"

#include <optional>
#include <system_error>

#include "composer/diff/source_choice.h"
#include "composer/inputs/input_file.h"

namespace velmora::composer {

namespace {

// The chosen old files of one new file, laid end to end for the diff (the
// one old file itself where there is only one).
std::span<const std::uint8_t> laid_end_to_end(const TreeSources& t, std::size_t file, std::vector<std::uint8_t>& storage) {
  if (t.chosen[file].size() == 1) return t.contents[t.chosen[file].front()];
  storage.clear();
  for (const std::size_t j : t.chosen[file]) storage.insert(storage.end(), t.contents[j].begin(), t.contents[j].end());
  return storage;
}

}  // namespace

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
    const bool too_large = std::filesystem::file_size(s.path, ec) > diff::SourceChoice::kMaxSourceBytes && !ec;
    t.others.push_back(too_large ? MappedFile() : map_input(s.path, MappedFile::Reading::anywhere));
    t.names.push_back(s.name);
    t.contents.push_back(t.others.back().bytes());
    t.identities.push_back(identify(t.contents.back()));
  }
  // A file too large to be another's source is not fingerprinted, and a
  // file too large to take others' pieces is built from its own old
  // version alone: both would cost memory in proportion to their size.
  std::vector<std::span<const std::uint8_t>> fingerprinted = t.contents;
  for (auto& c : fingerprinted)
    if (c.size() > diff::SourceChoice::kMaxSourceBytes) c = {};
  const diff::SourceChoice choice(fingerprinted);
  t.read.assign(t.names.size(), false);
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    const bool large = versions[k].new_content.size() > diff::SourceChoice::kMaxSourceBytes ||
                       (own[k] && t.contents[*own[k]].size() > diff::SourceChoice::kMaxSourceBytes);
    t.chosen.push_back(large ? (own[k] ? std::vector<std::size_t>{*own[k]} : std::vector<std::size_t>{})
                             : choice.choose(versions[k].new_content, own[k]));
  }
  return t;
}

void diff_tree(TreeSources& t, const Script& script, const std::vector<FileVersions>& versions, diff::LiteralPricing pricing,
               const Composing& composing) {
  t.edits.clear();
  std::vector<std::uint8_t> storage;
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    const std::span<const std::uint8_t> neu = versions[k].new_content;
    if (t.chosen[k].empty()) {
      t.edits.emplace_back();
      if (!neu.empty()) t.edits[k].push_back(diff::DeltaEdit{diff::DeltaEdit::Kind::insert, static_cast<std::int64_t>(neu.size()), 0});
      continue;
    }
    t.edits.push_back(diff::edits(laid_end_to_end(t, k, storage), neu, composing.progress_of(script.files[k].name),
                           stream::StreamForm::compact, pricing, composing.budget_of(script.files[k].name)));
    const std::vector<bool> read = sources_read(t.edits[k], t.edit_sources(k));
    for (std::size_t j = 0; j < read.size(); ++j)
      if (read[j]) t.read[t.chosen[k][j]] = true;
  }
}

void drop_unread_sources(TreeSources& t) {
  for (std::size_t j = 0; j < t.others.size(); ++j)
    if (!t.read[t.first_other() + j]) t.others[j] = MappedFile();
}

}  // namespace velmora::composer
