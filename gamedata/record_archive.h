// The game's record archives ("vok.dat", "vok1st.dat"): a header, an index
// of every record, then the records themselves (terrain tiles, textures,
// sounds, object tables and mission texts), each behind a small record
// header. A new version drops records, reorders the rest by type, rewrites
// some wholly and retouches others, and adds new ones.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "gamedata/random.h"

namespace velmora::gamedata {

struct ArchiveRecord {
  std::uint32_t id = 0;
  std::uint16_t type = 0;
  std::uint16_t revision = 1;
  std::vector<std::uint8_t> payload;
};

struct Archive {
  std::array<char, 4> magic{};
  std::uint16_t version = 1;
  std::vector<ArchiveRecord> records;  // in file order
  std::uint32_t next_id = 0;
};

// An archive whose file comes to exactly `size` bytes; record sizes between
// `min_record` and `max_record` bytes, each octave as likely as another.
Archive generate_archive(Random& random, std::array<char, 4> magic, std::uint32_t size, std::uint32_t min_record,
                         std::uint32_t max_record);

struct ArchiveEvolution {
  double drop = 0.28;     // share of records left out
  double rewrite = 0.12;  // share of kept records with wholly new content
  double retouch = 0.18;  // share of kept records partly redrawn
  double retouched_share = 0.25;  // of a retouched record's bytes
  std::uint32_t size = 0;          // the new file's exact size
};

// The new version: kept records grouped by type (ids ascending within a
// type), new records added, the last record sized to meet evolution.size.
Archive evolve_archive(const Archive& old, Random& random, const ArchiveEvolution& evolution);

// The archive file; when `checksum` is given, its header stamp is chosen so
// that the file has that checksum.
std::vector<std::uint8_t> write_archive(const Archive& archive, const std::uint32_t* checksum);

// Size of the archive's file.
std::uint64_t archive_size(const Archive& archive);

}  // namespace velmora::gamedata
