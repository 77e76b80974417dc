/*
 * Builds the release notes as a list of titled sections and turns them into bytes at the very end.
 * Generating and evolving both finish in fill_to, which measures the rendered text and adds to it
 * while the reserve for the closing rule stays free. write_readme renders the sections again, pads
 * them to the exact size and then sets the reference code.
 */
#include "gamedata/readme_text.h"

#include <stdexcept>

#include "gamedata/crc_steer.h"
#include "gamedata/wording.h"

namespace velmora::gamedata {
namespace {

constexpr std::size_t kWidth = 76;
constexpr std::size_t kCodeLength = 8;            // letters of the reference code
constexpr std::size_t kClosingReserve = 2 * 80;  // room for the closing rule

// Breaks greedily at spaces; the width does not count the CR LF. A word longer than the width gets
// an unbroken line of its own, and an empty text gives a bare line end.
std::string wrap(const std::string& text) {
  std::string out;
  std::size_t line = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    const std::size_t word = end - i;
    if (line != 0 && line + 1 + word > kWidth) {
      out += "\r\n";
      line = 0;
    } else if (line != 0) {
      out += ' ';
      ++line;
    }
    out.append(text, i, word);
    line += word;
    i = end + 1;
  }
  return out + "\r\n";
}

std::string render_section(const TextSection& s) {
  std::string out = s.title + "\r\n" + std::string(s.title.size(), '=') + "\r\n\r\n";
  for (const auto& p : s.paragraphs) out += wrap(p) + "\r\n";
  return out;
}

// The letters A hold the place of the reference code, so the length measured here still holds
// after write_readme overwrites them.
std::string render_body(const ReadmeText& t) {
  std::string out = t.headline + " (ref. " + std::string(kCodeLength, 'A') + ")\r\n\r\n";
  for (const auto& s : t.sections) out += render_section(s);
  return out;
}

TextSection random_section(Random& r) {
  TextSection s;
  s.title = heading(r);
  const std::uint32_t n = r.between(1, 4);
  for (std::uint32_t i = 0; i < n; ++i) s.paragraphs.push_back(paragraph(r, static_cast<int>(r.between(2, 7))));
  return s;
}

// Adds sections while they fit, then a closing paragraph sentence by
// sentence, so that little is left for the closing rule.
void fill_to(ReadmeText& t, Random& r, std::uint32_t size) {
  // The section is drawn before the test, so the one that does not fit is discarded but has still
  // advanced the generator.
  for (;;) {
    TextSection s = random_section(r);
    const std::size_t now = render_body(t).size();
    if (now + render_section(s).size() + kClosingReserve > size) break;
    t.sections.push_back(std::move(s));
  }
  if (t.sections.empty()) return;
  auto& last = t.sections.back().paragraphs;
  last.emplace_back();
  // A sentence that would cut into the reserve is taken back and another is tried, since a shorter
  // one may still fit.
  for (int tries = 0; tries < 20; ++tries) {
    std::string more = last.back().empty() ? sentence(r) : last.back() + " " + sentence(r);
    std::string before = std::move(last.back());
    last.back() = std::move(more);
    if (render_body(t).size() + kClosingReserve > size) last.back() = std::move(before);
  }
  if (last.back().empty()) last.pop_back();
}

}  // namespace

ReadmeText generate_readme(Random& r, std::uint32_t size) {
  ReadmeText t;
  t.headline = "VELMORA for VX7700 - release notes";
  fill_to(t, r, size);
  return t;
}

ReadmeText evolve_readme(const ReadmeText& old, Random& r, std::uint32_t size) {
  ReadmeText t;
  t.headline = "VELMORA for VX7700 version 2.0 - release notes";
  TextSection news;
  news.title = "What is new in version 2.0";
  for (int i = 0; i < 4; ++i) news.paragraphs.push_back(paragraph(r, static_cast<int>(r.between(2, 5))));
  t.sections.push_back(std::move(news));
  for (const auto& s : old.sections) {
    if (r.chance(0.08)) continue;
    TextSection kept = s;
    for (auto& p : kept.paragraphs)
      if (r.chance(0.25)) p = reword(r, p, 0.08);
    if (r.chance(0.15)) kept.paragraphs.push_back(paragraph(r, 3));
    t.sections.push_back(std::move(kept));
  }
  fill_to(t, r, size);
  return t;
}

std::vector<std::uint8_t> write_readme(const ReadmeText& t, std::uint32_t size, std::uint32_t checksum) {
  std::string text = render_body(t);
  if (text.size() + 4 > size) throw std::runtime_error("readme: text exceeds its size");
  // Closing rules of dashes, each a line of at most 78 characters.
  std::size_t left = size - text.size();
  // The check above leaves at least 4 bytes, so the last line has two dashes or more. With 200
  // left, two lines of 72 bytes leave 56, written as 54 dashes and CR LF.
  while (left > 80) {
    text += std::string(70, '-') + "\r\n";
    left -= 72;
  }
  text += std::string(left - 2, '-') + "\r\n";
  std::vector<std::uint8_t> b(text.begin(), text.end());
  // The headline comes first, so the search stops there and not in a paragraph. Steering comes
  // after the padding because the checksum covers that too.
  const std::size_t code = text.find("(ref. ") + 6;
  steer_crc_text(b, code, kCodeLength, checksum);
  return b;
}

}  // namespace velmora::gamedata
