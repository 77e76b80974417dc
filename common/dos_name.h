// Names of the installation are DOS names: "\" separates directories, and an
// installation copied from DOS media often has its names in upper case. On a
// case-sensitive file system such a name is resolved component by component.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The name with every "\" turned into "/", nothing else changed.
std::string dos_to_host_separators(std::string_view dos_name);

// A key under which DOS names that mean the same file compare equal: both
// separators as "/", ASCII letters in lower case.
inline std::string dos_name_key(std::string_view dos_name) {
  std::string key(dos_name);
  for (char& c : key) c = c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

// The host path for a DOS name: separators mapped, then each component that
// does not exist exactly is replaced by an existing entry of its directory
// that differs from it only in ASCII letter case (the smallest such entry
// by byte order when several do). A component with no such entry keeps the
// name's own spelling, and so does every component after it: files that do
// not exist yet are created under the spelling they were given.
std::string resolve_dos_name(std::string_view dos_name);

}  // namespace velmora
