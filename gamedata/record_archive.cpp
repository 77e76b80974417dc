/*
 * Makes archives of typed records, derives a later version from an earlier one, and writes either
 * as a header, an index and the records. Both makers add whole records until hardly any room is
 * left or the target is passed, then settle_last_record resizes the end to hit the size exactly.
 * That works because archive_size counts the same bytes that write_archive lays out. One filler
 * per type serves new records, rewrites, partial redraws and growth alike. The draws share one
 * generator, so reordering them changes what follows.
 */
#include "gamedata/record_archive.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "gamedata/crc_steer.h"
#include "gamedata/waveform.h"
#include "gamedata/wording.h"

namespace velmora::gamedata {
namespace {

constexpr std::uint32_t kHeaderSize = 32;
constexpr std::uint32_t kIndexEntry = 16;
constexpr std::uint32_t kRecordHeader = 8;
constexpr std::uint32_t kStampOffset = 20;
constexpr std::uint32_t kSmallestPayload = 64;

enum RecordType : std::uint16_t { terrain = 1, texture = 2, sound = 3, objects = 4, mission = 5 };

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Height samples: a random walk with a little noise, 16-bit.
void fill_terrain(Random& r, std::uint8_t* out, std::size_t n) {
  std::int32_t h = static_cast<std::int32_t>(r.below(4000));
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    // One draw gives both the step, -32 to 31 from the low six bits, and the noise from bits 8 to
    // 14. The noise goes into the sample but not into h, so it does not build up along the walk.
    const std::uint64_t v = r.next();
    h += static_cast<std::int32_t>(v & 0x3F) - 32;
    h = std::clamp(h, 0, 12000);
    // Surveyed heights are noisy in their low bits.
    const std::uint32_t sample = static_cast<std::uint32_t>(h) ^ ((v >> 8) & 0x7F);
    out[i] = static_cast<std::uint8_t>(sample);
    out[i + 1] = static_cast<std::uint8_t>(sample >> 8);
  }
  if (n % 2) out[n - 1] = r.byte();
}

// Palette indices: short runs of one colour in a band of shades.
void fill_texture(Random& r, std::uint8_t* out, std::size_t n) {
  // The band starts at 0, 64, 128 or 192, so adding a shade of up to 63 still fits a byte.
  const std::uint8_t base = static_cast<std::uint8_t>(r.below(4) * 64);
  std::size_t i = 0;
  while (i < n) {
    const std::uint64_t v = r.next();
    const std::size_t run = 1 + ((v >> 8) % 3);
    const std::uint8_t c = static_cast<std::uint8_t>(base + (v & 0x3F));
    for (std::size_t k = 0; k < run && i < n; ++k) out[i++] = c;
  }
}

// Unsigned 8-bit samples: a few tones with noise.
void fill_sound(Random& r, std::uint8_t* out, std::size_t n) {
  const double f1 = 0.002 + r.unit() * 0.03;  // turns per sample
  const double f2 = 0.0002 + r.unit() * 0.008;
  double phase1 = 0;
  double phase2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    phase1 += f1;
    phase2 += f2;
    // The noise runs from -24 to 24 around a centre of 128; with sines between -1 and 1 the sum
    // stays within 24 to 232.
    const double s = 128 + 50 * sine(phase1) + 30 * sine(phase2) + static_cast<double>(r.below(49)) - 24;
    out[i] = static_cast<std::uint8_t>(std::clamp(s, 0.0, 255.0));
  }
}

// Object placements: 24-byte records of positions, kinds and flags.
void fill_objects(Random& r, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t rec[24];
    put32(rec, r.below(1 << 20));       // x
    put32(rec + 4, r.below(1 << 20));   // z
    put16(rec + 8, r.below(3000));      // altitude
    put16(rec + 10, r.below(64));       // kind
    put16(rec + 12, r.below(360));      // heading
    put16(rec + 14, r.below(4) << 8);   // side
    put32(rec + 16, r.below(16));       // flags
    put32(rec + 20, r.below(1000));     // strength
    // The last placement is cut off where the payload ends, so the length need not be a multiple
    // of 24.
    const std::size_t k = std::min<std::size_t>(24, n - i);
    std::memcpy(out + i, rec, k);
    i += k;
  }
}

// Mission briefing text.
void fill_mission(Random& r, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::string s = paragraph(r, 3) + "\r\n";
    const std::size_t k = std::min(s.size(), n - i);
    std::memcpy(out + i, s.data(), k);
    i += k;
  }
}

void fill_payload(Random& r, std::uint16_t type, std::uint8_t* out, std::size_t n) {
  switch (type) {
    case terrain: fill_terrain(r, out, n); break;
    case texture: fill_texture(r, out, n); break;
    case sound: fill_sound(r, out, n); break;
    case objects: fill_objects(r, out, n); break;
    default: fill_mission(r, out, n); break;
  }
}

std::uint16_t random_type(Random& r) {
  static constexpr std::array<std::uint32_t, 5> weights{30, 30, 25, 10, 5};
  // The weights add up to 100 and follow the enum's order, which starts at 1. A pick of 65 passes
  // 30 and 30, leaves 5 and so gives index 2, which is type 3, sound.
  return static_cast<std::uint16_t>(1 + r.weighted(weights));
}

ArchiveRecord new_record(Random& r, std::uint32_t id, std::uint32_t size) {
  ArchiveRecord rec;
  rec.id = id;
  rec.type = random_type(r);
  rec.payload.resize(size);
  fill_payload(r, rec.type, rec.payload.data(), size);
  return rec;
}

std::uint64_t record_bytes(const ArchiveRecord& rec) { return kIndexEntry + kRecordHeader + rec.payload.size(); }

// Makes the last record's payload take up exactly what is left of `size`.
void settle_last_record(Archive& a, Random& r, std::uint32_t size) {
  for (;;) {
    if (a.records.empty()) throw std::runtime_error("archive: too small for one record");
    const std::uint64_t now = archive_size(a);
    ArchiveRecord& last = a.records.back();
    // Signed, because the overshoot can exceed the last payload. At 10500 bytes for a target of
    // 10000, a last payload of 300 gives -200 and is dropped with its 24 bytes of overhead; a
    // 900-byte one before it then becomes 724.
    const std::int64_t want = static_cast<std::int64_t>(last.payload.size()) + size - static_cast<std::int64_t>(now);
    if (want >= kSmallestPayload) {
      const std::size_t had = last.payload.size();
      last.payload.resize(static_cast<std::size_t>(want));
      if (last.payload.size() > had) fill_payload(r, last.type, last.payload.data() + had, last.payload.size() - had);
      return;
    }
    a.records.pop_back();
  }
}

// Fills the archive with new records up to about `size` bytes.
void add_records(Archive& a, Random& r, std::uint32_t size, std::uint32_t lo, std::uint32_t hi) {
  std::uint64_t now = archive_size(a);
  // Stops once 88 bytes or fewer are left. The last record may overshoot the size, which
  // settle_last_record corrects afterwards.
  while (now + kIndexEntry + kRecordHeader + kSmallestPayload < size) {
    a.records.push_back(new_record(r, a.next_id++, octave_size(r, lo, hi)));
    now += record_bytes(a.records.back());
  }
}

}  // namespace

std::uint64_t archive_size(const Archive& a) {
  std::uint64_t n = kHeaderSize;
  for (const auto& rec : a.records) n += record_bytes(rec);
  return n;
}

// The size must exceed 120 bytes, the header plus one smallest record; otherwise no record is
// added and settling throws.
Archive generate_archive(Random& r, std::array<char, 4> magic, std::uint32_t size, std::uint32_t lo,
                         std::uint32_t hi) {
  Archive a;
  a.magic = magic;
  add_records(a, r, size, lo, hi);
  settle_last_record(a, r, size);
  return a;
}

Archive evolve_archive(const Archive& old, Random& r, const ArchiveEvolution& e) {
  Archive a;
  a.magic = old.magic;
  a.version = static_cast<std::uint16_t>(old.version + 1);
  // Carrying the counter on keeps new ids apart from the old ones, including those of dropped
  // records.
  a.next_id = old.next_id;
  std::uint32_t lo = 0xFFFFFFFF;
  std::uint32_t hi = 0;
  for (const auto& rec : old.records) {
    // Measured before the drop test, so the size range for new records reflects the whole old
    // archive.
    lo = std::min<std::uint32_t>(lo, static_cast<std::uint32_t>(rec.payload.size()));
    hi = std::max<std::uint32_t>(hi, static_cast<std::uint32_t>(rec.payload.size()));
    if (r.chance(e.drop)) continue;
    ArchiveRecord kept = rec;
    if (r.chance(e.rewrite)) {
      kept.revision++;
      fill_payload(r, kept.type, kept.payload.data(), kept.payload.size());
    } else if (r.chance(e.retouch)) {
      // Redraw a few stretches of the record.
      kept.revision++;
      const std::size_t n = kept.payload.size();
      auto left = static_cast<std::size_t>(n * e.retouched_share);
      while (left > 0) {
        // A stretch takes at most what is left, so the count cannot wrap below zero. With 1000
        // bytes and a share of 0.1, a first stretch of 80 leaves 20 for the second. Stretches may
        // overlap, so fewer than 100 distinct bytes may be redrawn.
        const std::size_t len = std::min<std::size_t>(left, 64 + r.below(static_cast<std::uint32_t>(n / 4 + 1)));
        const std::size_t at = r.below(static_cast<std::uint32_t>(n - std::min(len, n) + 1));
        fill_payload(r, kept.type, kept.payload.data() + at, std::min(len, n - at));
        left -= len;
      }
    }
    a.records.push_back(std::move(kept));
  }
  // Kept records are grouped by type and hold their old order within it. New ones are added
  // afterwards and follow in the order drawn, with types mixed.
  std::stable_sort(a.records.begin(), a.records.end(),
                   [](const ArchiveRecord& x, const ArchiveRecord& y) { return x.type < y.type; });
  // Raising the upper bound keeps the range from collapsing when the old records share one size:
  // 500 gives 500 to 501.
  add_records(a, r, e.size, std::max<std::uint32_t>(lo, kSmallestPayload), std::max(hi, lo + 1));
  settle_last_record(a, r, e.size);
  return a;
}

std::vector<std::uint8_t> write_archive(const Archive& a, const std::uint32_t* checksum) {
  const std::uint64_t size = archive_size(a);
  // Offsets in the index are 32 bits wide, so a larger archive could not be addressed.
  if (size > 0xFFFFFFFFu) throw std::runtime_error("archive: larger than 4 GB");
  std::vector<std::uint8_t> b(static_cast<std::size_t>(size), 0);
  std::memcpy(b.data(), a.magic.data(), 4);
  put16(&b[4], a.version);
  put16(&b[6], 0);
  put32(&b[8], static_cast<std::uint32_t>(a.records.size()));
  put32(&b[12], kHeaderSize);
  const auto data_start = static_cast<std::uint32_t>(kHeaderSize + kIndexEntry * a.records.size());
  put32(&b[16], data_start);
  std::uint32_t index = kHeaderSize;
  std::uint32_t at = data_start;
  for (const auto& rec : a.records) {
    const auto length = static_cast<std::uint32_t>(rec.payload.size());
    put32(&b[index], rec.id);
    put16(&b[index + 4], rec.type);
    put16(&b[index + 6], rec.revision);
    // Points at the record's own header, so the payload starts 8 bytes further on, while the
    // length counts the payload alone. With three records the data starts at 80; a first payload
    // of 100 lies at 88 and the next record at 188.
    put32(&b[index + 8], at);
    put32(&b[index + 12], length);
    index += kIndexEntry;
    put32(&b[at], rec.id);
    put16(&b[at + 4], rec.type);
    put16(&b[at + 6], rec.revision);
    // An empty payload may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (length != 0) std::memcpy(&b[at + kRecordHeader], rec.payload.data(), length);
    at += kRecordHeader + length;
  }
  // Done last, since the checksum depends on the bytes written above. Without one, the stamp stays
  // zero.
  if (checksum != nullptr) steer_crc_at(b, kStampOffset, *checksum);
  return b;
}

}  // namespace velmora::gamedata
