#pragma once
// PCG-XSL-RR 128/64: the PCG family's generator with a 128-bit LCG state and 64-bit
// output, seeded from one 64-bit word through the 32-bit PCG output function, and the
// uniform draw on [0, n) by widening multiply with rejection. The sequence for a seed is
// part of the interface: the same seed gives the same numbers on every machine.

#include <bit>
#include <cstdint>

namespace zavmir_graph_core {

using u128 = unsigned __int128;

class Pcg64 {
 public:
  static constexpr u128 kMultiplier =
      (static_cast<u128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;

  static Pcg64 from_seed(uint64_t seed) {
    // Eight steps of a 64-bit LCG, each output through the 32-bit PCG permutation, give
    // 32 little-endian bytes: state (bytes 0-15) and increment (bytes 16-31).
    constexpr uint64_t kSeedMul = 0x5851F42D4C957F2DULL;
    constexpr uint64_t kSeedInc = 0xA17654E46FBE17F3ULL;
    uint32_t words[8];
    uint64_t s = seed;
    for (uint32_t& word : words) {
      s = s * kSeedMul + kSeedInc;
      const auto xorshifted = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
      word = std::rotr(xorshifted, static_cast<int>(s >> 59));
    }
    auto u128_of = [](const uint32_t* w) {
      return (static_cast<u128>(w[3]) << 96) | (static_cast<u128>(w[2]) << 64) |
             (static_cast<u128>(w[1]) << 32) | w[0];
    };
    return Pcg64(u128_of(words), u128_of(words + 4) | 1);
  }

  uint64_t next_u64() {
    state_ = state_ * kMultiplier + increment_;
    const auto rot = static_cast<int>(state_ >> 122);
    const auto xsl = static_cast<uint64_t>(state_ >> 64) ^ static_cast<uint64_t>(state_);
    return std::rotr(xsl, rot);
  }

  // Uniform on [0, n), n >= 1.
  uint64_t below(uint64_t n) {
    if (n <= (uint64_t{1} << 32)) {
      const uint64_t threshold = ((uint64_t{1} << 32) - n) % n;
      while (true) {
        const uint64_t x = next_u64() & 0xFFFFFFFFULL;
        const uint64_t product = n * x;
        if ((product & 0xFFFFFFFFULL) >= threshold) return product >> 32;
      }
    }
    const uint64_t threshold = (0 - n) % n;  // (2^64 - n) mod n
    while (true) {
      const u128 product = static_cast<u128>(next_u64()) * n;
      if (static_cast<uint64_t>(product) >= threshold) return static_cast<uint64_t>(product >> 64);
    }
  }

  u128 state() const { return state_; }
  u128 increment() const { return increment_; }

 private:
  Pcg64(u128 state, u128 increment) : state_(state), increment_(increment) {
    state_ += increment_;
    state_ = state_ * kMultiplier + increment_;
  }

  u128 state_;
  u128 increment_;
};

}  // namespace zavmir_graph_core
