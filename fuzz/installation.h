// The installation every applier_fuzz input runs on, made anew for each: a
// text file, a directory and a small x86-64 program, for the stream's names
// to find and the program-aware commands to map. The seeds in
// seeds/applier_fuzz/ are written against it (seeds_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "applier/platform/memory_platform.h"

namespace velmora::fuzz {

// Where the small program's parts lie: file offsets, and the addresses they
// are loaded at.
inline constexpr std::uint64_t kDynamicAt = 0xE8;    // .dynamic: DT_RELA, DT_RELASZ, DT_RELAENT, DT_NULL
inline constexpr std::uint64_t kRelocationAt = 0x128;  // .rela.dyn: one R_X86_64_RELATIVE
inline constexpr std::uint64_t kFirstFunction = 0x140;
inline constexpr std::uint64_t kSecondFunction = 0x160;
inline constexpr std::uint64_t kDataAt = 0x170;           // .data: a pointer to the second function
inline constexpr std::uint64_t kDataAddress = 0x1170;     // loaded a page further on
inline constexpr std::uint64_t kSmallProgramSize = 0x178;

// A small x86-64 shared object laid out as a linker lays one out: the
// headers, .dynamic, .rela.dyn and .text in a read-only, executable load,
// .data in a writable one; two functions that call, jump to and branch to
// each other and load .data's address RIP-relative; .data holds a
// relocated pointer.
inline std::vector<std::uint8_t> small_program() {
  std::vector<std::uint8_t> b(kSmallProgramSize, 0);
  const auto put = [&b](std::uint64_t at, std::uint64_t value, unsigned width) {
    for (unsigned k = 0; k < width; ++k) b[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
  };
  const auto bytes = [&b](std::uint64_t at, std::initializer_list<std::uint8_t> values) {
    for (const std::uint8_t v : values) b[at++] = v;
  };
  // The ELF header: 64-bit, little-endian, ET_DYN, x86-64, three program headers.
  bytes(0, {0x7F, 'E', 'L', 'F', 2, 1, 1});
  put(0x10, 3, 2);
  put(0x12, 62, 2);
  put(0x14, 1, 4);
  put(0x18, kFirstFunction, 8);
  put(0x20, 0x40, 8);
  put(0x34, 64, 2);
  put(0x36, 56, 2);
  put(0x38, 3, 2);
  const auto program_header = [&put](std::uint64_t at, std::uint32_t type, std::uint32_t flags, std::uint64_t offset,
                                     std::uint64_t address, std::uint64_t size) {
    put(at, type, 4);
    put(at + 4, flags, 4);
    put(at + 8, offset, 8);
    put(at + 16, address, 8);
    put(at + 32, size, 8);
    put(at + 40, size, 8);
    put(at + 48, 0x1000, 8);
  };
  program_header(0x40, 1, 5, 0, 0, kDataAt);                 // PT_LOAD, R X
  program_header(0x78, 1, 6, kDataAt, kDataAddress, 8);      // PT_LOAD, R W
  program_header(0xB0, 2, 6, kDynamicAt, kDynamicAt, 0x40);  // PT_DYNAMIC
  put(kDynamicAt, 7, 8);  // DT_RELA
  put(kDynamicAt + 8, kRelocationAt, 8);
  put(kDynamicAt + 16, 8, 8);  // DT_RELASZ
  put(kDynamicAt + 24, 24, 8);
  put(kDynamicAt + 32, 9, 8);  // DT_RELAENT
  put(kDynamicAt + 40, 24, 8);
  put(kRelocationAt, kDataAddress, 8);
  put(kRelocationAt + 8, 8, 8);  // R_X86_64_RELATIVE
  put(kRelocationAt + 16, kSecondFunction, 8);
  // push rbp; mov rbp,rsp; call second; lea rax,[rip+.data]; je first; pop rbp; ret
  bytes(kFirstFunction, {0x55, 0x48, 0x89, 0xE5, 0xE8});
  put(0x145, kSecondFunction - 0x149, 4);
  bytes(0x149, {0x48, 0x8D, 0x05});
  put(0x14C, kDataAddress - 0x150, 4);
  bytes(0x150, {0x0F, 0x84});
  put(0x152, kFirstFunction - 0x156, 4);
  bytes(0x156, {0x5D, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC});
  // push rbp; mov rbp,rsp; jmp first
  bytes(kSecondFunction, {0x55, 0x48, 0x89, 0xE5, 0xE9});
  put(0x165, kFirstFunction - 0x169, 4);
  bytes(0x169, {0x5D, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC});
  put(kDataAt, kSecondFunction, 8);
  return b;
}

// Puts the installation's files on `platform`: old.txt, the directory dir
// and the small program prog.exe.
inline void add_installation(applier::MemoryPlatform& platform) {
  platform.add_file("old.txt", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  platform.add_directory("dir");
  platform.add_file("prog.exe", small_program());
}

}  // namespace velmora::fuzz
