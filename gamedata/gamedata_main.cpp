// gamedata: writes the generated Velmora installation ("install") or the new
// versions that the three updates produce ("new") into a directory.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "common/atomic_file.h"
#include "common/crc32.h"
#include "gamedata/game_files.h"

namespace {

using velmora::gamedata::GameFile;

// The root is captured by value: for "new" the caller passes a temporary path, which a captured
// reference could outlive.
velmora::gamedata::FileSink writer(const std::filesystem::path& root, bool verbose) {
  return [root, verbose](GameFile&& file) {
    const std::filesystem::path path = root / std::filesystem::path(file.path);
    // The file's folder has to exist before the write; folders that are already there are not an
    // error.
    std::filesystem::create_directories(path.parent_path());
    velmora::write_file_atomically(path, {file.bytes});
    if (verbose)
      std::printf("%10zu  %08X  %s\n", file.bytes.size(), velmora::crc32(file.bytes), file.path.c_str());
  };
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes generated Velmora game data: the installation before any update, or the new versions "
               "that the base, 3DFX and Rendition updates write."};
  app.set_version_flag("--version", std::string("gamedata ") + VELMORA_VERSION);
  // Exactly one subcommand is demanded, so the code below can treat "not install" as "new".
  app.require_subcommand(1);
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "list each file with its size and checksum");

  std::string install_dir;
  auto* install = app.add_subcommand("install", "write the installation that the front end accepts");
  install->add_option("DIR", install_dir, "directory to write into (made if missing)")->required();

  std::string new_dir;
  auto* fresh = app.add_subcommand(
      "new", "write the new versions: DIR/base (version 2.0), DIR/3dfx and DIR/rendition");
  fresh->add_option("DIR", new_dir, "directory to write into (made if missing)")->required();

  // On a parse error, and also for help or version output, this macro prints the message and
  // returns from main.
  CLI11_PARSE(app, argc, argv);
  try {
    if (*install) {
      const std::filesystem::path root(install_dir);
      velmora::gamedata::generate_installation(writer(root, verbose));
      // Adds the directories that no file brought with it.
      for (const auto& dir : velmora::gamedata::installation_directories())
        std::filesystem::create_directories(root / dir);
    } else {
      velmora::gamedata::generate_new_versions(writer(std::filesystem::path(new_dir), verbose));
    }
  } catch (const std::exception& e) {
    // Files are written one at a time, so those finished before the failure stay in the directory.
    std::fprintf(stderr, "gamedata: %s\n", e.what());
    return 1;
  }
  return 0;
}
