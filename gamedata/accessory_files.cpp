#include "gamedata/accessory_files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "gamedata/crc_steer.h"
#include "gamedata/wording.h"

namespace velmora::gamedata {
namespace {

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_text(std::vector<std::uint8_t>& b, std::size_t at, const std::string& s, std::size_t field, char pad) {
  for (std::size_t i = 0; i < field; ++i) b[at + i] = static_cast<std::uint8_t>(i < s.size() ? s[i] : pad);
}

// The standard 16-colour palette, as BGRX quads.
constexpr std::uint8_t kVga16[16][3] = {{0, 0, 0},     {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                        {0, 0, 128},   {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                        {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
                                        {0, 0, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};

// Colour of pixel (x, y) of an n x n icon, or -1 for transparent.
int motif_pixel(int motif, int x, int y, int n) {
  const int cx = 2 * x - n + 1;
  const int cy = 2 * y - n + 1;
  const int r2 = cx * cx + cy * cy;
  if (motif == 0) {  // the emblem: a ringed disc with a wing bar
    if (r2 > n * n) return -1;
    if (r2 > (n - 4) * (n - 4)) return 0;
    if (std::abs(cy) < n / 6) return 15;
    return r2 < n * n / 4 ? 12 : 4;
  }
  // a wrench: a diagonal handle and a jaw at the top right
  const int d = x - (n - 1 - y);
  if (std::abs(d) <= n / 10 && y > n / 4) return 7;
  const int jx = 2 * x - 3 * n / 2;
  const int jy = 2 * y - n / 2;
  const int j2 = jx * jx + jy * jy;
  if (j2 < n * n / 4 && j2 > n * n / 25 && !(jx < 0 && jy > 0 && std::abs(jx - jy) < n / 3)) return 8;
  return -1;
}

// One icon image (header, palette, XOR bits, AND mask) at `at`.
std::size_t write_icon_image(std::vector<std::uint8_t>& b, std::size_t at, int motif, int n) {
  const std::size_t xor_row = static_cast<std::size_t>(n) / 2;            // 4 bits a pixel
  const std::size_t and_row = ((static_cast<std::size_t>(n) + 31) / 32) * 4;  // rows padded to 32 bits
  put32(b, at, 40);
  put32(b, at + 4, static_cast<std::uint32_t>(n));
  put32(b, at + 8, static_cast<std::uint32_t>(2 * n));
  put16(b, at + 12, 1);
  put16(b, at + 14, 4);
  put32(b, at + 20, static_cast<std::uint32_t>((xor_row + and_row) * static_cast<std::size_t>(n)));
  std::size_t p = at + 40;
  for (const auto& c : kVga16) {
    b[p] = c[2];
    b[p + 1] = c[1];
    b[p + 2] = c[0];
    p += 4;
  }
  // Rows bottom-up.
  for (int y = n - 1; y >= 0; --y) {
    for (int x = 0; x < n; x += 2) {
      const int a = std::max(motif_pixel(motif, x, y, n), 0);
      const int c = std::max(motif_pixel(motif, x + 1, y, n), 0);
      b[p++] = static_cast<std::uint8_t>(a << 4 | c);
    }
  }
  for (int y = n - 1; y >= 0; --y) {
    for (std::size_t k = 0; k < and_row; ++k) {
      std::uint8_t m = 0;
      for (int bit = 0; bit < 8; ++bit) {
        const int x = static_cast<int>(k * 8) + bit;
        if (x < n && motif_pixel(motif, x, y, n) < 0) m |= static_cast<std::uint8_t>(0x80 >> bit);
      }
      b[p++] = m;
    }
  }
  return p;
}

}  // namespace

std::vector<std::uint8_t> icon_file(int motif, std::uint32_t checksum) {
  std::vector<std::uint8_t> b(1078, 0);
  put16(b, 2, 1);  // type: icon
  put16(b, 4, 2);  // two images
  const int sizes[2] = {32, 16};
  std::size_t image = 6 + 2 * 16;
  for (int i = 0; i < 2; ++i) {
    const std::size_t entry = 6 + static_cast<std::size_t>(i) * 16;
    const std::size_t end = write_icon_image(b, image, motif, sizes[i]);
    b[entry] = static_cast<std::uint8_t>(sizes[i]);
    b[entry + 1] = static_cast<std::uint8_t>(sizes[i]);
    b[entry + 2] = 16;
    put16(b, entry + 4, 1);
    put16(b, entry + 6, 4);
    put32(b, entry + 8, static_cast<std::uint32_t>(end - image));
    put32(b, entry + 12, static_cast<std::uint32_t>(image));
    image = end;
  }
  if (image != b.size()) throw std::runtime_error("icon: layout does not add up");
  // The first image's horizontal resolution field, which icon readers ignore.
  steer_crc_at(b, 38 + 24, checksum);
  return b;
}

std::vector<std::uint8_t> pif_file(const std::string& title, const std::string& program, std::uint32_t checksum) {
  std::vector<std::uint8_t> b(967, 0);
  // Basic section (369 bytes).
  put_text(b, 0x02, title, 30, ' ');
  put16(b, 0x20, 640);  // maximum memory (KB)
  put16(b, 0x22, 512);  // minimum memory (KB)
  put_text(b, 0x24, program, 63, '\0');
  put16(b, 0x63, 0x0010);  // close window on exit
  put_text(b, 0x65, "", 64, '\0');
  put_text(b, 0xA5, "", 64, '\0');
  b[0xE5] = 0x7F;  // video mode
  b[0xE6] = 1;     // pages
  b[0xE8] = 0xFF;  // last interrupt
  b[0xE9] = 25;
  b[0xEA] = 80;
  std::uint8_t sum = 0;
  for (std::size_t i = 2; i < 0x171; ++i) sum = static_cast<std::uint8_t>(sum + b[i]);
  b[1] = sum;
  // Section headers: name, next header, data offset, data length.
  const auto header = [&b](std::size_t at, const char* name, std::uint32_t next, std::uint32_t data,
                           std::uint32_t length) {
    put_text(b, at, name, 16, '\0');
    put16(b, at + 16, next);
    put16(b, at + 18, data);
    put16(b, at + 20, length);
  };
  header(0x171, "MICROSOFT PIFEX", 0x187, 0x000, 0x171);
  header(0x187, "WINDOWS 386 3.0", 0x205, 0x19D, 0x068);
  header(0x205, "WINDOWS VMM 4.0", 0xFFFF, 0x21B, 0x1AC);
  // 386 enhanced section: memory limits, priorities, flags.
  put16(b, 0x19D, 640);
  put16(b, 0x19F, 128);
  put16(b, 0x1A1, 100);   // foreground priority
  put16(b, 0x1A3, 50);    // background priority
  put16(b, 0x1A5, 1024);  // EMS max
  put16(b, 0x1A9, 8192);  // XMS max
  put32(b, 0x1AD, 0x00000008);  // full screen
  put_text(b, 0x1BD, "", 64, '\0');
  // VMM 4.0 section: the program's icon file and index, font and window settings.
  put_text(b, 0x21B + 0x58, "PIFMGR.DLL", 80, '\0');
  put16(b, 0x21B + 0xA8, 0x0018);
  put_text(b, 0x21B + 0xC4, "Terminal", 32, '\0');
  put_text(b, 0x21B + 0xE4, "Courier New", 32, '\0');
  put16(b, 0x21B + 0x10C, 80);
  put16(b, 0x21B + 0x10E, 25);
  // A reserved word pair of the VMM section.
  steer_crc_at(b, 0x21B + 0x40, checksum);
  return b;
}

std::vector<std::uint8_t> batch_file() {
  const std::string text =
      "@echo off\r\n"
      "rem Starts VX7700 with the Velmora add-on\r\n"
      "set DOS4G=quiet\r\n"
      "vx7700.exe %1 %2 %3\r\n"
      "if errorlevel 1 echo VX7700 ended with an error.\r\n";
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> nolt_file() { return {'n', 'o', 'l', 't', '\r', '\n'}; }

std::vector<std::uint8_t> config_data(Random& r, std::uint32_t size, std::uint32_t checksum) {
  std::vector<std::uint8_t> b(size, 0);
  std::memcpy(b.data(), "VXCF", 4);
  put16(b, 4, 2);
  std::size_t at = 16;
  // Key bindings: one action code per scan code.
  for (int k = 0; k < 256 && at + 2 <= size; ++k, at += 2) put16(b, at, r.chance(0.4) ? r.below(180) : 0);
  // Joystick calibration: four axes of minimum, centre and maximum.
  for (int k = 0; k < 12 && at + 2 <= size; ++k, at += 2) put16(b, at, 100 * (k % 3) + r.below(80));
  // Screen modes: width, height, depth, refresh.
  static constexpr std::uint16_t modes[][4] = {{320, 200, 8, 70}, {640, 480, 8, 60}, {640, 480, 16, 60},
                                               {800, 600, 16, 60}, {1024, 768, 16, 60}};
  for (const auto& m : modes)
    for (std::uint16_t v : m)
      if (at + 2 <= size) {
        put16(b, at, v);
        at += 2;
      }
  // The pilot roster: name, callsign, rank, kills, missions, flags.
  while (at + 64 <= size) {
    std::string name = program_message(r).substr(0, 15);
    put_text(b, at, name, 24, '\0');
    put_text(b, at + 24, heading(r).substr(0, 11), 12, '\0');
    put16(b, at + 36, r.below(8));
    put16(b, at + 38, r.below(200));
    put32(b, at + 40, r.below(1000));
    for (std::size_t k = 44; k < 64; ++k) b[at + k] = r.chance(0.7) ? 0 : r.byte();
    at += 64;
  }
  steer_crc_at(b, 8, checksum);
  return b;
}

std::vector<std::uint8_t> microcode(Random& r, std::uint32_t size, std::uint32_t checksum) {
  if (size % 4 != 0 || size < 24) throw std::runtime_error("microcode: size must be a multiple of 4");
  std::vector<std::uint8_t> b(size, 0);
  std::memcpy(b.data(), "UCOD", 4);
  put16(b, 4, 0x0201);
  put32(b, 8, (size - 20) / 4);
  put32(b, 12, 0x100);
  static constexpr std::uint8_t opcodes[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x11, 0x12, 0x20, 0x21, 0x40, 0x41,
                                             0x42, 0x60, 0x80, 0x81, 0xA0, 0xC0, 0xC1, 0xE0};
  for (std::size_t at = 16; at + 4 < size; at += 4) {
    const std::uint32_t op = opcodes[r.below(std::size(opcodes))];
    const std::uint32_t regs = r.below(32) << 19 | r.below(32) << 14 | r.below(32) << 9;
    const std::uint32_t imm = r.chance(0.4) ? r.below(512) : 0;
    put32(b, at, op << 24 | regs | imm);
  }
  steer_crc_at(b, size - 4, checksum);
  return b;
}

}  // namespace velmora::gamedata
