// The generator's deterministic pseudo-random source. Every file is built
// from its own fixed seed, so the same program always writes the same bytes
// on every machine (no std:: distributions, whose output is not portable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::gamedata {

// xoshiro256** seeded through splitmix64.
class Random {
 public:
  explicit Random(std::uint64_t seed) {
    for (auto& s : state_) {
      seed += 0x9E3779B97F4A7C15u;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
      s = z ^ (z >> 31);
    }
  }

  // A new source whose sequence depends on this one's seed and `stream`,
  // without advancing this one.
  Random fork(std::uint64_t stream) const { return Random(state_[0] ^ (stream * 0xD1B54A32D192ED03u) ^ state_[3]); }

  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  std::uint32_t next32() { return static_cast<std::uint32_t>(next() >> 32); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(next() >> 56); }

  // Uniform in [0, n); n > 0.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) * n >> 32); }

  // Uniform in [lo, hi].
  std::uint32_t between(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }

  // True with probability `p`.
  bool chance(double p) { return unit() < p; }

  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

  // Fills `out` with uniformly random bytes.
  void fill(std::span<std::uint8_t> out) {
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      std::uint64_t v = next();
      for (int k = 0; k < 8; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    if (i < out.size()) {
      std::uint64_t v = next();
      for (; i < out.size(); ++i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
    }
  }

  // One of `items`, chosen with the given weights (all >= 0, sum > 0).
  template <typename Weights>
  std::size_t weighted(const Weights& weights) {
    std::uint32_t total = 0;
    for (auto w : weights) total += w;
    std::uint32_t pick = below(total);
    std::size_t i = 0;
    for (auto w : weights) {
      if (pick < w) return i;
      pick -= w;
      ++i;
    }
    return i - 1;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::uint64_t state_[4];
};

}  // namespace velmora::gamedata
