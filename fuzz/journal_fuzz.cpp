// Feeds arbitrary text to the commit journal's decoder. A journal left by a
// killed run is read back by the next one, so any text in its place must
// decode to a journal or to nothing: no crash, no hang, no leak. Whatever
// decodes must encode to a text that decodes to the same journal.
//
// Most mutations break the checksum line, which hides the lines above it
// from the parser; so each input is also decoded sealed: its text up to its
// last "end " with a checksum line that fits. The staged names a torn
// journal yields for removal are checked too.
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

// The staged names read from a torn or damaged journal, which the next run
// removes: only names of the form the applier stages under, and of a whole
// journal exactly its moves' staged names of that form.
void check_staged_names(std::string_view text) {
  const auto names = velmora::applier::staged_names_in(text);
  for (const std::string& name : names) {
    const std::string_view base = std::string_view(name).substr(name.find_last_of("\\/") + 1);
    if (!base.starts_with("_new") || !base.ends_with(".$$$") || base.size() < 9) std::abort();
    if (base.substr(4, base.size() - 8).find_first_not_of("0123456789") != std::string_view::npos) std::abort();
  }
  if (const auto journal = decode_journal(text)) {
    std::size_t staged = 0;
    for (const auto& move : journal->moves)
      if (staged < names.size() && move.staged == names[staged]) ++staged;
    if (staged != names.size()) std::abort();
  }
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
  check_staged_names(text);
  return 0;
}
