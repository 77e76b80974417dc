// Feeds arbitrary bytes as a patch program to the listing of `mkpatch list`:
// the stream behind the image found through its trailer, every command, the
// summary and the rules check. `mkpatch list` reads programs from anywhere,
// so every input must give a listing or a StreamError that wrote nothing: no
// crash, no hang, no leak, no other exception. The listing with --summary
// must be the full listing's end.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>

#include "composer/listing/patch_listing.h"

namespace {

// The listing of `program`; false (with nothing written) when it holds no
// readable stream.
bool listed(std::span<const std::uint8_t> program, bool summary, std::string& text) {
  std::ostringstream out;
  try {
    velmora::composer::list_program(out, program, summary);
  } catch (const velmora::stream::StreamError& e) {
    if (!out.str().empty() || std::string(e.what()).empty()) std::abort();
    return false;
  }
  text = out.str();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> program(data, size);
  std::string full, summary;
  const bool has_stream = listed(program, false, full);
  if (listed(program, true, summary) != has_stream) std::abort();
  if (has_stream && (summary.empty() || !full.ends_with(summary) || !full.ends_with('\n'))) std::abort();
  return 0;
}
