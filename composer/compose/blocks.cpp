#include "composer/compose/blocks.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/in_parallel.h"
#include "composer/compose/edit_writer.h"
#include "composer/diff/code_plan.h"
#include "stream/format/stream_format.h"
#include "stream/writer/compact_encoder.h"

namespace velmora::composer {

namespace {

// The title, the findsource, a check of every old file a block reads, the
// free space the new files need and the removals.
void write_preamble(stream::StreamWriter& w, const Script& script, const std::vector<FileVersions>& versions,
                    const TreeSources* tree) {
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
  if (script.form == stream::StreamForm::written && space > stream::kMaxSigned32)
    throw ComposeError("the new files need 2 GiB or more of free space at once");
  // A compact stream's revision 1 past its limit is refused by the rules
  // check, which sends it to revision 2.
  w.checkspace(w.encoding() == stream::StreamWriter::Encoding::revision1 ? std::min<std::uint64_t>(space, UINT32_MAX) : space);
  // Removals stand before every movefile: the applier knows them all before
  // it puts the first file in place.
  for (const std::string& name : script.removed) w.removefile(name);
}

// The coded size of the sections in which two writings of the same edits
// can differ: codes, operands and differences (their literals are the
// same). Each section is coded alone, as the stream codes it.
std::uint64_t coded_size(const stream::StreamWriter& w) {
  const std::vector<std::uint8_t> differences = w.differences_section();
  std::uint64_t size = 0;
  for (const auto& [section, plain] : {std::pair{stream::Section::codes, std::span(w.commands())},
                                       std::pair{stream::Section::operands, std::span(w.operands())},
                                       std::pair{stream::Section::differences, std::span(differences)}})
    size += stream::encode_section(plain, stream::lzma_settings(section)).bytes.size();
  return size;
}

// Appends to `w` the predicting writing `code` where it codes smaller than
// the plain one, both coded at once; the plain one otherwise.
void append_smaller(stream::StreamWriter& w, const stream::StreamWriter& code, const stream::StreamWriter& plain) {
  std::uint64_t code_size = 0, plain_size = 0;
  in_parallel([&] { code_size = coded_size(code); }, [&] { plain_size = coded_size(plain); });
  w.append(code_size < plain_size ? code : plain);
}

// Writes a patched file's edits: for an old program whose plan makes its
// commands code smaller, with the predicting commands; otherwise as bytes.
void write_file_edits(stream::StreamWriter& w, const FileVersions& v, stream::StreamForm form) {
  const std::vector<diff::DeltaEdit>& edits = *v.edits;
  if (form == stream::StreamForm::compact) {
    if (const auto plan = diff::plan_code(v.old_content, v.new_content, edits)) {
      stream::StreamWriter plain(w.encoding()), code(w.encoding());
      write_edits(plain, edits, v.old_content, v.new_content);
      write_code_edits(code, edits, v.old_content, v.new_content, *plan);
      return append_smaller(w, code, plain);
    }
  }
  write_edits(w, edits, v.old_content, v.new_content);
}

// A patched file's block, built from its own old version.
void write_patched_block(stream::StreamWriter& w, const ScriptFile& f, FileVersions& v, stream::StreamForm form,
                         const Composing& composing) {
  w.opentarget(f.temporary, v.new_identity.size);
  if (const auto bits = mode_to_set(f)) w.setmode(*bits);
  w.opensource(f.name);
  if (!v.edits)
    v.edits = diff::edits(v.old_content, v.new_content, composing.progress_of(f.name), form, diff::LiteralPricing::per_file,
                   composing.budget_of(f.name));
  write_file_edits(w, v, form);
  w.closesource();
  w.closetarget(v.new_identity.size, v.new_identity.checksum);
  w.movefile(f.temporary, f.name);
}

// A created file's block: its bytes inserted whole.
void write_created_block(stream::StreamWriter& w, const ScriptFile& f, const FileVersions& v) {
  w.print("creating " + f.name + " ... ");
  w.opentarget(f.temporary, v.new_identity.size);
  if (const auto bits = mode_to_set(f)) w.setmode(*bits);
  w.insert(v.new_content);
  w.closetarget(v.new_identity.size, v.new_identity.checksum);
  w.movefile(f.temporary, f.name);
}

// Writes a revision 2 block's edits across its sources: where they read one
// old program only and its plan makes the commands code smaller, with the
// predicting commands on it.
void write_edits_across_sources(stream::StreamWriter& w, const std::vector<diff::DeltaEdit>& edits,
                                const std::vector<EditSource>& sources, std::span<const std::uint8_t> neu) {
  const std::vector<bool> read = sources_read(edits, sources);
  if (std::count(read.begin(), read.end(), true) == 1) {
    const auto j = static_cast<std::size_t>(std::find(read.begin(), read.end(), true) - read.begin());
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < j; ++i) start += sources[i].content.size();
    if (const auto plan = diff::plan_code(sources[j].content, neu, edits, start)) {
      const CodeSource code{j, &*plan};
      stream::StreamWriter plain(w.encoding()), predicted(w.encoding());
      write_edits_across(plain, edits, sources, neu);
      write_edits_across(predicted, edits, sources, neu, &code);
      return append_smaller(w, predicted, plain);
    }
  }
  write_edits_across(w, edits, sources, neu);
}

// A file's block in revision 2: built from any of the tree's old files,
// switching between them (a created file keeps its "creating" line).
void write_block_across(stream::StreamWriter& w, const ScriptFile& f, const FileVersions& v, const TreeSources& tree,
                        std::size_t k) {
  if (f.kind == ManifestFile::Kind::created) w.print("creating " + f.name + " ... ");
  w.opentarget(f.temporary, v.new_identity.size);
  if (const auto bits = mode_to_set(f)) w.setmode(*bits);
  write_edits_across_sources(w, tree.edits[k], tree.edit_sources(k), v.new_content);
  w.closetarget(v.new_identity.size, v.new_identity.checksum);
  w.movefile(f.temporary, f.name);
}

}  // namespace

void write_script(stream::StreamWriter& w, const Script& script, std::vector<FileVersions>& versions, const TreeSources* tree,
                  const Composing& composing) {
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
}

}  // namespace velmora::composer
