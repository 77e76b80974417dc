/*
 * Builds a table of waypoints and airspace outlines, derives a changed edition from it and
 * serialises either to a file of a fixed size. Generating and evolving work alike: waypoints come
 * first, add_airspaces fills most of the room left, and settle_size accepts the result only if a
 * short trailer can close the gap. file_size is the common measure for these steps and for
 * write_nav_database, so it must follow the record layout written there. The checksum is steered
 * last, once the other bytes are final.
 */
#include "gamedata/nav_database.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "gamedata/crc_steer.h"
#include "gamedata/waveform.h"

namespace velmora::gamedata {
namespace {

constexpr std::uint32_t kHeaderSize = 16;
// The sum of the fields in write_nav_database: 4 id, 12 name, 8 position, 2 elevation, 2 kind and
// flags, 4 frequency and range, 4 region, 8 links, 4 variation.
constexpr std::uint32_t kRecordSize = 48;
constexpr std::uint32_t kStampOffset = 12;
constexpr std::uint32_t kAirspaceHeader = 8;  // id, point count
constexpr std::uint32_t kPointSize = 8;

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// 35.5 degrees becomes 127800 in format 1 and 35500000 in format 2. Even 180 degrees in
// micro-degrees fits 32 signed bits.
std::int32_t encode_angle(int format, double degrees) {
  return static_cast<std::int32_t>(std::lround(format == 1 ? degrees * 3600.0 : degrees * 1'000'000.0));
}

std::string waypoint_name(Random& r, std::uint8_t kind) {
  static constexpr const char* stems[] = {"ALBA", "BRAVO", "CORDA", "DELTA", "EMERA", "FALCO", "GRANI", "HALDE",
                                          "IRONS", "JUNO", "KESTR", "LIMA", "MORAV", "NORTH", "OSPRE", "PIKE",
                                          "QUILL", "RIVER", "SABLE", "TANGO", "ULMEN", "VELMO", "WEST", "YUKON"};
  std::string n = stems[r.below(std::size(stems))];
  if (kind == 0) n += " VOR";
  else if (kind == 1) n += " AFB";
  else n += static_cast<char>('A' + r.below(26));
  // The longest result, such as "BRAVO VOR", has 9 characters; the cut protects the 12-byte name
  // field if longer stems are added.
  return n.substr(0, 12);
}

Waypoint random_waypoint(Random& r, std::uint32_t id, double lat, double lon) {
  Waypoint w;
  w.id = id;
  w.kind = static_cast<std::uint8_t>(r.below(4));
  w.name = waypoint_name(r, w.kind);
  w.latitude = lat;
  w.longitude = lon;
  w.elevation = static_cast<std::int16_t>(r.below(2500));
  w.flags = static_cast<std::uint8_t>(r.below(16));
  w.frequency = static_cast<std::uint16_t>(w.kind == 0 ? 10800 + r.below(1000) : 0);
  w.range = static_cast<std::uint16_t>(w.kind == 0 ? 40 + r.below(160) : 0);
  // One number per whole-degree cell: latitude 35.7 and longitude -5.2 give 35 * 360 + 174 =
  // 12774. Latitude must not be negative, because its floor is cast to unsigned.
  w.region = static_cast<std::uint32_t>(std::floor(lat)) * 360 + static_cast<std::uint32_t>(std::floor(lon + 180));
  w.links[0] = id > 0 ? id - 1 : 0;
  // The guard keeps the subtraction from wrapping. Waypoint 10 links to one of 5 to 9.
  w.links[1] = id > 5 ? id - 1 - r.below(5) : 0;
  w.variation = static_cast<std::int32_t>(r.below(40)) - 20;
  return w;
}

// Counts the header and records without the trailer: 10 waypoints and one airspace of 6 points
// take 16 + 480 + 8 + 48 = 552 bytes.
std::uint64_t file_size(const NavDatabase& db) {
  std::uint64_t n = kHeaderSize + std::uint64_t{kRecordSize} * db.waypoints.size();
  for (const auto& a : db.airspaces) n += kAirspaceHeader + kPointSize * a.size();
  return n;
}

constexpr std::uint32_t kMinTrailer = 8;
constexpr std::uint32_t kMaxTrailer = kMinTrailer + kAirspaceHeader + 4 * kPointSize;

// Airspace boundaries up to `size`, leaving room for the trailer.
void add_airspaces(NavDatabase& db, Random& r, std::uint32_t size) {
  size -= kMinTrailer;
  // Room for a header and three points is required first, so the trimming below leaves an outline
  // at least three points. When the loop ends, fewer than 32 bytes remain beside the 8 reserved,
  // which stays under kMaxTrailer.
  while (file_size(db) + kAirspaceHeader + 3 * kPointSize <= size) {
    std::vector<std::pair<double, double>> pts;
    const double lat = 30 + r.unit() * 30;
    const double lon = -10 + r.unit() * 40;
    const std::uint32_t n = r.between(6, 60);
    for (std::uint32_t i = 0; i < n; ++i) {
      const double turns = static_cast<double>(i) / n;
      // Point i lies i / n of the way round the centre; separate random factors for the two axes
      // make the outline ragged.
      pts.emplace_back(lat + 0.5 * sine(turns) * (0.5 + r.unit()), lon + 0.5 * cosine(turns) * (0.5 + r.unit()));
    }
    db.airspaces.push_back(std::move(pts));
    while (file_size(db) > size) db.airspaces.back().pop_back();
  }
}

void settle_size(NavDatabase& db, std::uint32_t size) {
  const std::uint64_t now = file_size(db);
  // The first test also guards the second: without it, size - now would wrap when the records are
  // already too large.
  if (now + kMinTrailer > size || size - now > kMaxTrailer)
    throw std::runtime_error("navigation database: cannot meet its size");
  db.size = size;
}

}  // namespace

NavDatabase generate_nav_database(Random& r, std::uint32_t size) {
  NavDatabase db;
  // Nine tenths of the room goes to waypoints. A size of 100000 gives 99984 / 48 = 2083, then 1874
  // records, and leaves 10032 bytes for airspaces and trailer. The size must be at least 16, or
  // the subtraction wraps.
  const std::uint32_t count = (size - kHeaderSize) / kRecordSize * 9 / 10;
  double lat = 35;
  double lon = -5;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Waypoints go region by region, as the database is sorted.
    lat += r.unit() * 0.02;
    lon += (r.unit() - 0.5) * 0.3;
    if (lat > 65) lat = 35;
    db.waypoints.push_back(random_waypoint(r, i, lat, lon));
  }
  add_airspaces(db, r, size);
  settle_size(db, size);
  return db;
}

NavDatabase evolve_nav_database(const NavDatabase& old, Random& r, double drop, std::uint32_t size) {
  NavDatabase db;
  db.format = 2;
  std::uint32_t next_id = 0;
  std::unordered_map<std::uint32_t, std::uint32_t> renumbered;
  for (const auto& w : old.waypoints) {
    if (r.chance(drop)) continue;
    Waypoint n = w;
    n.id = next_id++;
    // Dropped waypoints get no entry, which is how a link to one is recognised and set to 0. If
    // the old ids 0, 1, 2 lose 1, then 2 maps to 1.
    renumbered[w.id] = n.id;
    // Surveyed again: positions move slightly.
    n.latitude += (r.unit() - 0.5) * 0.0002;
    // The shift is at most 0.0001 degrees either way: 100 units in format 2, but only 0.36 arc
    // seconds.
    n.longitude += (r.unit() - 0.5) * 0.0002;
    db.waypoints.push_back(std::move(n));
    if (r.chance(0.02)) {
      // Inserted right behind its neighbour with the next id, so ids still count up in list order.
      db.waypoints.push_back(random_waypoint(r, next_id++, w.latitude + 0.001, w.longitude + 0.001));
    }
  }
  for (auto& w : db.waypoints)
    for (auto& link : w.links) {
      const auto it = renumbered.find(link);
      link = it != renumbered.end() ? it->second : 0;
    }
  for (const auto& a : old.airspaces) {
    // Stops at the first airspace that does not fit, leaving the rest of the room to
    // add_airspaces.
    if (file_size(db) + kAirspaceHeader + kPointSize * a.size() + kMinTrailer > size) break;
    if (!r.chance(drop)) db.airspaces.push_back(a);
  }
  add_airspaces(db, r, size);
  settle_size(db, size);
  return db;
}

std::vector<std::uint8_t> write_nav_database(const NavDatabase& db, std::uint32_t checksum) {
  // The put functions write unchecked, so this test is what keeps the records inside the buffer.
  if (db.size < file_size(db)) throw std::runtime_error("navigation database: records exceed its size");
  std::vector<std::uint8_t> b(db.size, 0);
  std::memcpy(b.data(), db.format == 1 ? "NAV1" : "NAV2", 4);
  put32(b, 4, static_cast<std::uint32_t>(db.waypoints.size()));
  put32(b, 8, static_cast<std::uint32_t>(db.airspaces.size()));
  std::size_t at = kHeaderSize;
  for (const auto& w : db.waypoints) {
    put32(b, at, w.id);
    // The buffer starts as zeros, so a short name is zero-padded; one of 12 characters has no
    // terminator.
    std::memcpy(&b[at + 4], w.name.data(), std::min<std::size_t>(w.name.size(), 12));
    // The cast keeps the two's complement bits of western or southern positions: -5 degrees in
    // format 1 is -18000, stored as B0 B9 FF FF.
    put32(b, at + 16, static_cast<std::uint32_t>(encode_angle(db.format, w.latitude)));
    put32(b, at + 20, static_cast<std::uint32_t>(encode_angle(db.format, w.longitude)));
    put16(b, at + 24, static_cast<std::uint16_t>(w.elevation));
    b[at + 26] = w.kind;
    b[at + 27] = w.flags;
    put16(b, at + 28, w.frequency);
    put16(b, at + 30, w.range);
    put32(b, at + 32, w.region);
    put32(b, at + 36, w.links[0]);
    put32(b, at + 40, w.links[1]);
    put32(b, at + 44, static_cast<std::uint32_t>(w.variation));
    at += kRecordSize;
  }
  for (std::size_t i = 0; i < db.airspaces.size(); ++i) {
    put32(b, at, static_cast<std::uint32_t>(i));
    put32(b, at + 4, static_cast<std::uint32_t>(db.airspaces[i].size()));
    at += kAirspaceHeader;
    for (const auto& [lat, lon] : db.airspaces[i]) {
      put32(b, at, static_cast<std::uint32_t>(encode_angle(db.format, lat)));
      put32(b, at + 4, static_cast<std::uint32_t>(encode_angle(db.format, lon)));
      at += kPointSize;
    }
  }
  static constexpr char kTrailer[] = "(c) Velmora navigation survey. ";
  // The text repeats if the gap is longer than it; sizeof minus 1 leaves out the terminating zero.
  for (std::size_t i = 0; at < b.size(); ++at, ++i) b[at] = static_cast<std::uint8_t>(kTrailer[i % (sizeof kTrailer - 1)]);
  // Has to come last, as a later change to a byte would alter the checksum again.
  steer_crc_at(b, kStampOffset, checksum);
  return b;
}

}  // namespace velmora::gamedata
