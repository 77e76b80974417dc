// Where mkpatch finds the applier image it appends streams to, when not
// told: installed, the images stand in ../lib/velmora/ beside the program's
// directory; in the build tree, the Linux image beside mkpatch in build/bin/
// and the Windows one in build-windows/bin/.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace velmora::composer {

// The system a patch program runs on, which picks the applier image.
enum class TargetSystem { gnu_linux, windows };

// The target named `name` ("linux" or "windows"); throws ComposeError for
// any other name.
TargetSystem parse_target(std::string_view name);

// The image's file name for `target`: "applier" or "applier.exe".
std::string_view applier_file_name(TargetSystem target);

// The places looked at for `target`'s image, in order, for a mkpatch program
// at `self` (its own path).
std::vector<std::filesystem::path> applier_places(const std::filesystem::path& self, TargetSystem target);

// The first of applier_places that holds a regular file. Throws
// ComposeError naming every place looked at when none does.
std::filesystem::path find_applier_image(const std::filesystem::path& self, TargetSystem target);

}  // namespace velmora::composer
