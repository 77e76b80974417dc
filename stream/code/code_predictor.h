// The old program's bytes as the new program is expected to hold them: each
// reference found in a stretch of the old file is re-aimed through the
// address map, so that where code and data only moved, the `addcode`
// command's differences are zero.
//
// References found:
// - the address fields of the view's tables, and the absolute addresses at
//   its locations that overlap neither a table nor the location before
//   them, each when the address lies in the image;
// - in executable segments, read left to right and taken greedily: the rel32
//   of a call (E8), jump (E9) or conditional jump (0F 80..8F), and on x86-64
//   the disp32 of a RIP-relative operand (an optional REX prefix, an opcode
//   of the common memory forms, ModRM mod 00 r/m 101); a candidate counts
//   when the address it reaches lies in the image and its field overlaps no
//   location, and reading resumes after its field;
// - in a program without relocations, every aligned word of a data segment,
//   outside the tables, that holds an address in the image.
// Only references whose bytes all lie in the stretch count. Each is decided
// by the bytes at and after its start, so that a stretch is predicted alike
// wherever it is cut into pieces; a field that runs past a piece's end is
// carried into the next.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "stream/code/address_map.h"
#include "stream/code/program_view.h"

namespace velmora::stream::code {

// What the predictor found, for the composer's report.
struct PredictionCount {
  std::uint64_t references = 0;  // references found
  std::uint64_t moved = 0;       // of them, re-aimed to another value
};

class CodePredictor {
 public:
  // The bytes an old file piece may need past those it predicts.
  static constexpr std::size_t kLookahead = 16;

  // Predicts the old file's stretch from `begin` to `end` (exclusive).
  // `view` and `map` must outlive the predictor.
  CodePredictor(const ProgramView& view, const AddressMap& map, std::uint64_t begin, std::uint64_t end);

  // Predicts the next bytes. `old` holds the old file's bytes from next() on:
  // all the rest of the stretch, or at least kLookahead more than that
  // without passing the stretch's end. Writes the prediction of the first
  // of them to `out` (room for old.size() bytes) and returns how many: all
  // of them when `old` reaches the stretch's end, otherwise at least
  // old.size() - kLookahead.
  std::size_t predict(std::span<const std::uint8_t> old, std::uint8_t* out);

  // A reference field found: `width` bytes at file offset `at`, reaching
  // the old program's address `target`; a rel32 counts from the field's
  // end (pc_relative), any other field's value from `base`.
  struct Field {
    std::uint64_t at = 0;
    unsigned width = 0;
    bool pc_relative = false;
    std::uint64_t base = 0;
    std::uint64_t target = 0;
  };
  // Calls `note(context, field)` for each reference field found, for the
  // composer's plan and report; none by default.
  using FieldNote = void (*)(void* context, const Field& field);
  void note_fields(FieldNote note, void* context) {
    note_ = note;
    note_context_ = context;
  }

  // The file offset of the next byte to predict.
  std::uint64_t next() const { return next_; }
  const PredictionCount& count() const { return count_; }

 private:
  // rel32 and RIP-relative references starting below `limit`, in `old`
  // (at next_), written to `out`.
  void scan_code(std::span<const std::uint8_t> old, std::uint8_t* out, std::uint64_t limit);
  // Whether a location's or a table's field overlaps [at, at + 4).
  bool overlaps_location(std::uint64_t at) const;
  // The field of `width` bytes at `at`, an address counted from `base`,
  // when the stretch holds it and the address lies in the image.
  void aim_field(std::span<const std::uint8_t> old, std::uint8_t* out, std::uint64_t at, unsigned width,
                 std::uint64_t base);
  // Table fields and location fields starting from next_ and below `until`.
  void aim_tables(std::span<const std::uint8_t> old, std::uint8_t* out, std::uint64_t until);
  void aim_locations(std::span<const std::uint8_t> old, std::uint8_t* out, std::uint64_t until);
  // Aligned words of data segments starting below `until`.
  void aim_words(std::span<const std::uint8_t> old, std::uint8_t* out, std::uint64_t until);
  // Writes `field`, whose value is `value`, re-aimed to `aimed`.
  void write_field(std::uint8_t* out, const Field& field, std::uint64_t value, std::uint64_t aimed);

  const ProgramView& view_;
  const AddressMap& map_;
  std::uint64_t begin_, end_;
  std::uint64_t next_;
  std::uint64_t scan_;  // where reading for code references resumes
  std::size_t absolute_ = 0;  // the next of the view's locations
  std::uint64_t words_ = 0;                  // where the next aligned word may start
  // Predicted bytes of fields that ran past the last piece: carry_[k] for
  // the byte at next_ + k, where carried_ has bit k.
  std::array<std::uint8_t, 8> carry_{};
  unsigned carried_ = 0;
  PredictionCount count_;
  FieldNote note_ = nullptr;
  void* note_context_ = nullptr;
};

// Predicts the whole stretch of `old` (the old file's bytes in full) from
// `begin` to `end` into `out` (end - begin bytes), adding to `count`, and
// noting each field found through `note` (CodePredictor::note_fields).
void predict_stretch(const ProgramView& view, const AddressMap& map, std::span<const std::uint8_t> old,
                     std::uint64_t begin, std::uint64_t end, std::uint8_t* out, PredictionCount* count = nullptr,
                     CodePredictor::FieldNote note = nullptr, void* note_context = nullptr);

}  // namespace velmora::stream::code
