// The front end's files kept in an in-memory installation: the applier's
// in-memory platform with the tests' faults (FaultyPlatform), so that a
// test's launcher can run the real applier on the very files the front end
// wrote, and stop it anywhere. A new file holds its data until it is
// closed and only then puts it on the platform, as the data of a network
// share or a quota-limited disk only reaches the disk at the close.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "applier/tests/faulty_platform.h"
#include "frontend/file_services.h"

namespace velmora {

class MemoryFileServices final : public FileServices {
 public:
  // Keeps its files in `platform`, which must outlive it. Names resolve as
  // the platform resolves them (letter case ignored where no exact entry
  // exists).
  explicit MemoryFileServices(applier::FaultyPlatform& platform) : platform_(platform) {}

  // Makes the Close of every file created under `name` from now on fail
  // with nothing stored, as a share or quota that refuses the data at the
  // close would.
  void RefuseDataAtClose(const std::string& name) { refused_at_close_.insert(name); }

  std::string InstallationName(std::string_view dos_name) override { return std::string(dos_name); }
  std::optional<std::int64_t> FileLength(const char* name) override;
  std::optional<std::string> ReadFile(const char* name, std::size_t most) override;
  // Whatever stood at the name is removed at once; the file appears with
  // its data at the close (the platform's capacity can cut it short there).
  std::unique_ptr<NewFile> CreateNewFile(const char* name, bool executable) override;
  void RemoveFile(const char* name) override;

 private:
  applier::FaultyPlatform& platform_;
  std::set<std::string> refused_at_close_;
};

}  // namespace velmora
