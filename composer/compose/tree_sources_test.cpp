// Files of a revision 2 stream built from any old file of the tree: each
// case is composed (which proves the stream through the applier's own
// interpreter on an in-memory copy of the old files) and its stream is
// read back for the sources it opens and the bytes it carries as literals.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "common/crc32.h"
#include "composer/compose/compose_stream.h"
#include "composer/diff/delta_shapes.h"
#include "composer/listing/stream_check.h"
#include "stream/reader/stream_decoder.h"
#include "stream/writer/stream_writer.h"

namespace velmora::composer {
namespace {

namespace fs = std::filesystem;
using diff::Bytes;

// Names this long (more than revision 1's 79 characters for movefile's)
// take revision 2, the only form that builds a file from another file.
const std::string kDir = std::string(80, 'd') + "\\";

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

class TreeSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tree_sources_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path put(const std::string& path, const Bytes& content) {
    const fs::path p = dir_ / path;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                              static_cast<std::streamsize>(content.size()));
    return p;
  }

  // The script of two trees, as `mkpatch dir` makes it: a patched file per
  // name in both that differs, a created file per new name, and every other
  // old file as a source.
  Script tree(const std::map<std::string, Bytes>& old_files, const std::map<std::string, Bytes>& new_files) {
    Script s;
    s.form = stream::StreamForm::compact;
    for (const auto& [name, content] : new_files) {
      const fs::path new_path = put("new/" + std::to_string(s.files.size()), content);
      const auto old = old_files.find(name);
      if (old == old_files.end()) {
        s.files.push_back(ScriptFile{.kind = ManifestFile::Kind::created,
                                     .name = name,
                                     .temporary = temporary_name(name),
                                     .new_path = new_path});
      } else if (old->second != content) {
        s.files.push_back(ScriptFile{.kind = ManifestFile::Kind::patched,
                                     .name = name,
                                     .temporary = temporary_name(name),
                                     .old_path = put("old/" + std::to_string(s.files.size()), old->second),
                                     .new_path = new_path});
      }
    }
    for (const auto& [name, content] : old_files)
      if (!new_files.contains(name) || new_files.at(name) == content)
        s.sources.push_back(ScriptSource{name, put("src/" + std::to_string(s.sources.size()), content)});
    return s;
  }

  fs::path dir_;
};

struct Read {
  std::set<std::string> opened;   // names opensource reads
  std::set<std::string> checked;  // names checksource checks
  std::uint64_t literal_bytes = 0;
  std::uint8_t version = 0;
};

Read read_back(const std::vector<std::uint8_t>& stream) {
  std::vector<std::uint8_t> program{0x4D, 0x5A};
  program.insert(program.end(), stream.begin(), stream.end());
  const stream::DecodedStream decoded = stream::decode_program(program);
  EXPECT_EQ(check_stream(decoded), std::vector<std::string>{});
  Read r;
  r.version = decoded.version;
  for (const stream::DecodedCommand& c : decoded.commands) {
    if (c.code == static_cast<std::uint8_t>(stream::Command::opensource)) r.opened.insert(c.strings()[0]);
    if (c.code == static_cast<std::uint8_t>(stream::Command::checksource)) r.checked.insert(c.strings()[0]);
    const stream::DataKind kind = stream::data_kind(c.code);
    if (kind == stream::DataKind::insert || kind == stream::DataKind::replace) r.literal_bytes += c.count;
  }
  return r;
}

// Each new file takes its bytes from the old files that hold them, whatever
// their names, and reads each as it was before the update, even one the
// same update replaces.
TEST_F(TreeSourcesTest, BuildsFilesFromAnyOldFile) {
  const Bytes a = diff::code_like(40'000, 1), b = diff::code_like(40'000, 2), c = diff::code_like(40'000, 3);
  const std::string A = kDir + "a.bin", B = kDir + "b.bin", C = kDir + "c.bin", D = kDir + "d.bin";
  struct Case {
    std::string what;
    std::map<std::string, Bytes> old_files, new_files;
    std::set<std::string> opened;  // the sources the stream reads
  };
  Bytes a_changed = a, b_changed = b;
  a_changed[100] ^= 0xFF;
  b_changed[100] ^= 0xFF;
  const std::vector<Case> cases{
      {"moved", {{A, a}, {C, c}}, {{B, a}, {C, c}}, {A}},
      {"copied", {{A, a}}, {{A, a}, {B, a}}, {A}},
      {"from two old files", {{A, a}, {B, b}}, {{A, a}, {B, b}, {C, cat(Bytes(a.begin(), a.begin() + 20'000), Bytes(b.begin() + 20'000, b.end()))}}, {A, B}},
      {"from an old file the update replaces", {{A, a}}, {{A, a_changed}, {B, a}}, {A}},
      {"two files swapped", {{A, a}, {B, b}}, {{A, b}, {B, a}}, {A, B}},
      {"changed, with a piece of its neighbour", {{A, a}, {B, b}}, {{A, cat(a, Bytes(b.begin(), b.begin() + 8000))}, {B, b_changed}}, {A, B}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Read r = read_back(compose_stream(tree(k.old_files, k.new_files)));
    EXPECT_EQ(r.version, stream::kCompactVersion2);
    EXPECT_EQ(r.opened, k.opened);
    for (const std::string& name : k.opened) EXPECT_TRUE(r.checked.contains(name)) << name;
    EXPECT_LT(r.literal_bytes, 500u);
  }
}

// A stream that fits revision 1 keeps revision 1's bytes and blocks: a
// created file is carried whole, though an old file holds it.
TEST_F(TreeSourcesTest, RevisionOneStreamsReadOnlyEachFilesOwnOldVersion) {
  const Bytes a = diff::code_like(40'000, 1);
  const Read r = read_back(compose_stream(tree({{"a.bin", a}}, {{"a.bin", a}, {"b.bin", a}})));
  EXPECT_EQ(r.version, stream::kCompactVersion);
  EXPECT_TRUE(r.opened.empty());
  EXPECT_EQ(r.literal_bytes, a.size());
}

// The rules of a revision 2 block that switches sources: each source it
// opens is checked in the preamble, reads stay inside the open one, and
// nothing reads while none is open.
TEST(TreeSourcesRules, EachSwitchingBlockRuleIsReported) {
  const Bytes a = {'a', 'b', 'c'}, b = {'x', 'y', 'z', 'w'}, neu = {'a', 'b', 'z', 'w'};
  struct Case {
    std::string what;
    std::function<void(stream::StreamWriter&)> body;  // the target's data and source commands
    bool check_b;                             // whether the preamble checks b.bin
    std::string expected;                     // empty: no problem
  };
  const std::vector<Case> cases{
      {"well formed", [](stream::StreamWriter& w) { w.opensource("a.bin"); w.copy(2); w.closesource(); w.opensource("b.bin"); w.seek(2); w.copy(2); w.closesource(); }, true, ""},
      {"source not checked", [](stream::StreamWriter& w) { w.opensource("a.bin"); w.copy(2); w.closesource(); w.opensource("b.bin"); w.seek(2); w.copy(2); w.closesource(); }, false, "no checksource for \"b.bin\""},
      {"read with no source open", [&](stream::StreamWriter& w) { w.opensource("a.bin"); w.copy(2); w.closesource(); w.copy(2); }, true, "reads with no source open"},
      {"past the open source's end", [](stream::StreamWriter& w) { w.opensource("b.bin"); w.copy(2); w.closesource(); w.opensource("a.bin"); w.seek(2); w.copy(2); w.closesource(); }, true, "copies past the end of the old file (3 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stream::StreamWriter w(stream::StreamWriter::Encoding::compact2);
    w.checksource("a.bin", 3, crc32(a), 3, crc32(a));
    if (c.check_b) w.checksource("b.bin", 4, crc32(b), 4, crc32(b));
    w.checkspace(4);
    w.print("creating n.bin ... ");
    w.opentarget("n.$$$", 4);
    c.body(w);
    w.closetarget(4, crc32(neu));
    w.movefile("n.$$$", "n.bin");
    w.end();
    const auto problems = check_stream(stream::decode_compact_sections(w.commands(), w.operands(), w.differences_section(),
                                                               w.literals(), stream::kCompactVersion2));
    if (c.expected.empty()) {
      EXPECT_EQ(problems, std::vector<std::string>{});
    } else {
      ASSERT_EQ(problems.size(), 1u) << (problems.empty() ? "" : problems.front());
      EXPECT_NE(problems.front().find(c.expected), std::string::npos) << problems.front();
    }
  }
}

}  // namespace
}  // namespace velmora::composer
