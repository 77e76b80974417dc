#include "composer/compose/revision_choice.h"

#include <algorithm>
#include <exception>
#include <string>

#include "composer/compose/blocks.h"
#include "composer/listing/stream_check.h"
#include "stream/format/compact_format.h"
#include "stream/format/stream_format.h"
#include "stream/reader/stream_decoder.h"
#include "stream/writer/stream_writer.h"

namespace velmora::composer {

namespace {

// Whether the stream needs what only the compact form's revision 2 has:
// commands, or a whole tree's sources.
bool needs_revision2_commands(const Script& script) {
  return script.whole_tree || !script.removed.empty() ||
         std::any_of(script.files.begin(), script.files.end(), [](const ScriptFile& f) { return mode_to_set(f).has_value(); });
}

// Whether a version is too large for revision 1 of the compact form, whose
// sizes and positions are signed 32-bit numbers.
bool needs_revision2_sizes(const std::vector<FileVersions>& versions) {
  return std::any_of(versions.begin(), versions.end(), [](const FileVersions& v) {
    return v.old_content.size() > stream::kMaxSigned32 || v.new_content.size() > stream::kMaxSigned32;
  });
}

// What the stream `w` holds breaks of the rules and limits.
std::vector<std::string> rule_problems(const stream::StreamWriter& w, stream::StreamForm form) {
  if (form == stream::StreamForm::written) return check_stream(stream::decode_sections(w.data(), w.commands()));
  const std::uint8_t version =
      w.encoding() == stream::StreamWriter::Encoding::compact2 ? stream::kCompactVersion2 : stream::kCompactVersion;
  return check_stream(stream::decode_compact_sections(w.commands(), w.operands(), w.differences_section(), w.literals(),
                                              version, stream::TwinData::operands_only));
}

// The whole stream `w` holds, in `form`.
std::vector<std::uint8_t> finish_stream(const stream::StreamWriter& w, stream::StreamForm form) {
  try {
    return form == stream::StreamForm::compact ? w.finish_compact() : w.finish();
  } catch (const std::exception& e) {
    throw ComposeError(std::string("the stream can't be finished: ") + e.what());
  }
}

// Tells the progress that the diffs are done, then refuses a stream with
// `problems`.
void settle(const std::vector<std::string>& problems, const Composing& composing) {
  composing.all_done();
  if (problems.empty()) return;
  throw ComposeError(problems.front() +
                     (problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)" : ""));
}

// Writes revision 2 into `out`: the smallest of its writings, or the
// problems of the first that breaks a rule.
std::vector<std::string> write_revision2(const Script& script, std::vector<FileVersions>& versions,
                                         const Composing& composing, ComposedStream& out) {
  out.tree = plan_tree_sources(script, versions);
  // Which literal price makes the smaller stream depends on the tree: the
  // inserted text of a package's declaration files and translated messages
  // repeats across files, and the literals section they share codes it far
  // below each file's own figure; minified programs' does not. Both are
  // tried, and the smaller stream is kept. A script of separate files (no
  // tree) has no shared literals to price.
  const std::vector<diff::LiteralPricing> pricings =
      script.whole_tree ? std::vector{diff::LiteralPricing::shared_section, diff::LiteralPricing::per_file}
                        : std::vector{diff::LiteralPricing::per_file};
  for (const diff::LiteralPricing pricing : pricings) {
    diff_tree(*out.tree, script, versions, pricing, composing);
    stream::StreamWriter w(stream::StreamWriter::Encoding::compact2);
    write_script(w, script, versions, &*out.tree, composing);
    if (std::vector<std::string> problems = rule_problems(w, script.form); !problems.empty()) return problems;
    std::vector<std::uint8_t> finished = finish_stream(w, script.form);
    if (out.bytes.empty() || finished.size() < out.bytes.size()) out.bytes = std::move(finished);
  }
  drop_unread_sources(*out.tree);
  return {};
}

}  // namespace

void require_form_carries(const Script& script) {
  if (script.form != stream::StreamForm::written) return;
  if (!script.removed.empty())
    throw ComposeError("the written form can't remove files (" + script.removed.front() +
                       (script.removed.size() > 1 ? " and " + std::to_string(script.removed.size() - 1) + " more" : "") +
                       "): the compact form can");
  for (const ScriptFile& f : script.files)
    if (mode_to_set(f)) throw ComposeError(f.name + ": the written form can't set a file's executable bit");
}

ComposedStream write_stream(const Script& script, std::vector<FileVersions>& versions, const Composing& composing) {
  ComposedStream out;
  const bool compact = script.form == stream::StreamForm::compact;
  if (compact && (needs_revision2_commands(script) || needs_revision2_sizes(versions))) {
    settle(write_revision2(script, versions, composing, out), composing);
    return out;
  }
  stream::StreamWriter first;
  write_script(first, script, versions, nullptr, composing);
  const std::vector<std::string> problems = rule_problems(first, script.form);
  if (!problems.empty() && compact) {
    settle(write_revision2(script, versions, composing, out), composing);
    return out;
  }
  settle(problems, composing);
  out.bytes = finish_stream(first, script.form);
  return out;
}

}  // namespace velmora::composer
