/*
 * Walks the commands of a decoded stream and collects a readable line for each rule or limit it
 * finds broken. A first pass holds the strings, sizes and modes of single commands to their
 * limits; a second follows the preamble and the file blocks in order, with one index that moves on
 * as commands are recognised. Each block's data commands are played against a position in the old
 * file, and the block returns its new size for the check of checkspace. A broken rule is noted and
 * the walk goes on, so one run can report several.
 */
#include "composer/listing/stream_check.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "common/dos_name.h"
#include "common/text_format.h"
#include "stream/format/compact_format.h"
#include "stream/format/stream_format.h"

namespace velmora::composer {

using stream::Command;

namespace {

// These two differ in what they compare with: an enumerator of Command here, a raw code such as
// kRemoveFile or kSetMode in is_code.
bool is(const stream::DecodedCommand& c, Command code) { return c.code == static_cast<std::uint8_t>(code); }
bool is_code(const stream::DecodedCommand& c, std::uint8_t code) { return c.code == code; }

// Checks one stream in one run. It keeps references to the stream and its commands, so the stream
// must outlive it.
class Checker {
 public:
  explicit Checker(const stream::DecodedStream& s)
      : s_(s), c_(s.commands), second_(s.version == stream::kCompactVersion2) {}

  // Problems come out in the order of the passes: limits of single commands, then structure, then
  // unread data. A bad name in a movefile is thus listed ahead of a missing checkspace, although
  // checkspace belongs earlier in the stream.
  std::vector<std::string> run() {
    for (std::size_t k = 0; k < c_.size(); ++k) check_limits(k);
    check_structure();
    // Both numbers are equal when the commands have used up the data section. One byte appended to
    // a good section is reported as 1 byte.
    if (s_.data_read != s_.data.size())
      problem("the data section has " + std::to_string(s_.data.size() - s_.data_read) + " bytes no command reads");
    // The list is moved out, not copied, so a Checker serves for a single run.
    return std::move(problems_);
  }

 private:
  void problem(std::string text) { problems_.push_back(std::move(text)); }
  // Puts the command's index, counted from 0, and its name in front, as in "command 3 (movefile):
  // ...". The index must lie within the stream.
  void problem_at(std::size_t k, const std::string& text) {
    problem("command " + std::to_string(k) + " (" + std::string(stream::compact_command_name(c_[k].code)) + "): " + text);
  }

  // Revision 1's limits on texts keep each applier message on one line of
  // a console; revision 2 carries names and texts as long as a path may be.
  void limit(std::size_t k, std::string_view what, std::string_view text, std::size_t max) {
    // In revision 2 the caller's limit gives way to one long limit, whatever part the text plays.
    if (second_) max = stream::kMaxLongName;
    if (text.size() > max)
      problem_at(k, std::string(what) + " " + velmora::quoted(text) + " has " + std::to_string(text.size()) +
                        " characters, more than " + std::to_string(max));
  }
  void name(std::size_t k, std::string_view text) {
    // Stops at the first fault, so an absolute name is reported for that and not again for its
    // length.
    if (auto p = name_problem(text)) return problem_at(k, *p);
    if (!second_) return;
    if (auto p = long_name_problem(text)) problem_at(k, *p);
  }
  // A name a target, move or removal may not take: one of the commit's own.
  void not_commit_name(std::size_t k, std::string_view text) {
    if (stream::is_commit_name(text))
      problem_at(k, "names " + velmora::quoted(text) + ", a name the applier's commit keeps for its own files");
  }
  // The largest permitted value still passes: outside revision 2 a size of 2,147,483,647 is
  // accepted and 2,147,483,648 is reported.
  void size(std::size_t k, std::string_view what, std::uint64_t value) {
    if (second_) {
      if (value > stream::kMaxNumber64) problem_at(k, std::string(what) + " " + std::to_string(value) + " is 2^63 or more");
    } else if (value > stream::kMaxSigned32) {
      problem_at(k, std::string(what) + " " + std::to_string(value) + " is 2^31 or more");
    }
  }

  // Looks at one command without its neighbours. Which strings and longs exist depends on the
  // command, so they are indexed only once its code is known.
  void check_limits(std::size_t k) {
    const stream::DecodedCommand& c = c_[k];
    // The general string limit comes first; the cases below add the limit for the part a string
    // plays in its command.
    for (const std::string& s : c.strings()) limit(k, "string", s, stream::kMaxString);
    // Removals and modes are told by their raw codes and handled ahead of the switch over Command.
    if (is_code(c, stream::kRemoveFile)) return removal_limits(k, c.strings()[0]);
    // Clears the executable bit and looks at what is left: 0x03 leaves 0x02 and is reported, while
    // 0x01 and 0x00 leave nothing.
    if (is_code(c, stream::kSetMode) && (c.longs()[0] & ~std::uint64_t{stream::kModeExecutable}) != 0)
      return problem_at(k, "mode bits " + hex_digits(static_cast<std::uint32_t>(c.longs()[0]), 2) +
                               " other than the executable bit (01)");
    switch (static_cast<Command>(c.code)) {
      case Command::print: limit(k, "text", c.strings()[0], stream::kMaxPrint); break;
      case Command::opentarget:
        limit(k, "name", c.strings()[0], stream::kMaxTargetName);
        name(k, c.strings()[0]);
        not_commit_name(k, c.strings()[0]);
        size(k, "size", c.longs()[0]);
        break;
      case Command::opensource:
        limit(k, "name", c.strings()[0], stream::kMaxSourceName);
        name(k, c.strings()[0]);
        break;
      case Command::closetarget: size(k, "size", c.longs()[0]); break;
      case Command::movefile:
        // String 1 is the final name and has a length limit of its own. The loop after it holds
        // both the temporary and the final name to the naming rules.
        limit(k, "target name", c.strings()[1], stream::kMaxMoveTarget);
        for (const std::string& s : c.strings()) {
          name(k, s);
          not_commit_name(k, s);
        }
        break;
      case Command::findsource:
        limit(k, "message", c.strings()[0], stream::kMaxFindsourceMessage);
        if (c.strings()[0].find('%') != std::string::npos) problem_at(k, "the message holds \"%\"");
        if (c.count > stream::kMaxFindsourceNames)
          problem_at(k, std::to_string(c.count) + " names, more than " + std::to_string(stream::kMaxFindsourceNames));
        // String 0 is the message, so the file names begin at 1.
        for (std::size_t j = 1; j < c.strings().size(); ++j) name(k, c.strings()[j]);
        break;
      case Command::checkspace: size(k, "required space", c.longs()[0]); break;
      // The longs are old size, old checksum, new size and new checksum. The checksums are no
      // sizes and stay out of the range tests.
      case Command::checksource: {
        const std::string digits = std::to_string(c.longs()[0]);
        // Name and old size share one limit, the size counted in decimal digits: "game.dat" with
        // size 9 takes 8 + 1 = 9 characters.
        if (!second_ && c.strings()[0].size() + digits.size() > stream::kMaxCheckName)
          problem_at(k, "name " + velmora::quoted(c.strings()[0]) + " with old size " + digits + " takes " +
                            std::to_string(c.strings()[0].size() + digits.size()) + " characters, more than " +
                            std::to_string(stream::kMaxCheckName));
        name(k, c.strings()[0]);
        size(k, "old size", c.longs()[0]);
        size(k, "new size", c.longs()[2]);
        break;
      }
      default: break;
    }
  }

  // A removal's name is an installation file's: never a temporary name,
  // which is the applier's own.
  void removal_limits(std::size_t k, std::string_view text) {
    name(k, text);
    // Returns here so that a name which is both a commit's own and a temporary one is reported
    // once.
    if (stream::is_commit_name(text)) return not_commit_name(k, text);
    if (stream::is_temporary_name(text)) problem_at(k, "removes the temporary name " + velmora::quoted(text));
  }

  // False past the last command, so callers may probe k or k + 1 without a bounds test of their
  // own.
  bool at(std::size_t k, Command code) const { return k < c_.size() && is(c_[k], code); }
  bool at_code(std::size_t k, std::uint8_t code) const { return k < c_.size() && is_code(c_[k], code); }

  // Expects `code` at k; reports it missing otherwise. Returns whether it is there.
  bool expect(std::size_t& k, Command code, std::string_view where) {
    // On a match k moves past the command. Otherwise it stays, and whoever looks next sees the
    // same command again.
    if (at(k, code)) {
      ++k;
      return true;
    }
    const std::string found = k < c_.size() ? std::string(stream::compact_command_name(c_[k].code)) : "the stream's end";
    problem("command " + std::to_string(k) + ": " + std::string(where) + " needs " +
            std::string(stream::compact_command_name(static_cast<std::uint8_t>(code))) + ", found " + found);
    return false;
  }

  // Follows the stream with one index k, which the block methods take by reference and move on.
  // What a block can't account for is left at k; the loop then steps over such commands one by one
  // until a new block starts, so one break doesn't hide problems further on.
  void check_structure() {
    std::size_t k = 0;
    // A first print with an opentarget right behind it begins a created file's block and is left
    // for the loop.
    if (at(k, Command::print) && !at(k + 1, Command::opentarget)) ++k;  // the title
    if (at(k, Command::findsource)) ++k;
    std::vector<std::size_t> checks;
    while (at(k, Command::checksource)) checks.push_back(k++);
    // Kept from before expect moves k: the amount can be judged only after the blocks have been
    // added up.
    std::size_t space_at = k;
    const bool has_space = expect(k, Command::checkspace, "the preamble");
    std::vector<std::size_t> removals;
    while (at_code(k, stream::kRemoveFile)) removals.push_back(k++);
    std::vector<std::size_t> moves;

    // Only the number of entries is read: it gives the next patched block's place in the check
    // list and is compared with that list's length.
    std::vector<std::size_t> patched_opens;  // opensource of each patched block
    // The biggest new file and the sum of the new files, either of which checkspace may ask for.
    // New files of 6 and 3 bytes give 6 and 9.
    std::uint64_t largest = 0, peak = 0;
    while (k < c_.size() && !at(k, Command::end)) {
      const std::size_t before = k;
      // Revision 2 has one method for both kinds of block, since a created file may open sources
      // there too. The next two branches serve the other streams.
      if (second_ && (at(k, Command::print) || at(k, Command::opentarget))) {
        const std::uint64_t size = block_2(k, checks, patched_opens);
        largest = std::max(largest, size);
        peak += size;
      } else if (at(k, Command::print)) {
        const std::uint64_t size = created_block(k);
        largest = std::max(largest, size);
        peak += size;
      } else if (at(k, Command::opentarget)) {
        const std::uint64_t size = patched_block(k, checks, patched_opens.size());
        largest = std::max(largest, size);
        peak += size;
        // Entered even when the block broke off early, so that the next patched block still meets
        // its own checksource.
        patched_opens.push_back(before + 1);
      } else {
        problem_at(k, at_code(k, stream::kRemoveFile) ? "a removal stands in the preamble, after checkspace"
                                                      : "stands outside any file block");
        ++k;
      }
      // Guarantees progress: a round that consumed nothing would repeat without end.
      if (k == before) ++k;
      // A complete block leaves k just behind its movefile. A movefile met outside a block is
      // caught as well, because the loop has stepped past it by one.
      if (k > 0 && at(k - 1, Command::movefile)) moves.push_back(k - 1);
    }
    // The loop stops at end without stepping over it, so k reaches the size only when no end was
    // met.
    if (k == c_.size()) problem("the stream has no end command");
    // A command's code takes one byte of this section, so a longer section has bytes behind the
    // last decoded command.
    if (s_.command_section.size() != c_.size())
      problem("the command section goes on for " + std::to_string(s_.command_section.size() - c_.size()) +
              " bytes after end");

    // In revision 2 the list may also name files that serve just as sources for other blocks, so
    // the counts may differ there.
    if (!second_ && checks.size() != patched_opens.size())
      problem(std::to_string(checks.size()) + " checksource commands for " + std::to_string(patched_opens.size()) +
              " patched files");
    check_removals(removals, moves);
    const std::uint64_t space = has_space ? c_[space_at].longs()[0] : 0;
    // A missing checkspace has been reported already and isn't compared. With new files of 6 and 3
    // bytes, amounts of 6 and 9 pass and 5 is reported.
    if (has_space && space != largest && space != peak)
      problem_at(space_at, "requires " + std::to_string(space) + " bytes: the new files need " + std::to_string(peak) +
                               " at once, the largest alone " + std::to_string(largest));
  }

  // Each file is removed once, and none that a block puts in place: names
  // compare as the applier resolves them, without letter case.
  void check_removals(const std::vector<std::size_t>& removals, const std::vector<std::size_t>& moves) {
    // Maps a name's comparison key to the first command that removes it. A repeat leaves that
    // entry as it is and is reported at its own index.
    std::map<std::string, std::size_t> removed;
    for (std::size_t k : removals)
      if (!removed.emplace(dos_name_key(c_[k].strings()[0]), k).second)
        problem_at(k, "removes " + velmora::quoted(c_[k].strings()[0]) + " a second time");
    // The problem is put on the removal, with the movefile's index in the text. A removal of
    // "BIN/Tool" is found for a block that moves to "bin\tool", since both spellings give one key.
    for (std::size_t k : moves)
      if (const auto it = removed.find(dos_name_key(c_[k].strings()[1])); it != removed.end())
        problem_at(it->second, "removes " + velmora::quoted(c_[it->second].strings()[0]) + ", which command " +
                                   std::to_string(k) + " puts in place");
  }

  // A mode for the target opened just before, if the block sets one.
  void optional_mode(std::size_t& k) {
    // Takes one setmode at most; its bits are tested in check_limits. A setmode later in the block
    // stays at k and makes the next expect fail, as in "needs closesource, found setmode".
    if (at_code(k, stream::kSetMode)) ++k;
  }

  // The checksource of `name` among `checks`, or none.
  const stream::DecodedCommand* check_of(const std::vector<std::size_t>& checks, const std::string& name) const {
    // Names are compared byte for byte here, so a source spelled in another letter case counts as
    // unchecked. Among duplicates the first one is used.
    for (const std::size_t at : checks)
      if (c_[at].strings()[0] == name) return &c_[at];
    return nullptr;
  }

  // Data commands from k on, while a source of `old_size` bytes is open
  // (-1: none, so only inserts; INT64_MAX: of a size unknown): the bytes
  // they write are added to `written`.
  void source_data(std::size_t& k, std::int64_t old_size, std::uint64_t& written) {
    // A program's map stands first, right after its source is opened.
    const bool mapped = old_size >= 0 && k < c_.size() && c_[k].code == stream::kCodeMap;
    // The map adds nothing to the bytes written and doesn't move the position. The neighbour
    // checks start behind it.
    if (mapped) ++k;
    const std::size_t first_data = k;
    std::int64_t cursor = 0;
    // Ends at the first command that isn't a data command and leaves it for the caller to judge.
    for (; k < c_.size() && stream::data_kind(c_[k].code) != stream::DataKind::none; ++k) {
      const stream::DecodedCommand& c = c_[k];
      const stream::DataKind kind = stream::data_kind(c.code);
      const bool reads = kind != stream::DataKind::insert;
      // An insert is the one kind that needs no source; seeks count as reads here. The command is
      // still added up below, so the block's total stays comparable.
      if (reads && old_size < 0) problem_at(k, "reads with no source open");
      if (c.code == stream::kAddCode && !mapped) problem_at(k, "an addcode with no codemap after its opensource");
      if (kind != stream::DataKind::skip && kind != stream::DataKind::back) written += c.count;
      // Copies, adds and replaces move through the old file by as many bytes as they write. An
      // insert leaves the position alone.
      if (kind == stream::DataKind::copy || kind == stream::DataKind::add || kind == stream::DataKind::replace) cursor += c.count;
      // The distance is signed, so a backward seek lowers the position.
      if (kind == stream::DataKind::skip || kind == stream::DataKind::back) cursor += stream::seek_distance(c);
      if (cursor < 0) problem_at(k, "moves the old file's position before its start");
      // In an old file of 9 bytes, a copy of 3, a seek of 4 and a copy of 3 end at 3 + 4 + 3 = 10
      // and are reported. With a seek of 3 they end at 9, which is just inside.
      if (old_size >= 0 && (kind == stream::DataKind::copy || kind == stream::DataKind::add) && cursor > old_size)
        problem_at(k, "copies past the end of the old file (" + std::to_string(old_size) + " bytes)");
    }
    // Comes last, so that a stretch's position problems are listed ahead of its count and
    // neighbour problems.
    check_adjacency(first_data, k);
  }

  // A revision 2 block from its print (a created file) or opentarget: its
  // target may take bytes from any old file the preamble checks, opening
  // one source after another. Returns its new size.
  std::uint64_t block_2(std::size_t& k, const std::vector<std::size_t>& checks, std::vector<std::size_t>& patched_opens) {
    const bool created = at(k, Command::print);
    const std::size_t print_at = k;
    if (created) ++k;
    const std::size_t open_at = k;
    if (!expect(k, Command::opentarget, created ? "a created file's block" : "a patched file's block")) return 0;
    optional_mode(k);
    std::uint64_t written = 0;
    // No source is open before the first opensource, nor between two sources, so -1 admits inserts
    // alone.
    source_data(k, -1, written);
    // The position starts at 0 again for each source, because source_data keeps it to itself,
    // while written runs on through the whole block.
    while (at(k, Command::opensource)) {
      const std::string& source = c_[k].strings()[0];
      const stream::DecodedCommand* check = check_of(checks, source);
      if (check == nullptr) problem_at(k, "no checksource for " + velmora::quoted(source));
      ++k;
      // An unchecked source's size is unknown: its reads are not held to one.
      source_data(k, check ? static_cast<std::int64_t>(check->longs()[0]) : INT64_MAX, written);
      // A missing closesource is noted without leaving the block, so the checks that follow still
      // run.
      expect(k, Command::closesource, "a source opened in a block");
      source_data(k, -1, written);
    }
    const std::size_t close_at = k;
    // Without closetarget the block has no size to report and counts 0 towards the space. If only
    // movefile is missing, the size is still returned.
    if (!expect(k, Command::closetarget, "a file's block")) return 0;
    const std::size_t move_at = k;
    if (!expect(k, Command::movefile, "a file's block")) return c_[close_at].longs()[0];
    const std::string& final_name = c_[move_at].strings()[1];
    if (created) {
      if (c_[print_at].strings()[0] != "creating " + final_name + " ... ")
        problem_at(print_at, "a created file's block begins with " + velmora::quoted("creating " + final_name + " ... "));
    } else {
      // Looked up by the final name and not by a source, since the new version may be built from
      // other old files.
      const stream::DecodedCommand* check = check_of(checks, final_name);
      if (check == nullptr)
        problem_at(move_at, "no checksource for the patched " + velmora::quoted(final_name));
      else if (check->longs()[2] != c_[close_at].longs()[0] || check->longs()[3] != c_[close_at].longs()[1])
        problem_at(close_at, "size and checksum differ from the new version in the check list");
      patched_opens.push_back(open_at);
    }
    close_and_move(open_at, close_at, move_at, written);
    return c_[close_at].longs()[0];
  }

  // A created file's block from its print; returns its new size.
  std::uint64_t created_block(std::size_t& k) {
    const std::size_t print_at = k++;
    const std::size_t open_at = k;
    if (!expect(k, Command::opentarget, "a created file's block")) return 0;
    optional_mode(k);
    std::uint64_t written = 0;
    std::size_t first_data = k;
    while (k < c_.size() && stream::data_kind(c_[k].code) != stream::DataKind::none) {
      // The wrong kind is reported but still counted, so a copy of the right length gives this one
      // problem and no size mismatch on top.
      if (stream::data_kind(c_[k].code) != stream::DataKind::insert) problem_at(k, "a created file's block holds only inserts");
      written += c_[k].count;
      ++k;
    }
    check_adjacency(first_data, k);
    const std::size_t close_at = k;
    if (!expect(k, Command::closetarget, "a created file's block")) return 0;
    const std::size_t move_at = k;
    if (!expect(k, Command::movefile, "a created file's block")) return c_[close_at].longs()[0];
    const std::string& final_name = c_[move_at].strings()[1];
    if (c_[print_at].strings()[0] != "creating " + final_name + " ... ")
      problem_at(print_at, "a created file's block begins with " + velmora::quoted("creating " + final_name + " ... "));
    close_and_move(open_at, close_at, move_at, written);
    return c_[close_at].longs()[0];
  }

  // A patched file's block from its opentarget; returns its new size.
  std::uint64_t patched_block(std::size_t& k, const std::vector<std::size_t>& checks, std::size_t index) {
    const std::size_t open_at = k++;
    optional_mode(k);
    const std::size_t source_at = k;
    if (!expect(k, Command::opensource, "a patched file's block")) return 0;
    const std::string& source = c_[source_at].strings()[0];
    // The check is found by position: the first patched block belongs to the first checksource,
    // and so on. With too few of them it is null, and the comparisons with it are left out.
    const stream::DecodedCommand* check = index < checks.size() ? &c_[checks[index]] : nullptr;
    if (check == nullptr)
      problem_at(source_at, "no checksource for " + velmora::quoted(source));
    else if (check->strings()[0] != source)
      problem_at(source_at, "the check list names " + velmora::quoted(check->strings()[0]) + " for this block");

    std::uint64_t written = 0;
    // An unchecked source's size is unknown: its reads are not held to one.
    source_data(k, check ? static_cast<std::int64_t>(check->longs()[0]) : INT64_MAX, written);
    expect(k, Command::closesource, "a patched file's block");
    const std::size_t close_at = k;
    if (!expect(k, Command::closetarget, "a patched file's block")) return 0;
    const std::size_t move_at = k;
    if (!expect(k, Command::movefile, "a patched file's block")) return c_[close_at].longs()[0];
    // Outside revision 2 a patched file is made from its own old version, so the final name must
    // be the source's.
    if (c_[move_at].strings()[1] != source)
      problem_at(move_at, "moves to " + velmora::quoted(c_[move_at].strings()[1]) + ", not to the patched " + velmora::quoted(source));
    if (check && (check->longs()[2] != c_[close_at].longs()[0] || check->longs()[3] != c_[close_at].longs()[1]))
      problem_at(close_at, "size and checksum differ from the new version in the check list");
    close_and_move(open_at, close_at, move_at, written);
    return c_[close_at].longs()[0];
  }

  // The new size is given by opentarget, by closetarget and by the data commands' total;
  // closetarget's is the one the others are held to. All three indexes must be of commands that
  // were found, which the callers ensure by returning early.
  void close_and_move(std::size_t open_at, std::size_t close_at, std::size_t move_at, std::uint64_t written) {
    const std::string& temporary = c_[open_at].strings()[0];
    if (c_[open_at].longs()[0] != c_[close_at].longs()[0])
      problem_at(open_at, "size " + std::to_string(c_[open_at].longs()[0]) + " differs from closetarget's " +
                              std::to_string(c_[close_at].longs()[0]));
    if (written != c_[close_at].longs()[0])
      problem_at(close_at, "the block writes " + std::to_string(written) + " bytes, not " +
                               std::to_string(c_[close_at].longs()[0]));
    if (c_[move_at].strings()[0] != temporary)
      problem_at(move_at, "moves " + velmora::quoted(c_[move_at].strings()[0]) + ", not the target " + velmora::quoted(temporary));
    // A file that ends up as "cfg\new.txt" must be written as "new.$$$".
    const std::string expected = temporary_name(c_[move_at].strings()[1]);
    if (temporary != expected) problem_at(open_at, "the temporary name for this file is " + velmora::quoted(expected));
  }

  // Count forms, split pieces and neighbours among data commands [from, to).
  void check_adjacency(std::size_t from, std::size_t to) {
    // Judges each command alone, then the pair it forms with the next. Pairs don't reach beyond
    // the range, so an insert before an opensource isn't compared with one behind it.
    for (std::size_t k = from; k < to; ++k) {
      const stream::DecodedCommand& c = c_[k];
      const stream::DataKind kind = stream::data_kind(c.code);
      const bool far = is(c, Command::skipfar) || is(c, Command::backfar);
      // Revision 2 seeks any distance with a far seek and runs in one piece.
      if (!second_ && far && c.count < stream::kFarSeek) problem_at(k, "a distance below 65,536 takes a counted seek");
      if (!second_ && !far && (kind == stream::DataKind::skip || kind == stream::DataKind::back) && c.count >= stream::kFarSeek)
        problem_at(k, "a distance of 65,536 or more takes a far seek");
      // Holds in revision 2 as well, where a far seek may otherwise be short.
      if (far && c.count == 0) problem_at(k, "a seek of 0");
      const bool literal = kind == stream::DataKind::insert || kind == stream::DataKind::replace;
      // An addcode carries any count in one command.
      if (!second_ && c.code != stream::kAddCode && (kind == stream::DataKind::copy || kind == stream::DataKind::add || literal)) {
        const std::uint64_t piece = literal ? stream::kLiteralPiece : stream::kCopyPiece;
        if (c.count > piece)
          problem_at(k, "a run of " + std::to_string(c.count) + " bytes is longer than one split piece of " +
                            std::to_string(piece));
      }
      if (k + 1 == to) continue;
      const stream::DataKind next = stream::data_kind(c_[k + 1].code);
      const bool seek = kind == stream::DataKind::skip || kind == stream::DataKind::back;
      const bool next_seek = next == stream::DataKind::skip || next == stream::DataKind::back;
      // A skip beside a back counts too, since one seek by the combined distance reaches the same
      // position.
      if (seek && next_seek) problem_at(k + 1, "two seeks stand together");
      // An add and an addcode differ in how their source bytes are read.
      const bool same_reading = (c.code == stream::kAddCode) == (c_[k + 1].code == stream::kAddCode);
      // Neighbours of one kind are pieces of a split run when the first is full: a copied run of
      // 70,000 bytes stands as 65,535 and 4,465. Copies of 1 and 2 bytes in a row are reported at
      // the second.
      if (!seek && kind == next && same_reading) {
        const std::uint64_t piece =
            kind == stream::DataKind::copy || kind == stream::DataKind::add ? stream::kCopyPiece : stream::kLiteralPiece;
        if (second_) problem_at(k + 1, "follows a command of its kind: revision 2 carries a run in one command");
        else if (c.count != piece) problem_at(k + 1, "follows a command of its kind that is not a full split piece");
      }
    }
  }

  const stream::DecodedStream& s_;
  const std::vector<stream::DecodedCommand>& c_;
  bool second_;  // revision 2 of the compact form
  std::vector<std::string> problems_;
};

}  // namespace

std::optional<std::string> long_name_problem(std::string_view name) {
  // Cut after 80 bytes to keep the line readable. The length given in the text is still that of
  // the whole name.
  const std::string shown = velmora::quoted(name.substr(0, 80)) + (name.size() > 80 ? "..." : "");
  switch (stream::long_name_fault(name)) {
    case stream::LongNameFault::none: return std::nullopt;
    case stream::LongNameFault::too_long:
      return "the name " + shown + " has " + std::to_string(name.size()) + " bytes, more than " +
             std::to_string(stream::kMaxLongName);
    case stream::LongNameFault::component_too_long:
      return "the name " + shown + " has a part of more than " + std::to_string(stream::kMaxNameComponent) + " bytes";
    case stream::LongNameFault::nul: return "the name " + shown + " holds a NUL character";
    case stream::LongNameFault::not_utf8: return "the name " + shown + " is not UTF-8";
  }
  return std::nullopt;
}

// Puts name_fault's finding into words. These rules hold for all streams; long_name_problem adds
// those of revision 2.
std::optional<std::string> name_problem(std::string_view name) {
  switch (stream::name_fault(name)) {
    case stream::NameFault::none: return std::nullopt;
    case stream::NameFault::empty: return "an empty name";
    case stream::NameFault::absolute: return "the name " + velmora::quoted(name) + " is absolute";
    case stream::NameFault::drive: return "the name " + velmora::quoted(name) + " has a drive";
    case stream::NameFault::climbs: return "the name " + velmora::quoted(name) + " climbs with \"..\"";
  }
  return std::nullopt;
}

std::string temporary_name(std::string_view final_name) {
  // Either slash separates directories, so the last one of both kinds ends the directory part.
  const std::size_t slash = final_name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? final_name : final_name.substr(slash + 1);
  // A dot at the very start begins no extension: ".profile" gives ".profile.$$$". Of several dots
  // the last one counts, so "a.b.c" gives "a.b.$$$".
  if (const std::size_t dot = base.rfind('.'); dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  return std::string(base) + ".$$$";
}

std::vector<std::string> check_stream(const stream::DecodedStream& stream) { return Checker(stream).run(); }

}  // namespace velmora::composer
