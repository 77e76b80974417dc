// The navigation database ("navig.nav"): fixed-size waypoint records
// (navaids, airfields, fixes) followed by airspace boundaries. The new
// version drops waypoints, stores positions in finer units and renumbers
// the links between waypoints, so nearly every record changes in a few
// pointer-sized fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gamedata/random.h"

namespace velmora::gamedata {

struct Waypoint {
  std::uint32_t id = 0;
  std::string name;         // at most 12 characters
  double latitude = 0;      // degrees
  double longitude = 0;     // degrees
  std::int16_t elevation = 0;
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint16_t frequency = 0;
  std::uint16_t range = 0;
  std::uint32_t region = 0;
  std::uint32_t links[2] = {0, 0};  // ids of neighbouring waypoints
  std::int32_t variation = 0;
};

struct NavDatabase {
  int format = 1;  // 1: positions in arc seconds; 2: in micro-degrees
  std::vector<Waypoint> waypoints;
  std::vector<std::vector<std::pair<double, double>>> airspaces;  // boundary points
  std::uint32_t size = 0;  // of the file; a short copyright text fills what the records leave
};

// A database whose file is exactly `size` bytes.
NavDatabase generate_nav_database(Random& random, std::uint32_t size);

// The new version: waypoints dropped (`drop`), the rest kept in order, new
// ones inserted, format 2, exactly `size` bytes.
NavDatabase evolve_nav_database(const NavDatabase& old, Random& random, double drop, std::uint32_t size);

// The file, its header stamp steered to `checksum`.
std::vector<std::uint8_t> write_nav_database(const NavDatabase& db, std::uint32_t checksum);

}  // namespace velmora::gamedata
