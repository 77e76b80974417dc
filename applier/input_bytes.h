// An input file read by position, as the program layout reads the patch
// file and the program view reads an old program.
#pragma once

#include <cstdint>
#include <span>

#include "applier/platform/platform.h"
#include "stream/format/program_layout.h"

namespace velmora::applier {

class InputBytes final : public stream::ProgramBytes {
 public:
  // `file` must outlive this.
  explicit InputBytes(InputFile& file) : file_(file) {}
  std::uint64_t size() const override { return file_.size(); }
  // Fills all of `out` from `offset`, in as many reads as it takes; false
  // when one fails or the file ends first.
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  InputFile& file_;
};

}  // namespace velmora::applier
