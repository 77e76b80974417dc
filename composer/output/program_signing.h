// Signing a Windows patch program with Authenticode through osslsigncode
// (Debian's package of that name), which must be on the PATH.
#pragma once

#include <filesystem>

namespace velmora::composer {

// A code-signing certificate and its private key, both PEM files.
struct SigningKey {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// Signs the program at `unsigned_program` with `key` and puts the signed
// program in place under `program`: osslsigncode writes a temporary file
// beside `program`, which is synced and renamed to `program` only after
// signing succeeded. `unsigned_program` is removed in every case. On failure
// `program` keeps what it held, no temporary file is left, and ComposeError
// says why (osslsigncode's own explanation goes to stderr).
void sign_program(const std::filesystem::path& unsigned_program, const std::filesystem::path& program,
                  const SigningKey& key);

}  // namespace velmora::composer
