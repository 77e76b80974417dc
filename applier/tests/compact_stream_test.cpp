// The compact form through the applier: the same commands rebuild the same
// files, add joins them, and damage to any byte ends the run cleanly.
#include <algorithm>
#include <map>
#include <random>

#include "applier/tests/applier_test_fixture.h"
#include "stream/reader/compact_decoder.h"
#include "stream/writer/compact_encoder.h"

namespace velmora::applier {
namespace {

using Files = std::map<std::string, std::vector<std::uint8_t>>;

// Writes a stream and, beside it, the target it makes from its source.
struct Script {
  stream::StreamWriter w;
  // Borrowed, and must be set before copy or add, which read through it. It has to outlive the
  // script.
  const std::vector<std::uint8_t>* source = nullptr;
  // Where the next copy or add reads in the source. It has to move exactly as the applier's own
  // position does, or `target` no longer describes what the stream makes.
  std::int64_t position = 0;
  std::vector<std::uint8_t> target;

  // The range isn't checked: `position` + `n` must stay within the source.
  void copy(std::size_t n) {
    target.insert(target.end(), source->begin() + position, source->begin() + position + static_cast<std::ptrdiff_t>(n));
    position += static_cast<std::int64_t>(n);
    w.copy(n);
  }
  // Adds whatever differences turn the next source bytes into `wanted`.
  void add(std::span<const std::uint8_t> wanted) {
    // Differences are taken modulo 256: turning a source byte 0xFE into 0x02 gives 0x04, and
    // adding that back wraps round to 0x02.
    std::vector<std::uint8_t> differences(wanted.size());
    for (std::size_t k = 0; k < wanted.size(); ++k)
      differences[k] = static_cast<std::uint8_t>(wanted[k] - (*source)[static_cast<std::size_t>(position) + k]);
    target.insert(target.end(), wanted.begin(), wanted.end());
    position += static_cast<std::int64_t>(wanted.size());
    w.add(differences);
  }
  // Leaves the source position alone, unlike replace, which moves past as many source bytes as it
  // writes.
  void insert(std::span<const std::uint8_t> bytes) {
    target.insert(target.end(), bytes.begin(), bytes.end());
    w.insert(bytes);
  }
  void replace(std::span<const std::uint8_t> bytes) {
    target.insert(target.end(), bytes.begin(), bytes.end());
    position += static_cast<std::int64_t>(bytes.size());
    w.replace(bytes);
  }
  // Relative to the current position, and negative to go back. It adds nothing to the target.
  void seek(std::int64_t distance) {
    position += distance;
    w.seek(distance);
  }
};

class CompactStreamTest : public ApplierTest {
 protected:
  // The order matters: `update` reads the old files through `old_`, and fills `new_` as it builds
  // the stream.
  void SetUp() override {
    old_["a.dat"] = random_bytes(6000, 1);
    old_["b.dat"] = random_bytes(3000, 2);
    install(platform_);
    program_ = update();
  }

  // Takes the platform as a parameter so that a test can set up a fresh one for each run.
  void install(FaultyPlatform& platform) const {
    for (const auto& [name, content] : old_) platform.add_file(name, content);
  }

  // A two-file update in the compact form: a.dat through every data command,
  // b.dat as a copy with some bytes changed, and a created file.
  std::vector<std::uint8_t> update() {
    // The source position goes 1000, 1800 (add), 1808 (replace), 1308, 1508, 4508 (seek), stays
    // there through the insert, then 5008 and 6000, the end of a.dat. The target comes to 1000 +
    // 800 + 8 + 200 + 70 + 500 + 992 = 3570 bytes.
    Script s;
    s.source = &old_.at("a.dat");
    s.copy(1000);
    std::vector<std::uint8_t> wanted(s.source->begin() + 1000, s.source->begin() + 1800);
    // Changes 22 of the 800 bytes, so the differences are short runs of zeros with single values
    // between them.
    for (std::size_t k = 0; k < wanted.size(); k += 37) wanted[k] ^= 0x5A;
    s.add(wanted);
    s.replace(bytes("REPLACED"));
    s.seek(-500);
    s.copy(200);
    s.seek(3000);
    s.insert(random_bytes(70, 3));
    s.copy(500);
    // The wanted bytes are the source's own, so this add is 992 zero differences.
    s.add(std::vector<std::uint8_t>(s.source->begin() + s.position, s.source->end()));
    new_["a.dat"] = s.target;

    Script b;
    b.source = &old_.at("b.dat");
    std::vector<std::uint8_t> changed = *b.source;
    // Only the bytes at 10 and at 2999, the very last, can differ. The add therefore starts with a
    // run of zeros and has a long one in its middle.
    changed[10] = 'x';
    changed[2999] = 'y';
    b.add(changed);
    new_["b.dat"] = b.target;
    new_["cfg/c.txt"] = bytes("created\r\n");

    stream::StreamWriter w;
    w.print("update\n");
    // `block` takes the size and checksum from `new_`, so both targets must be stored there before
    // this point.
    block(w, "a.dat", s.w);
    block(w, "b.dat", b.w);
    w.opentarget("c.$$$", 9);
    w.insert(new_["cfg/c.txt"]);
    w.closetarget(9, crc32(new_["cfg/c.txt"]));
    // The stream names the file with a backslash, and the platform then holds it as cfg/c.txt, the
    // key used in `new_`.
    w.movefile("c.$$$", "cfg\\c.txt");
    w.end();
    return w.finish_compact();
  }

  // One patched file: its target, its source and the data commands of `edits`.
  void block(stream::StreamWriter& w, const std::string& name, const stream::StreamWriter& edits) {
    const auto& neu = new_.at(name);
    const std::string temp = name.substr(0, name.find('.')) + ".$$$";
    w.opentarget(temp, static_cast<std::uint32_t>(neu.size()));
    w.opensource(name);
    replay(w, edits);
    w.closesource();
    w.closetarget(static_cast<std::uint32_t>(neu.size()), crc32(neu));
    w.movefile(temp, name);
  }

  // Appends `edits`'s commands (data commands only) to `w`.
  static void replay(stream::StreamWriter& w, const stream::StreamWriter& edits) {
    // One cursor for each section the edits draw on: counts come from the operands, inserted bytes
    // from the literals, add values from the differences. A command that isn't a data command
    // would leave the cursors out of step.
    std::size_t operand = 0, literal = 0, difference = 0;
    for (std::uint8_t code : edits.commands()) {
      const bool add = stream::is_add_code(code);
      // A code that is neither an add nor splits into edit and count gets long_count only to fill
      // the variable. The branch below handles such codes before `form` is used.
      const auto form = add ? stream::add_form(code) : stream::split_code(code) ? stream::split_code(code)->form
                                                                                 : stream::CountForm::long_count;
      std::uint32_t count = 0;
      // These two codes carry a four-byte little-endian operand, which is passed on under the same
      // code.
      if (code == 0x1E || code == 0x1F) {
        count = stream::read_le32(std::span(edits.operands()).subspan(operand).first<4>());
        w.raw_command(code);
        w.raw_long(count);
        operand += 4;
        continue;
      }
      // Both readers move the operand cursor themselves. The second steps over its two bytes first
      // and then reads them from behind the cursor.
      count = stream::read_count(form, [&] { return edits.operands()[operand++]; },
                                 [&] { operand += 2; return stream::read_be16(std::span(edits.operands()).subspan(operand - 2).first<2>()); });
      if (add) {
        w.add(std::span(edits.differences()).subspan(difference, count));
        difference += count;
      } else {
        const auto edit = stream::split_code(code)->edit;
        if (stream::carries_literals(edit)) {
          // `counted` writes the command and its count only, so the literals have to be appended
          // separately, and in the same order.
          w.counted(edit, count);
          w.raw_literals(std::span(edits.literals()).subspan(literal, count));
          literal += count;
        } else {
          w.counted(edit, count);
        }
      }
    }
  }

  Files snapshot() const {
    Files files;
    for (const std::string& name : platform_.file_names()) files[name] = *platform_.file(name);
    return files;
  }

  // `new_` holds the whole installation after the update, the created file included, so it can be
  // compared with a snapshot directly.
  Files old_, new_;
  // The stream alone, without an image: run_bytes puts that in front. Offsets into it are
  // therefore offsets into the stream.
  std::vector<std::uint8_t> program_;
};

TEST_F(CompactStreamTest, RebuildsFilesThroughEveryDataCommand) {
  const auto r = run_bytes(program_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "update\npatching a.dat ... completed\npatching b.dat ... completed\ncompleted\n" +
                       std::string(kSuccess));
  // Equality also shows that no temporary or backup file is left.
  EXPECT_EQ(snapshot(), new_);
  // The same update carries far fewer bytes than its written form would
  // hold: b.dat's add is mostly zero differences.
  EXPECT_LT(program_.size(), 2000u);
}

// Revision 2: a file with a name past every revision 1 limit, deep in
// directories, rebuilt through whole runs in one command each and far seeks
// both ways.
TEST_F(CompactStreamTest, Revision2RebuildsFilesOfLongNames) {
  const std::string dir = "node_modules/" + std::string(200, 'd') + "/lib/" + std::string(120, 'e');
  // 372 characters in all, too long for a length kept in one byte.
  const std::string name = dir + "/diagnosticMessages.generated.json";
  const auto old_bytes = random_bytes(200'000, 7);
  const auto inserted = random_bytes(90'000, 8);
  // The old file's middle, new bytes, then its start.
  std::vector<std::uint8_t> new_bytes(240'000);
  // The new file is 50,000 bytes from the old one's middle, 90,000 inserted and the old one's
  // first 100,000, which makes 240,000.
  std::copy(old_bytes.begin() + 100'000, old_bytes.begin() + 150'000, new_bytes.begin());
  std::copy(inserted.begin(), inserted.end(), new_bytes.begin() + 50'000);
  std::copy(old_bytes.begin(), old_bytes.begin() + 100'000, new_bytes.begin() + 140'000);
  platform_.add_file(name, old_bytes);

  stream::StreamWriter w(stream::StreamWriter::Encoding::compact2);
  w.checksource(name, old_bytes.size(), crc32(old_bytes), new_bytes.size(), crc32(new_bytes));
  w.checkspace(new_bytes.size());
  w.opentarget(dir + "/t.$$$", new_bytes.size());
  w.opensource(name);
  // The position goes to 100,000 and then, by the copy, to 150,000. The insert doesn't move it, so
  // seeking back 150,000 lands on 0 for the last copy. The counts 90,000 and 100,000 are past what
  // 16 bits hold.
  w.seek(100'000);
  w.copy(50'000);
  w.insert(inserted);
  w.seek(-150'000);
  w.copy(100'000);
  w.closesource();
  w.closetarget(new_bytes.size(), crc32(new_bytes));
  w.movefile(dir + "/t.$$$", name);
  w.end();

  const RunResult r = run_bytes(w.finish_compact());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "patching " + name + " ... completed\n\npatch successfully applied\n");
  EXPECT_EQ(*platform_.file(name), new_bytes);
}

TEST_F(CompactStreamTest, AddIsUnknownInTheWrittenForm) {
  stream::StreamWriter w;
  w.opentarget("n.$$$", 1);
  w.opensource("a.dat");
  // The code stands alone, with no differences behind it: the command must be refused by its code.
  w.raw_command(stream::add_code(1));
  w.end();
  const auto r = run(w);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("unknown patch command"), std::string::npos) << r.err;
}

// Damage the compact form's own checks catch, each with its message.
TEST_F(CompactStreamTest, RefusesDamagedSectionsWithAClearMessage) {
  const std::size_t data_at = 0;
  // The nine bytes left off are the mark and the eight-byte trailer, which aren't part of the
  // sections.
  const auto layout = stream::read_compact_layout(std::span(program_).first(program_.size() - 9));
  const auto header_of = [&](stream::Section s) {  // where section s's header starts
    // Finds the offset by writing the version byte and the headers before `s` again and measuring
    // them. This relies on put_section_header giving the same bytes as the program holds.
    std::vector<std::uint8_t> h{stream::kCompactVersion};
    for (stream::Section before : stream::kSections) {
      if (before == s) break;
      stream::put_section_header(layout[before].header, h);
    }
    return data_at + h.size();
  };
  const auto plain_varint_size = [&](stream::Section s) {
    std::vector<std::uint8_t> v;
    stream::put_varint(layout[s].header.plain_size, v);
    return v.size();
  };
  // The dictionary case writes into the LZMA properties, which are there only if this section was
  // coded that way.
  ASSERT_EQ(layout[stream::Section::differences].header.method, stream::Method::lzma);
  const auto differences = header_of(stream::Section::differences);
  std::vector<std::uint8_t> v;
  stream::put_varint(layout[stream::Section::differences].header.coded_size, v);
  // A header holds the plain size, the coded size, four bytes of CRC and then the method, so the
  // method lies behind both varints and the CRC.
  const std::size_t diff_method = differences + plain_varint_size(stream::Section::differences) + v.size() + 4;

  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string message;
  };
  // LZMA's properties are one byte and then the dictionary size in four, little-endian. The byte
  // at method + 5 is thus the highest, and 0x01 there means at least 2^24 bytes, or 16 MiB. The
  // literals' CRC is found by skipping two varints of the plain size's length, which needs the
  // coded size to take as many bytes. The fourth byte from the end is the lowest of the trailer's
  // data length.
  const std::vector<Case> cases{
      {"version 3", [](auto& p) { p[0] = 3; }, "unsupported compact patch version 3"},
      {"dictionary of 16 MiB", [&](auto& p) { p[diff_method + 5] = 0x01; }, "dictionary above 8 MiB"},
      {"unknown method", [&](auto& p) { p[diff_method] = 7; }, "unknown coding method"},
      {"literals' CRC", [&](auto& p) { p[header_of(stream::Section::literals) + 2 * plain_varint_size(stream::Section::literals)] ^= 1; },
       "literals section fails its checksum"},
      {"a coded difference byte",
       [&](auto& p) { p[layout[stream::Section::differences].coded_offset + 20] ^= 0x10; }, "differences section"},
      {"the trailer's data length", [](auto& p) { p[p.size() - 4] += 1; }, "its end is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> damaged = program_;
    c.damage(damaged);
    const auto r = run_bytes(damaged);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The count includes the journal, so zero means the refusal came before the run created any
    // file.
    EXPECT_EQ(r.created, 0u) << "refused only after writing";
    EXPECT_EQ(snapshot(), old_);
  }
}

// Runs of zeros that don't fit the adds reading them, with every section's
// CRC sound: the survey finds them before anything is written.
TEST_F(CompactStreamTest, ZeroRunsThatDontFitTheirAddsAreDamage) {
  stream::StreamWriter w;
  w.opentarget("a.$$$", 2);
  w.opensource("a.dat");
  // The add asks for two differences. Each case below swaps in its own differences section and
  // keeps the other three.
  w.add(std::vector<std::uint8_t>{0, 0});
  w.closesource();
  w.closetarget(2, crc32(std::span(old_.at("a.dat")).first(2)));
  w.movefile("a.$$$", "a.dat");
  w.end();
  struct Case {
    std::string name;
    std::vector<std::uint8_t> differences;
    std::string message;
  };
  // In the first case 0x05 is an ordinary difference, and the 0x00 after it starts a run whose
  // length is missing. In the second, the varint's fifth byte, 0x10, sets bit 32, one past a
  // 32-bit number. In the third, the run gives more zeros than the two that the add takes.
  const std::vector<Case> cases{
      {"a zero code cut off", {0x05, 0x00}, "differences section read past its end"},
      {"a zero code's varint too long", {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, "malformed run of zeros"},
      {"a run longer than the adds", {0x00, 0x02}, "differences section holds bytes its commands never read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoding the sections afresh gives them headers and checksums that match, so nothing but the
    // run of zeros can be found wrong.
    std::vector<std::uint8_t> program = stream::encode_compact_data({w.commands(), w.operands(), c.differences, w.literals()});
    // Taken before the mark is appended, because the trailer's data length doesn't count it. The 1
    // in the trailer is the mark's own size.
    const auto data_length = static_cast<std::uint32_t>(program.size());
    program.push_back(stream::kCompactMark);
    const auto trailer = stream::trailer_bytes({1, data_length});
    program.insert(program.end(), trailer.begin(), trailer.end());
    const auto r = run_bytes(program);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(), old_);
  }
}

TEST_F(CompactStreamTest, OperandsLeftUnreadAreDamage) {
  stream::StreamWriter w;
  w.print("hi\n");
  w.end();
  // Although written after the end command, the byte goes to the operands section, so the commands
  // still end properly.
  w.raw_byte(0);  // an operand no command reads
  const auto r = run_bytes(w.finish_compact());
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("operands section holds bytes its commands never read"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");  // found in the survey, before the run printed anything
}

// Every byte of the program, changed: the run fails with the installation
// untouched and a message, or (where the change is harmless) succeeds with
// every file whole.
TEST_F(CompactStreamTest, DamageToAnyByteLeavesTheInstallationWhollyOldOrWhollyNew) {
  int failed = 0;
  for (std::size_t at = 0; at < program_.size(); ++at) {
    // Neither mask is zero, so the byte always changes: by its lowest bit alone, or by three bits
    // at once.
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0xA4}}) {
      std::vector<std::uint8_t> damaged = program_;
      damaged[at] ^= flip;
      // A run that succeeds changes the files, so each one needs an installation of its own.
      FaultyPlatform fresh;
      install(fresh);
      platform_ = std::move(fresh);
      const auto r = run_bytes(damaged);
      ASSERT_TRUE(r.status == 0 || r.status == 255) << at;
      if (r.status == 255) {
        ++failed;
        ASSERT_EQ(snapshot(), old_) << at << ": " << r.err;
        ASSERT_TRUE(r.err.ends_with("\n")) << at;
      } else {
        for (const auto& [name, content] : snapshot()) {
          // Compares contents without regard to names, so a whole file passes even if it ended up
          // under a different name. What can't pass is a file that is partly old and partly new.
          const auto whole = [&content](const auto& entry) { return entry.second == content; };
          ASSERT_TRUE(std::any_of(old_.begin(), old_.end(), whole) || std::any_of(new_.begin(), new_.end(), whole))
              << at << ": " << name;
        }
      }
    }
  }
  // There are two runs for each byte, so this asks that more than half of them fail. Without it
  // the test would also pass if damage were hardly ever noticed.
  EXPECT_GT(failed, static_cast<int>(program_.size()));
}

}  // namespace
}  // namespace velmora::applier
