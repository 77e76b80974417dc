// DOS names on Windows are native: both separators work and the file system
// ignores letter case, so a name is used as it stands.
#include "common/dos_name.h"

namespace velmora {

std::string dos_to_host_separators(std::string_view dos_name) {
  std::string out(dos_name);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string resolve_dos_name(std::string_view dos_name) { return std::string(dos_name); }

}  // namespace velmora
