// The few file services of the front end that differ between platforms.
#pragma once

#include <cstdio>

namespace velmora {

// Opens `name` for writing in untranslated mode, creating it or cutting it
// to zero length, so that it can be started as a program once written (on
// POSIX: with execute permission wherever it may be read). Returns nullptr
// when the file cannot be opened.
std::FILE* CreateProgramFile(const char* name);

// Deletes the file `name`. Directories are left alone, as by the DOS and
// Windows runtimes. The result is not reported: callers go on either way.
void RemoveFile(const char* name);

}  // namespace velmora
