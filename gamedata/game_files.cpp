/*
 * Builds the old installation and the new versions from fixed seeds and hands each finished file
 * to the sink. Each family of related files has its own seed, and its later versions are mostly
 * evolved from the earlier ones, so that old and new share content. Both public functions rebuild
 * the families they need from the seeds instead of sharing state, which is why the order of random
 * draws inside a family must stay the same. Recorded sizes and checksums are passed down to the
 * writers, which make the bytes meet them.
 */
#include "gamedata/game_files.h"

#include "common/file_identity.h"
#include "gamedata/accessory_files.h"
#include "gamedata/ilbm_image.h"
#include "gamedata/nav_database.h"
#include "gamedata/program_image.h"
#include "gamedata/random.h"
#include "gamedata/readme_text.h"
#include "gamedata/record_archive.h"

namespace velmora::gamedata {
namespace {

// Identities the update scripts record (old versions first).
constexpr FileIdentity kGameExeOld{1'682'129, 0x13F406BC};
constexpr FileIdentity kGameExe20{1'675'537, 0x7F0D6D3C};
constexpr FileIdentity kGameExe3dfx{2'569'210, 0x23587EC1};
constexpr FileIdentity kGameExeRendition{2'349'186, 0x38BFFB1A};
constexpr FileIdentity kDiagnostOld{209'137, 0xFD1B2F2D};
constexpr FileIdentity kDiagnost20{544'193, 0x7621D79D};
constexpr FileIdentity kDiagnost3dfx{968'027, 0x60BAFACD};
constexpr FileIdentity kDiagnostRendition{742'331, 0xCE3C4A89};
constexpr FileIdentity kVokOld{53'124'034, 0xD2B478E2};
constexpr FileIdentity kVok20{40'484'862, 0xF3E292DA};
constexpr FileIdentity kGamoptsOld{76'449, 0x41475D63};
constexpr FileIdentity kGamopts20{222'024, 0x1977A7E8};
constexpr FileIdentity kNavigOld{1'317'326, 0x2CB91BEA};
constexpr FileIdentity kNavig20{963'521, 0x491DC975};
constexpr FileIdentity kReadmeOld{21'360, 0x60F624D2};
constexpr FileIdentity kReadme20{30'247, 0x5AB437EE};
constexpr FileIdentity kConfigDat{57'982, 0x61D798DA};
constexpr FileIdentity kConfigExe20{13'590, 0x10148742};
constexpr FileIdentity kConfigExeCards{57'914, 0x5BACEC21};
constexpr FileIdentity kLauncherOld{17'898, 0xBC1C9BB2};
constexpr FileIdentity kLauncherCards{16'144, 0x885B36B4};
constexpr FileIdentity kEmblemIcon{1'078, 0x02AC0CE2};
constexpr FileIdentity kWrenchIcon{1'078, 0xA184E0DB};
constexpr FileIdentity kPif{967, 0x2290FFDD};
constexpr FileIdentity kMicrocode{67'280, 0xF39895AA};

// Sizes the front end requires of files that no script records.
constexpr std::uint32_t kVok1stSize = 14'301'821;

// Files of the installation that nothing checks by checksum.
constexpr FileIdentity kAdlibDriver{11'042, 0x5EED0001};
constexpr FileIdentity kAdlibGoldDriver{12'816, 0x5EED0002};

// Seeds, one per family of files.
enum Seed : std::uint64_t {
  // A seed serves a whole family: this one feeds all four versions of the game executable, so
  // changing it changes the content of old and new files together.
  kGameExeSeed = 0x7700'0001,
  kDiagnostSeed = 0x7700'0002,
  kLauncherSeed = 0x7700'0003,
  kConfigSeed = 0x7700'0004,
  kVokSeed = 0x7700'0005,
  kVok1stSeed = 0x7700'0006,
  kGamoptsSeed = 0x7700'0007,
  kNavigSeed = 0x7700'0008,
  kReadmeSeed = 0x7700'0009,
  kDriverSeed = 0x7700'000A,
  kMicrocodeSeed = 0x7700'000B,
};

// Callers pass 1 for the old programs, 2 for version 2.0 and 3 for both card variants. A program
// that appears unchanged in two sets needs the same number in both.
ImageStyle game_style(std::uint16_t version) { return {"This program needs the VX7700 32-bit run-time.", 0x10000, version}; }

// The program must already have been generated or evolved for `figure.size`; every caller uses the
// same figure for both steps.
GameFile image_file(std::string path, const Program& program, const ImageStyle& style, FileIdentity figure) {
  return {std::move(path), link_image(program, style, figure.size, figure.checksum)};
}

// ---- the game executable, "_vx7700.exe" ------------------------------------

struct GameExecutable {
  Program old_version, v20, three_dfx, rendition;
};

// Old version and 2.0 draw from `r` one after the other, and the card versions fork from it
// afterwards. An extra draw or a changed order here alters the content of the versions that
// follow.
GameExecutable game_executable() {
  Random r(kGameExeSeed);
  GameExecutable g;
  g.old_version = generate_program(r, {300, 0.22}, kGameExeOld.size);
  Evolution base;
  base.drop_functions = 0.25;
  base.edit_functions = 0.5;
  base.edits_per_100_bytes = 2.0;
  base.move_modules = 0.04;
  base.new_modules = 40;
  // The same shape that the old version was generated with; the card versions inherit it through
  // the copies below.
  base.shape = {300, 0.22};
  base.image_size = kGameExe20.size;
  g.v20 = evolve(g.old_version, r, base);
  // Starts as a copy of the base settings, so whatever is not set again, such as the shape,
  // carries over.
  Evolution dfx = base;
  dfx.drop_functions = 0.04;
  dfx.edit_functions = 0.45;
  dfx.edits_per_100_bytes = 2.0;
  dfx.move_modules = 0.08;
  dfx.duplicate_modules = 0.03;
  dfx.new_modules = 120;
  dfx.image_size = kGameExe3dfx.size;
  // Each card version draws from its own fork, so the number of draws that one takes does not
  // shift the other's.
  Random r3 = r.fork(3);
  // Both card versions evolve from 2.0, not from the old version, because 2.0 is what the variant
  // updates start from.
  g.three_dfx = evolve(g.v20, r3, dfx);
  Evolution rendition = dfx;
  rendition.edit_functions = 0.4;
  rendition.edits_per_100_bytes = 1.8;
  rendition.move_modules = 0.05;
  // Must be reset, since the copy brings 0.03 along from the 3DFX settings. The drop share of 0.04
  // is kept.
  rendition.duplicate_modules = 0.0;
  rendition.new_modules = 80;
  rendition.image_size = kGameExeRendition.size;
  Random rr = r.fork(4);
  g.rendition = evolve(g.v20, rr, rendition);
  return g;
}

// ---- the diagnostics program, "diagnost.exe" -------------------------------

struct Diagnostics {
  Program old_version, v20, three_dfx, rendition;
};

// Follows the same pattern as game_executable(): old version, then 2.0 from it, then two forks
// that both evolve from 2.0.
Diagnostics diagnostics() {
  Random r(kDiagnostSeed);
  Diagnostics d;
  d.old_version = generate_program(r, {260, 0.18}, kDiagnostOld.size);
  // Version 2.0 carries its test modules twice, once for each card family.
  Evolution base;
  base.drop_functions = 0.01;
  base.edit_functions = 0.15;
  base.edits_per_100_bytes = 1.0;
  base.move_modules = 0.05;
  // Doubling 209,137 bytes gives about 418,000, which leaves room for the 30 new modules within
  // the 544,193 bytes of version 2.0.
  base.duplicate_modules = 0.95;
  base.new_modules = 30;
  base.shape = {260, 0.18};
  base.image_size = kDiagnost20.size;
  d.v20 = evolve(d.old_version, r, base);
  Evolution dfx = base;
  dfx.drop_functions = 0.03;
  dfx.edit_functions = 0.4;
  dfx.edits_per_100_bytes = 1.6;
  // Without this the copied 0.95 would double nearly all modules a second time.
  dfx.duplicate_modules = 0.05;
  dfx.new_modules = 60;
  dfx.image_size = kDiagnost3dfx.size;
  Random r3 = r.fork(3);
  d.three_dfx = evolve(d.v20, r3, dfx);
  Evolution rendition = dfx;
  rendition.edit_functions = 0.3;
  rendition.edits_per_100_bytes = 1.2;
  rendition.duplicate_modules = 0.02;
  rendition.new_modules = 30;
  rendition.image_size = kDiagnostRendition.size;
  Random rr = r.fork(4);
  d.rendition = evolve(d.v20, rr, rendition);
  return d;
}

// ---- the launcher "vx7700.exe" and the configuration program ---------------

struct Launcher {
  Program old_version, cards;
};

// Has no 2.0 member: the old launcher also serves as the 2.0 one, so the cards' version evolves
// straight from it.
Launcher launcher() {
  Random r(kLauncherSeed);
  Launcher l;
  l.old_version = generate_program(r, {180, 0.25}, kLauncherOld.size);
  Evolution cards;
  // The cards' launcher is smaller than the old one (16,144 against 17,898 bytes), so it drops
  // functions and adds only two modules.
  cards.drop_functions = 0.1;
  cards.edit_functions = 0.05;
  cards.edits_per_100_bytes = 0.5;
  cards.move_modules = 0.0;
  cards.drop_data = 0.02;
  cards.edit_data = 0.02;
  cards.new_modules = 2;
  cards.shape = {180, 0.25};
  cards.image_size = kLauncherCards.size;
  l.cards = evolve(l.old_version, r, cards);
  return l;
}

// The configuration program of version 2.0 is small; the cards' version is a
// new program that keeps little of it.
Program config_program(FileIdentity figure, std::uint64_t stream) {
  Random r = Random(kConfigSeed).fork(stream);
  return generate_program(r, {200, 0.3}, figure.size);
}

// ---- data files -----------------------------------------------------------

struct VokArchives {
  Archive old_version, v20;
};

// The 2.0 archive is about 24% smaller than the old one (40,484,862 against 53,124,034 bytes),
// which calls for a large drop share. It draws from the same Random after the old archive, so the
// old one must be generated first.
VokArchives vok_archives() {
  Random r(kVokSeed);
  VokArchives v;
  v.old_version = generate_archive(r, {'V', 'O', 'K', 'D'}, kVokOld.size, 2048, 65536);
  ArchiveEvolution e;
  e.drop = 0.28;
  e.rewrite = 0.15;
  e.retouch = 0.18;
  e.retouched_share = 0.3;
  e.size = kVok20.size;
  v.v20 = evolve_archive(v.old_version, r, e);
  return v;
}

std::vector<std::uint8_t> vok1st_file() {
  Random r(kVok1stSeed);
  // No checksum is recorded for this file, so null goes where "vok.dat" passes a pointer to its
  // figure; only the size is asked for.
  return write_archive(generate_archive(r, {'V', 'O', 'K', '1'}, kVok1stSize, 1024, 49152), nullptr);
}

// The options screen: version 2.0 redraws it with artwork in a retouched
// palette.
std::vector<std::uint8_t> gamopts_picture(bool v20) {
  Random r(kGamoptsSeed);
  // Drawn before the branch, so both versions start from the same palette.
  const Palette palette = game_palette(r);
  if (!v20) {
    Random pixels = r.fork(1);
    return menu_picture(pixels, palette, 640, 480, 0.25, kGamoptsOld.size, kGamoptsOld.checksum);
  }
  Random pixels = r.fork(2);
  // Uses the picture's own stream before any pixel is drawn, so a different number of changes also
  // alters the artwork. An entry can be picked twice, so at most 40 of the 256 colours differ.
  const Palette retouched = retouched_palette(palette, pixels, 40);
  // Detail 1.0 asks for artwork in the panels instead of flat colour, against 0.25 before;
  // menu_picture() lowers it if the result does not fit.
  return menu_picture(pixels, retouched, 640, 480, 1.0, kGamopts20.size, kGamopts20.checksum);
}

struct NavDatabases {
  NavDatabase old_version, v20;
};

// The 2.0 database continues with the same Random where the old one stopped, so both are made here
// even when a caller wants only one.
NavDatabases nav_databases() {
  Random r(kNavigSeed);
  NavDatabases n;
  n.old_version = generate_nav_database(r, kNavigOld.size);
  n.v20 = evolve_nav_database(n.old_version, r, 0.3, kNavig20.size);
  return n;
}

struct Readmes {
  ReadmeText old_version, v20;
};

// The sizes given here must match those passed to write_readme(), so both come from the same
// figures.
Readmes readmes() {
  Random r(kReadmeSeed);
  Readmes t;
  t.old_version = generate_readme(r, kReadmeOld.size);
  t.v20 = evolve_readme(t.old_version, r, kReadme20.size);
  return t;
}

// Only the game and diagnostics programs and their figures differ between the two calls; the other
// five files get the same inputs in both folders.
void emit_variant(const FileSink& sink, const std::string& folder, const Program& game, const Program& diagnost,
                  const Program& config, const Program& launcher_cards, FileIdentity game_figure, FileIdentity diagnost_figure) {
  sink(image_file(folder + "/_vx7700.exe", game, game_style(3), game_figure));
  sink({folder + "/cfg/vx7700.ico", icon_file(0, kEmblemIcon.checksum)});
  sink({folder + "/cfg/wrench.ico", icon_file(1, kWrenchIcon.checksum)});
  sink(image_file(folder + "/config.exe", config, game_style(3), kConfigExeCards));
  sink(image_file(folder + "/diagnost.exe", diagnost, game_style(3), diagnost_figure));
  sink(image_file(folder + "/vx7700.exe", launcher_cards, game_style(3), kLauncherCards));
  sink({folder + "/vx7700.pif", pif_file("VX7700", "VX7700.EXE", kPif.checksum)});
}

}  // namespace

// No installation file lies in "cfg", so no path given to the sink would bring it into being.
// "iff/256" needs no entry, as the options picture's path implies it.
std::vector<std::string> installation_directories() { return {"cfg"}; }

// The inner blocks free each large family before the next is built; the archives alone run to tens
// of megabytes.
void generate_installation(const FileSink& sink) {
  {
    const GameExecutable g = game_executable();
    sink(image_file("_vx7700.exe", g.old_version, game_style(1), kGameExeOld));
  }
  {
    const Diagnostics d = diagnostics();
    sink(image_file("diagnost.exe", d.old_version, game_style(1), kDiagnostOld));
  }
  // The temporary launcher lives until the end of the full expression, so the reference to its
  // member stays valid during the call.
  sink(image_file("vx7700.exe", launcher().old_version, game_style(1), kLauncherOld));
  {
    const VokArchives v = vok_archives();
    sink({"vok.dat", write_archive(v.old_version, &kVokOld.checksum)});
  }
  sink({"vok1st.dat", vok1st_file()});
  sink({"iff/256/gamopts.lbm", gamopts_picture(false)});
  sink({"navig.nav", write_nav_database(nav_databases().old_version, kNavigOld.checksum)});
  sink({"readme.txt", write_readme(readmes().old_version, kReadmeOld.size, kReadmeOld.checksum)});
  // Both drivers draw from this one Random, so "adlib.mdi" has to be generated before
  // "adlibg.mdi"; swapping them changes the content of both.
  Random drivers(kDriverSeed);
  const ImageStyle driver_style{"Audio driver for VX7700.", 0, 1};
  sink(image_file("adlib.mdi", generate_program(drivers, {160, 0.3}, kAdlibDriver.size), driver_style, kAdlibDriver));
  sink(image_file("adlibg.mdi", generate_program(drivers, {160, 0.3}, kAdlibGoldDriver.size), driver_style,
                  kAdlibGoldDriver));
  sink({"vx7700.bat", batch_file()});
}

// The programs stay alive for the whole function because the variant folders need them after the
// base files are written, while the archives are confined to a block.
void generate_new_versions(const FileSink& sink) {
  const GameExecutable g = game_executable();
  const Diagnostics d = diagnostics();
  const Launcher l = launcher();
  const Program config20 = config_program(kConfigExe20, 1);
  // Built once and passed to both variants, so their "config.exe" files have the same content.
  const Program config_cards = config_program(kConfigExeCards, 2);

  sink(image_file("base/_vx7700.exe", g.v20, game_style(2), kGameExe20));
  sink({"base/cfg/nolt", nolt_file()});
  {
    Random r = Random(kConfigSeed).fork(3);
    sink({"base/config.dat", config_data(r, kConfigDat.size, kConfigDat.checksum)});
  }
  sink(image_file("base/config.exe", config20, game_style(2), kConfigExe20));
  sink(image_file("base/diagnost.exe", d.v20, game_style(2), kDiagnost20));
  {
    const VokArchives v = vok_archives();
    sink({"base/vok.dat", write_archive(v.v20, &kVok20.checksum)});
  }
  sink({"base/iff/256/gamopts.lbm", gamopts_picture(true)});
  sink({"base/navig.nav", write_nav_database(nav_databases().v20, kNavig20.checksum)});
  sink({"base/readme.txt", write_readme(readmes().v20, kReadme20.size, kReadme20.checksum)});
  // Same program, style number 1 and figure as in generate_installation(), so this is the
  // installed launcher unchanged.
  sink(image_file("base/vx7700.exe", l.old_version, game_style(1), kLauncherOld));

  emit_variant(sink, "3dfx", g.three_dfx, d.three_dfx, config_cards, l.cards, kGameExe3dfx, kDiagnost3dfx);
  emit_variant(sink, "rendition", g.rendition, d.rendition, config_cards, l.cards, kGameExeRendition,
               kDiagnostRendition);
  // The microcode belongs to the Rendition folder alone, so it is written here and not in
  // emit_variant().
  Random r(kMicrocodeSeed);
  sink({"rendition/spd3d.uc", microcode(r, kMicrocode.size, kMicrocode.checksum)});
}

}  // namespace velmora::gamedata
