#include "gamedata/game_files.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/crc32.h"
#include "common/file_identity.h"

namespace velmora::gamedata {
namespace {

using Listing = std::map<std::string, FileIdentity>;

// A second, unrelated digest: steering fixes each file's checksum, so only
// this one shows whether the rest of the content came out the same.
std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xCBF29CE484222325u;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3u;
  return h;
}

struct Generated {
  Listing identities;
  std::map<std::string, std::uint64_t> digests;
  std::map<std::string, std::vector<std::uint8_t>> small;  // files under 64 bytes, whole
};

Generated generate(void (*generator)(const FileSink&)) {
  Generated g;
  generator([&](GameFile&& f) {
    EXPECT_EQ(g.identities.count(f.path), 0u) << f.path << " made twice";
    g.identities[f.path] = {static_cast<std::uint32_t>(f.bytes.size()), crc32(f.bytes)};
    g.digests[f.path] = fnv1a(f.bytes);
    if (f.bytes.size() < 64) g.small[f.path] = f.bytes;
  });
  return g;
}

// The figures the update scripts record, old versions then each script's.
TEST(GameFiles, InstallationHasTheRecordedOldVersionsEveryTime) {
  const Listing expected{
      {"_vx7700.exe", {1'682'129, 0x13F406BC}},  {"diagnost.exe", {209'137, 0xFD1B2F2D}},
      {"vok.dat", {53'124'034, 0xD2B478E2}},     {"iff/256/gamopts.lbm", {76'449, 0x41475D63}},
      {"navig.nav", {1'317'326, 0x2CB91BEA}},    {"readme.txt", {21'360, 0x60F624D2}},
      {"vx7700.exe", {17'898, 0xBC1C9BB2}},
  };
  const Generated first = generate(generate_installation);
  const Listing& got = first.identities;
  for (const auto& [name, id] : expected) {
    ASSERT_EQ(got.count(name), 1u) << name;
    EXPECT_EQ(got.at(name), id) << name;
  }
  // What the front end and findsource look for.
  for (const char* name : {"vok1st.dat", "adlib.mdi", "adlibg.mdi", "vx7700.bat"}) EXPECT_EQ(got.count(name), 1u) << name;
  EXPECT_EQ(got.at("vok1st.dat").size, 14'301'821u);
  EXPECT_EQ(installation_directories(), std::vector<std::string>{"cfg"});

  // Deterministic: the same bytes again (the new versions share every seed
  // and routine with these).
  EXPECT_EQ(generate(generate_installation).digests, first.digests);
}

TEST(GameFiles, NewVersionsHaveTheRecordedFigures) {
  const Listing expected{
      // Base update (version 2.0) and the 2.0 launcher that it leaves alone.
      {"base/_vx7700.exe", {1'675'537, 0x7F0D6D3C}},
      {"base/diagnost.exe", {544'193, 0x7621D79D}},
      {"base/vok.dat", {40'484'862, 0xF3E292DA}},
      {"base/iff/256/gamopts.lbm", {222'024, 0x1977A7E8}},
      {"base/navig.nav", {963'521, 0x491DC975}},
      {"base/readme.txt", {30'247, 0x5AB437EE}},
      {"base/config.dat", {57'982, 0x61D798DA}},
      {"base/config.exe", {13'590, 0x10148742}},
      {"base/vx7700.exe", {17'898, 0xBC1C9BB2}},
      // 3DFX.
      {"3dfx/_vx7700.exe", {2'569'210, 0x23587EC1}},
      {"3dfx/config.exe", {57'914, 0x5BACEC21}},
      {"3dfx/diagnost.exe", {968'027, 0x60BAFACD}},
      {"3dfx/vx7700.exe", {16'144, 0x885B36B4}},
      {"3dfx/cfg/vx7700.ico", {1'078, 0x02AC0CE2}},
      {"3dfx/cfg/wrench.ico", {1'078, 0xA184E0DB}},
      {"3dfx/vx7700.pif", {967, 0x2290FFDD}},
      // Rendition.
      {"rendition/_vx7700.exe", {2'349'186, 0x38BFFB1A}},
      {"rendition/config.exe", {57'914, 0x5BACEC21}},
      {"rendition/diagnost.exe", {742'331, 0xCE3C4A89}},
      {"rendition/vx7700.exe", {16'144, 0x885B36B4}},
      {"rendition/cfg/vx7700.ico", {1'078, 0x02AC0CE2}},
      {"rendition/cfg/wrench.ico", {1'078, 0xA184E0DB}},
      {"rendition/vx7700.pif", {967, 0x2290FFDD}},
      {"rendition/spd3d.uc", {67'280, 0xF39895AA}},
  };
  const Generated fresh = generate(generate_new_versions);
  const Listing& got = fresh.identities;
  for (const auto& [name, id] : expected) {
    ASSERT_EQ(got.count(name), 1u) << name;
    EXPECT_EQ(got.at(name), id) << name;
  }
  const std::vector<std::uint8_t> nolt{'n', 'o', 'l', 't', '\r', '\n'};
  EXPECT_EQ(fresh.small.at("base/cfg/nolt"), nolt);
  EXPECT_EQ(got.size(), expected.size() + 1) << "a file beyond the scripts' own";
  // One file where one script's new version is another's old one.
  EXPECT_EQ(fresh.digests.at("3dfx/config.exe"), fresh.digests.at("rendition/config.exe"));
}

}  // namespace
}  // namespace velmora::gamedata
