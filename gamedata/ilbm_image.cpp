/*
 * Draws a menu screen and writes it as an IFF picture with an exact size and checksum. The pixels
 * are drawn and compressed with less and less artwork until they fit, then the compressed body is
 * padded to the byte without changing the image. The chunks are laid out around it, and last of
 * all four bytes in a private chunk are steered to the checksum, so nothing may change after that.
 */
#include "gamedata/ilbm_image.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "gamedata/crc_steer.h"

namespace velmora::gamedata {
namespace {

constexpr std::uint32_t kPrivateSize = 104;  // the paint program's "DPPS" chunk
constexpr std::uint32_t kCycleRanges = 4;

void be16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void be32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// `id` must have at least four characters; exactly four are copied. The length counts the data
// only, not these eight header bytes.
void chunk_header(std::vector<std::uint8_t>& b, const char* id, std::uint32_t length) {
  b.insert(b.end(), id, id + 4);
  be32(b, length);
}

// The picture: flat panels with bevels, a title bar, and artwork areas.
std::vector<std::uint8_t> draw(Random& r, std::uint16_t w, std::uint16_t h, double detail) {
  std::vector<std::uint8_t> px(std::size_t{w} * h, 16);
  // Layout has its own stream, so the panels do not depend on how many art pixels were drawn from
  // `r`.
  Random layout = r.fork(1);
  const int panels = 24;
  for (int k = 0; k < panels; ++k) {
    const std::uint32_t x0 = layout.below(w);
    const std::uint32_t y0 = layout.below(h);
    // x0 is below w, so at least one column remains and the panel is clipped at the edge. For w =
    // 640 the width is 20 to 232 before clipping.
    const std::uint32_t pw = std::min<std::uint32_t>(w - x0, 20 + layout.below(w / 3));
    const std::uint32_t ph = std::min<std::uint32_t>(h - y0, 12 + layout.below(h / 4));
    const bool art = layout.unit() < detail;
    // The base is the start of a 16-colour ramp, from 32 to 208, so artwork adding 0 to 15 stays
    // within one ramp and ends at 223 at most.
    const auto base = static_cast<std::uint8_t>(32 + 16 * layout.below(12));
    for (std::uint32_t y = y0; y < y0 + ph; ++y) {
      std::uint8_t* row = &px[std::size_t{y} * w];
      for (std::uint32_t x = x0; x < x0 + pw; ++x) {
        if (y == y0 || x == x0) row[x] = 31;  // bevel light
        else if (y == y0 + ph - 1 || x == x0 + pw - 1) row[x] = 17;
        else if (art) row[x] = static_cast<std::uint8_t>(base + (r.next() & 0x0F));
        else row[x] = base;
      }
    }
  }
  return px;
}

// ByteRun1, one row at a time: runs of 3 or more equal bytes as repeats,
// the rest as literals of at most 128 bytes.
struct Encoding {
  std::vector<std::uint8_t> body;
};

Encoding encode(const std::vector<std::uint8_t>& px, std::uint16_t w) {
  Encoding e;
  // Each row is encoded by itself, so no run or literal crosses a row's end.
  for (std::size_t row = 0; row < px.size(); row += w) {
    const std::uint8_t* p = &px[row];
    std::size_t i = 0;
    while (i < w) {
      std::size_t run = 1;
      while (i + run < w && run < 128 && p[i + run] == p[i]) ++run;
      if (run >= 3) {
        // A run of 3 is stored as 254 and the longest, 128, as 129.
        e.body.push_back(static_cast<std::uint8_t>(257 - run));
        e.body.push_back(p[i]);
        i += run;
        continue;
      }
      // Ends at 128 bytes or where three equal bytes begin. The run found above was shorter than
      // 3, so at least one byte is taken and lit - 1 cannot wrap.
      std::size_t lit = 0;
      while (i + lit < w && lit < 128) {
        std::size_t same = 1;
        while (i + lit + same < w && same < 3 && p[i + lit + same] == p[i + lit]) ++same;
        if (same >= 3) break;
        ++lit;
      }
      e.body.push_back(static_cast<std::uint8_t>(lit - 1));
      e.body.insert(e.body.end(), p + i, p + i + lit);
      i += lit;
    }
  }
  return e;
}

// Grows the body by exactly `extra` bytes without changing the pixels it
// decodes to: a repeat run of k bytes written as a literal adds k - 1, and a
// literal of two or more bytes split in two adds 1.
std::uint32_t pad_pass(std::vector<std::uint8_t>& body, std::uint32_t extra) {
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + extra);
  std::size_t i = 0;
  while (i < body.size()) {
    const std::uint8_t n = body[i];
    // The two bytes become k + 1, a growth of k - 1 = 256 - n. For n = 254, k is 3 and two bytes
    // turn into four.
    if (n >= 129 && 256u - n <= extra) {  // repeat of 257 - n bytes as a literal
      const std::uint32_t k = 257u - n;
      out.push_back(static_cast<std::uint8_t>(k - 1));
      out.insert(out.end(), k, body[i + 1]);
      extra -= k - 1;
      i += 2;
    } else if (n >= 1 && n < 128 && extra >= 1) {  // literal of n + 1 bytes, split in two
      // For n = 5 the six bytes are split three and three, with count bytes 2 and 2, so seven
      // stored bytes become eight.
      const std::uint32_t first = (n + 1u) / 2;
      const auto from = body.begin() + static_cast<std::ptrdiff_t>(i + 1);
      out.push_back(static_cast<std::uint8_t>(first - 1));
      out.insert(out.end(), from, from + first);
      out.push_back(static_cast<std::uint8_t>(n - first));
      out.insert(out.end(), from + first, from + n + 1);
      --extra;
      i += n + 2u;
    } else {
      // Copied as it is: a one-byte literal, a repeat whose growth would exceed what is left, or
      // anything once `extra` is used up.
      const std::size_t len = n < 128 ? n + 2u : 2u;
      const auto from = body.begin() + static_cast<std::ptrdiff_t>(i);
      out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(len));
      i += len;
    }
  }
  body = std::move(out);
  return extra;
}

// One pass splits a literal only once, so passes repeat, and repeats written out in one pass can
// be split in the next. A pass that adds nothing means no later one could, hence the exception
// instead of an endless loop.
void pad(std::vector<std::uint8_t>& body, std::uint32_t extra) {
  while (extra != 0) {
    const std::uint32_t left = pad_pass(body, extra);
    if (left == extra) throw std::runtime_error("picture: body cannot be padded to its size");
    extra = left;
  }
}

}  // namespace

// Makes 16 ramps of 16 shades, each rising to its full colour: a component of 200 gives 12 at k =
// 0, 100 at k = 7 and 200 at k = 15.
Palette game_palette(Random& r) {
  Palette p;
  for (int ramp = 0; ramp < 16; ++ramp) {
    const int cr = static_cast<int>(r.below(256));
    const int cg = static_cast<int>(r.below(256));
    const int cb = static_cast<int>(r.below(256));
    for (int k = 0; k < 16; ++k) {
      const int i = (ramp * 16 + k) * 3;
      p.rgb[i] = static_cast<std::uint8_t>(cr * (k + 1) / 16);
      p.rgb[i + 1] = static_cast<std::uint8_t>(cg * (k + 1) / 16);
      p.rgb[i + 2] = static_cast<std::uint8_t>(cb * (k + 1) / 16);
    }
  }
  return p;
}

Palette retouched_palette(const Palette& palette, Random& r, int changes) {
  Palette p = palette;
  for (int k = 0; k < changes; ++k) {
    const std::uint32_t i = r.below(256) * 3;
    p.rgb[i] = r.byte();
    p.rgb[i + 1] = r.byte();
    p.rgb[i + 2] = r.byte();
  }
  return p;
}

std::vector<std::uint8_t> menu_picture(Random& r, const Palette& palette, std::uint16_t w, std::uint16_t h,
                                       double detail, std::uint32_t size, std::uint32_t checksum) {
  // Everything but the body's data: 12 + 28 + 776 + 112 + 64 + 8 = 1000 bytes, so a picture of
  // 76,449 bytes has a body of 75,449.
  const std::uint32_t fixed = 12 + (8 + 20) + (8 + 768) + (8 + kPrivateSize) + kCycleRanges * (8 + 8) + 8;
  if (size < fixed) throw std::runtime_error("picture: size too small");
  const std::uint32_t body_size = size - fixed;
  Encoding e;
  // Random artwork hardly compresses, so each retry lowers the chance of an art panel by a tenth.
  for (;; detail *= 0.9) {
    Random pixels = r.fork(2);
    e = encode(draw(pixels, w, h, detail), w);
    if (e.body.size() <= body_size) break;
    if (detail < 0.001) throw std::runtime_error("picture: even a flat picture exceeds its size");
  }
  pad(e.body, static_cast<std::uint32_t>(body_size - e.body.size()));

  std::vector<std::uint8_t> b;
  b.reserve(size);
  chunk_header(b, "FORM", size - 8);
  b.insert(b.end(), {'P', 'B', 'M', ' '});
  chunk_header(b, "BMHD", 20);
  be16(b, w);
  be16(b, h);
  be16(b, 0);
  be16(b, 0);
  b.insert(b.end(), {8, 0, 1, 0});  // planes, masking, compression, pad
  be16(b, 0);                      // transparent colour
  b.insert(b.end(), {5, 6});       // aspect
  be16(b, w);
  be16(b, h);
  chunk_header(b, "CMAP", 768);
  b.insert(b.end(), palette.rgb.begin(), palette.rgb.end());
  chunk_header(b, "DPPS", kPrivateSize);
  const std::size_t private_at = b.size();
  b.resize(b.size() + kPrivateSize, 0);
  for (std::uint32_t k = 0; k < kCycleRanges; ++k) {
    chunk_header(b, "CRNG", 8);
    be16(b, 0);
    be16(b, 0x0AAA);
    be16(b, k == 0 ? 1 : 0);
    // Each range covers one palette ramp: 0 to 15, 16 to 31, 32 to 47 and 48 to 63.
    b.push_back(static_cast<std::uint8_t>(k * 16));
    b.push_back(static_cast<std::uint8_t>(k * 16 + 15));
  }
  chunk_header(b, "BODY", body_size);
  b.insert(b.end(), e.body.begin(), e.body.end());
  // Catches a chunk added or resized above without the same change to `fixed`.
  if (b.size() != size) throw std::runtime_error("picture: layout does not add up");
  // Bytes 16 to 19 of the otherwise zero private chunk take up the steering, so pixels and palette
  // stay untouched.
  steer_crc_at(b, private_at + 16, checksum);
  return b;
}

}  // namespace velmora::gamedata
