// What the front end's disk files (disk_file_services.cpp) need that differs
// between platforms: one implementation each in program_files_posix.cpp and
// program_files_win32.cpp.
#pragma once

#include <cstdio>

namespace velmora {

// Creates `name` as a new file for writing in untranslated mode: whatever
// stood at the name (a file or a link, never a directory) is removed first,
// and a link there is never followed. An `executable` file can be started as
// a program once written (on POSIX: execute permission wherever the umask
// lets it be read). Returns nullptr when the file cannot be created.
std::FILE* CreateNewFile(const char* name, bool executable);

// Deletes the file `name`. Directories are left alone, as by the DOS and
// Windows runtimes. The result is not reported: callers go on either way.
void RemoveFile(const char* name);

}  // namespace velmora
