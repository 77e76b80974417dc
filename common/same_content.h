// Whether two files hold the same bytes, compared a piece at a time so that
// files of any size are never held whole.
#pragma once

#include <filesystem>

namespace velmora {

// Whether the files `a` and `b` have the same size and bytes. A file that
// can't be read compares unequal.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velmora
