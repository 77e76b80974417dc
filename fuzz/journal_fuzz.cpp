// Feeds arbitrary text to the commit journal's decoder. A journal left by a
// killed run is read back by the next one, so any text in its place must
// decode to a journal or to nothing: no crash, no hang, no leak. Whatever
// decodes must encode to a text that decodes to the same journal.
//
// Most mutations break the checksum line, which hides the lines above it
// from the parser; so each input is also decoded sealed: its text up to its
// last "end " with a checksum line that fits.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "applier/journal.h"
#include "common/crc32.h"
#include "common/text_format.h"

namespace {

using velmora::applier::decode_journal;
using velmora::applier::encode_journal;

// `text` up to its last "end " (all of it when it has none), followed by the
// checksum line of that body.
std::string sealed(std::string_view text) {
  const std::string_view body = text.substr(0, text.rfind("end "));
  const auto checksum = velmora::crc32(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return std::string(body) + "end " + velmora::hex_digits(checksum, 8) + "\n";
}

// Decodes `text`; a journal it holds must survive encoding and decoding.
void check_round_trip(std::string_view text) {
  const auto journal = decode_journal(text);
  if (!journal) return;
  const std::string encoded = encode_journal(*journal);
  const auto again = decode_journal(encoded);
  if (!again || *again != *journal) std::abort();
  if (encode_journal(*again) != encoded) std::abort();  // the encoding is canonical
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(text);
  check_round_trip(sealed(text));
  return 0;
}
