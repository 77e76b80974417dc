/*
 * Builds random English-like text out of fixed phrase tables. A clause joins one entry each from
 * the subject, verb, object and tail tables; sentence() uses one or two clauses, paragraph()
 * strings sentences together, and reword() swaps words in text that already exists. Each choice is
 * a draw from the caller's Random, so the result depends on the number and order of draws as well
 * as on the tables. Adding or moving a table entry, or adding a draw, can change the text
 * generated from then on.
 */
#include "gamedata/wording.h"

#include <cctype>
#include <iterator>
#include <sstream>
#include <vector>

namespace velmora::gamedata {
namespace {

constexpr const char* kSubjects[] = {
    "the autopilot", "the radar", "your wingman", "the tower", "the mission planner", "the flight model",
    "the cockpit display", "the terrain engine", "the sound driver", "the joystick", "the campaign",
    "each squadron", "the weather system", "the instant action mode", "the replay camera", "the configuration program",
    "the diagnostics program", "the 3D accelerator", "the navigation computer", "the enemy pilot", "the carrier",
    "the update", "this version", "the add-on", "the training mission"};
constexpr const char* kVerbs[] = {
    "now supports", "no longer needs", "displays", "remembers", "calibrates", "loads", "checks", "controls",
    "improves", "replaces", "shows", "keeps track of", "uses", "selects", "adjusts", "handles", "includes",
    "corrects", "simplifies", "speeds up"};
constexpr const char* kObjects[] = {
    "the heading bug", "all waypoints", "the fuel state", "high resolution textures", "the landing gear",
    "missile lock warnings", "the sound card settings", "the throttle axis", "memory above 16 megabytes",
    "the night lighting", "ground targets", "the mission briefing", "the instrument panel", "the frame rate",
    "cloud layers", "the weapons loadout", "the radio channels", "the altitude hold", "the map screen",
    "the hat switch", "the rudder pedals", "every runway", "the damage model", "the external views",
    "saved games", "the pilot roster", "the drive letter", "the options screen"};
// These entries bring their own leading space, because clause() appends them straight after the
// object.
constexpr const char* kTails[] = {
    "", "", "", " in every mission", " during landing", " when the game starts", " on slower machines",
    " at low altitude", " after a crash", " with the new cards", " from the main menu", " in the campaign",
    " without restarting", " for each pilot", " if the drive is full", " under Windows 95"};
constexpr const char* kLinks[] = {"and", "but", "so", "while", "because"};

constexpr const char* kMessages[] = {
    "Unable to load %s", "Out of memory loading %s", "Not enough conventional memory", "Press any key to continue",
    "Sound card not found at port %x", "Error reading file %s", "Joystick not calibrated", "Mission aborted",
    "Select your aircraft", "Configuration saved", "Video mode not supported", "Cannot open drive %c:",
    "Loading terrain data", "Insert disk %d", "Pilot killed in action", "Returning to base", "Target destroyed",
    "Fuel low", "Gear down", "Autopilot engaged", "Waypoint %d reached", "Incoming missile", "Landing clearance granted",
    "Abort mission? (Y/N)", "Save game %d", "Detail level %d", "Copyright (c) 1996 Velmora Software"};

constexpr const char* kHeadings[] = {
    "Installation", "System requirements", "Known problems", "New features", "Controls", "Keyboard commands",
    "Joystick setup", "Sound cards", "Graphics cards", "Missions", "The campaign", "Multiplayer games",
    "Technical support", "Release notes", "Performance tips", "Memory managers", "Troubleshooting", "Credits",
    "Saving and loading", "The options screen", "Flight model", "Navigation", "Weapons", "Training"};

// Takes the entry count from the array's type, so a table can grow without a second number to keep
// in step. The index is in range only because below(n) stays under n.
template <typename Array>
const char* pick(Random& r, const Array& words) {
  return words[r.below(static_cast<std::uint32_t>(std::size(words)))];
}

// For example "the radar", "displays", "the fuel state" and " during landing" give "the radar
// displays the fuel state during landing". Each pick is a statement of its own, which fixes the
// order of the draws; as operands of one expression they could be evaluated in another order on
// another compiler.
std::string clause(Random& r) {
  std::string s = pick(r, kSubjects);
  s += ' ';
  s += pick(r, kVerbs);
  s += ' ';
  s += pick(r, kObjects);
  s += pick(r, kTails);
  return s;
}

}  // namespace

std::string sentence(Random& r) {
  std::string s = clause(r);
  if (r.chance(0.35)) {
    s += r.chance(0.5) ? ", " : " ";
    s += pick(r, kLinks);
    s += ' ';
    s += clause(r);
  }
  // toupper() is undefined for negative values other than EOF, and plain char may be signed, hence
  // the cast.
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  s += '.';
  return s;
}

// A count of zero or less gives an empty string and draws nothing.
std::string paragraph(Random& r, int sentences) {
  std::string p;
  for (int i = 0; i < sentences; ++i) {
    if (i != 0) p += ' ';
    p += sentence(r);
  }
  return p;
}

std::string program_message(Random& r) { return pick(r, kMessages); }

std::string heading(Random& r) { return pick(r, kHeadings); }

// Splits at whitespace and joins with single spaces, so line breaks and runs of blanks in `text`
// do not survive.
std::string reword(Random& r, const std::string& text, double share) {
  std::istringstream in(text);
  std::vector<std::string> words{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
  // Leaving out the last word keeps the closing full stop. Written as i + 1 < size() the test also
  // holds for empty text, where size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (!r.chance(share)) continue;
    // A word of an object phrase, so the sentence still reads.
    std::string object = pick(r, kObjects);
    // Keeps what follows the last space: "the landing gear" has it at index 11, so substr(12)
    // gives "gear". A phrase without a space would be used whole, since npos + 1 is 0.
    words[i] = object.substr(object.rfind(' ') + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace velmora::gamedata
