/*
 * Resolves a target name to an applier image on disk, starting from nothing but the program's own
 * path. Candidate places are worked out by path arithmetic alone, then probed in order until one
 * holds a file.
 */
#include "composer/output/applier_image.h"

#include <string>

#include "composer/inputs/script.h"

namespace velmora::composer {

namespace fs = std::filesystem;

TargetSystem parse_target(std::string_view name) {
  if (name == "linux") return TargetSystem::gnu_linux;
  if (name == "windows") return TargetSystem::windows;
  throw ComposeError("unknown target \"" + std::string(name) + "\": linux or windows");
}

std::string_view applier_file_name(TargetSystem target) {
  return target == TargetSystem::windows ? "applier.exe" : "applier";
}

std::vector<fs::path> applier_places(const fs::path& self, TargetSystem target) {
  const fs::path dir = self.parent_path();
  const fs::path name{std::string(applier_file_name(target))};
  // For "/usr/bin/mkpatch" and Linux this is "/usr/lib/velmora/applier". It comes first, so it
  // wins over an image in a build tree.
  std::vector<fs::path> places{(dir.parent_path() / "lib" / "velmora" / name).lexically_normal()};
  if (target == TargetSystem::gnu_linux) {
    places.push_back(dir / name);
  } else {
    // From "/src/build/bin/mkpatch" this gives "/src/build-windows/bin/applier.exe".
    places.push_back((dir.parent_path().parent_path() / "build-windows" / "bin" / name).lexically_normal());
  }
  return places;
}

fs::path find_applier_image(const fs::path& self, TargetSystem target) {
  const std::vector<fs::path> places = applier_places(self, target);
  std::string looked;
  for (const fs::path& place : places) {
    std::error_code ec;
    // With an error_code a missing place yields false instead of throwing, so the search goes on.
    if (fs::is_regular_file(place, ec)) return place;
    looked += (looked.empty() ? "" : ", ") + place.string();
  }
  throw ComposeError("no " + std::string(applier_file_name(target)) + " image found (looked at " + looked +
                     "); give --applier");
}

}  // namespace velmora::composer
