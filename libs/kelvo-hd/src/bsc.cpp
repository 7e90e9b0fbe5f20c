/*
 * Implements binary spatter code operations on packed byte vectors: unpacking and packing bits,
 * bind by exclusive or, cyclic bit rotation, majority bundling, and Hamming and cosine similarity.
 * Exclusive or and its population count each have a portable kernel and wider processor-specific
 * kernels. Feature flags are read once at static initialisation, and bind and xor_popcount each
 * cache the last entry of their kernel list on the first call. Bundling first counts every bit
 * position in a bit-sliced counter, where one 64-bit word holds one bit of the count for 64
 * positions. It then compares each count with half the number of inputs.
 */
#include "kelvo_hd/bsc.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "support/fault.h"

namespace kelvo_hd::bsc {
namespace {

// Reads 8 bytes at any alignment in native byte order; memcpy avoids dereferencing a pointer cast
// to another type.
inline uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Loads the last, partial word of a vector (fewer than 8 bytes), zero-padded.
inline uint64_t load_tail(const uint8_t* p, size_t n) {
  // Starting from 0 means both operands' padding bytes are 0, so their XOR adds no bits to a
  // population count.
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

bool cpu_supports_avx2() {
  // __builtin_cpu_init is called before each query because these functions run from static
  // initialisers, which may execute before the runtime has filled in the processor model.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
bool cpu_supports_popcnt() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt");
}
bool cpu_supports_avx512_popcount() {
  __builtin_cpu_init();
  // xor_popcount_avx512 needs all three features: avx512f for the 512-bit loads and adds,
  // vpopcntdq for the per-lane count, and bw for the byte-masked tail loads.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq") &&
         __builtin_cpu_supports("avx512bw");
}

// Evaluated once at static initialisation and read by available_xor_kernels and bundle_impl.
const bool kHasAvx2 = cpu_supports_avx2();

// ---- exclusive or and its population count ----------------------------------------------

[[gnu::always_inline]] inline void xor_bytes(const uint8_t* a, const uint8_t* b, uint8_t* out,
                                             size_t n) {
  size_t i = 0;
  // Whole 8-byte words come first, then the remaining 0 to 7 bytes one at a time; e.g. n = 21
  // gives two words (16 bytes) and a 5-byte tail.
  for (; i + 8 <= n; i += 8) {
    uint64_t w = load_word(a + i) ^ load_word(b + i);
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = a[i] ^ b[i];
}

// 32 bytes per step (the compiler does not vectorise the word loop at -O2).
__attribute__((target("avx2"))) void xor_bytes_avx2(const uint8_t* a, const uint8_t* b,
                                                    uint8_t* out, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(x, y));
  }
  // The remaining 0 to 31 bytes go through the portable loops; e.g. n = 70 gives two 32-byte
  // steps, then no whole word and 6 single bytes.
  xor_bytes(a + i, b + i, out + i, n - i);
}

// A separate entry point, so the portable path is compiled without any target attribute.
void xor_bytes_base(const uint8_t* a, const uint8_t* b, uint8_t* out, size_t n) {
  xor_bytes(a, b, out, n);
}

// 128 bytes per step; the tail is one masked load and store.
__attribute__((target("avx512f,avx512bw"))) void xor_bytes_avx512(const uint8_t* a,
                                                                  const uint8_t* b, uint8_t* out,
                                                                  size_t n) {
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i));
    const __m512i x1 =
        _mm512_xor_si512(_mm512_loadu_si512(a + i + 64), _mm512_loadu_si512(b + i + 64));
    _mm512_storeu_si512(out + i, x0);
    _mm512_storeu_si512(out + i + 64, x1);
  }
  // Each pass covers up to 64 bytes, so at most two passes follow the 128-byte loop; e.g. 100
  // leftover bytes give a full pass, then a pass of 36.
  for (; i < n; i += 64) {
    const size_t left = n - i;
    // When 64 or more bytes are left the mask is all ones, because shifting 1 by 64 would be
    // undefined; otherwise the low `left` bits are set, e.g. left = 5 gives 0x1F, which selects
    // bytes i to i + 4.
    const __mmask64 m = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    // Masked-off bytes are neither loaded nor stored, so the step does not touch memory past n;
    // the zeroed lanes of the loads are discarded by the masked store.
    _mm512_mask_storeu_epi8(
        out + i, m,
        _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, a + i), _mm512_maskz_loadu_epi8(m, b + i)));
  }
}

bool cpu_supports_avx512_bytes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}
// Selects the Avx512 exclusive-or kernel in available_xor_kernels.
const bool kHasAvx512Bytes = cpu_supports_avx512_bytes();

// Four independent sums let successive counts proceed without waiting on one running total. The
// body takes 32 bytes per step, then single words, then one zero-padded partial word; e.g. n = 45
// gives one 32-byte step, one word and a 5-byte tail.
#define KELVO_HD_XOR_POPCOUNT_BODY(POPCOUNT)                                      \
  uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;                                        \
  size_t i = 0;                                                                   \
  for (; i + 32 <= n; i += 32) {                                                  \
    c0 += POPCOUNT(load_word(a + i) ^ load_word(b + i));                          \
    c1 += POPCOUNT(load_word(a + i + 8) ^ load_word(b + i + 8));                  \
    c2 += POPCOUNT(load_word(a + i + 16) ^ load_word(b + i + 16));                \
    c3 += POPCOUNT(load_word(a + i + 24) ^ load_word(b + i + 24));                \
  }                                                                               \
  for (; i + 8 <= n; i += 8) c0 += POPCOUNT(load_word(a + i) ^ load_word(b + i)); \
  if (i < n) c0 += POPCOUNT(load_tail(a + i, n - i) ^ load_tail(b + i, n - i));   \
  return c0 + c1 + c2 + c3;

// The population count instruction, where the processor has it (a macro rather than a
// helper so that the instruction is emitted inside the target-specific function).
__attribute__((target("popcnt"))) uint64_t xor_popcount_hw(const uint8_t* a, const uint8_t* b,
                                                           size_t n){
    // Same body as xor_popcount_soft, but the popcnt target lets __builtin_popcountll compile to
    // the single instruction.
    KELVO_HD_XOR_POPCOUNT_BODY(__builtin_popcountll)}

uint64_t xor_popcount_soft(const uint8_t* a, const uint8_t* b, size_t n) {
  // std::popcount gives the same counts on any processor.
  KELVO_HD_XOR_POPCOUNT_BODY(std::popcount)
}

#undef KELVO_HD_XOR_POPCOUNT_BODY

// Eight 64-bit counts per instruction; the tail is a masked load (zeros past the end).
__attribute__((target("avx512f,avx512bw,avx512vpopcntdq"))) uint64_t xor_popcount_avx512(
    const uint8_t* a, const uint8_t* b, size_t n) {
  __m512i c0 = _mm512_setzero_si512(), c1 = _mm512_setzero_si512();
  size_t i = 0;
  // Two accumulators, each holding eight 64-bit lane counts; every lane adds the count of its own
  // 8-byte slice.
  for (; i + 128 <= n; i += 128) {
    c0 = _mm512_add_epi64(c0, _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_loadu_si512(a + i),
                                                                   _mm512_loadu_si512(b + i))));
    c1 = _mm512_add_epi64(c1, _mm512_popcnt_epi64(_mm512_xor_si512(
                                  _mm512_loadu_si512(a + i + 64), _mm512_loadu_si512(b + i + 64))));
  }
  // Masked loads zero the bytes past n in both operands, so their XOR is 0 and adds nothing; the
  // mask is built as in xor_bytes_avx512.
  for (; i < n; i += 64) {
    size_t left = n - i;
    __mmask64 m = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    c0 = _mm512_add_epi64(c0,
                          _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_maskz_loadu_epi8(m, a + i),
                                                               _mm512_maskz_loadu_epi8(m, b + i))));
  }
  // _mm512_store_si512 needs 64-byte alignment, hence alignas; the eight lane sums are then added
  // in scalar code.
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, _mm512_add_epi64(c0, c1));
  uint64_t total = 0;
  for (uint64_t lane : lanes) total += lane;
  return total;
}

// These flags decide which popcount kernels available_popcount_kernels offers.
const bool kHasPopcnt = cpu_supports_popcnt();
const bool kHasAvx512Popcount = cpu_supports_avx512_popcount();

// ---- bit-sliced majority -----------------------------------------------------------------

// Adds one input (`words` 64-bit words) into the bit-sliced counter: plane p holds bit p of
// the count of every position. Only the first `active` planes can receive a carry.
[[gnu::always_inline]] inline void add_to_counter(const uint64_t* input, uint64_t* planes,
                                                  uint64_t* carry, size_t words, size_t active) {
  // The carry starts as the input itself, so each set position adds 1 at plane 0.
  for (size_t w = 0; w < words; ++w) carry[w] = input[w];
  // Ripple carry per plane: the new bit is plane XOR carry, and the carry out is plane AND carry.
  // E.g. a position at count 3 (planes 0 and 1 set) with an input bit of 1 leaves planes 0 and 1
  // at 0 and sets plane 2, giving 4. Callers choose `active` large enough to hold the new count,
  // so no carry is lost past it.
  for (size_t p = 0; p < active; ++p) {
    uint64_t* plane = planes + p * words;
    for (size_t w = 0; w < words; ++w) {
      uint64_t c = carry[w];
      uint64_t t = plane[w] & c;
      plane[w] ^= c;
      carry[w] = t;
    }
  }
}

// Adds two inputs at once: a full adder into plane 0, then the carries (weight 2) ripple
// from plane 1.
[[gnu::always_inline]] inline void add_pair_to_counter(const uint64_t* x, const uint64_t* y,
                                                       uint64_t* planes, uint64_t* carry,
                                                       size_t words, size_t active) {
  // Full adder: plane 0 receives the XOR of plane 0, x and y, and the majority of the three is the
  // carry of weight 2; e.g. plane 1, x 1, y 0 gives sum 0 and carry 1.
  uint64_t* plane0 = planes;
  for (size_t w = 0; w < words; ++w) {
    uint64_t p = plane0[w], a = x[w], b = y[w];
    uint64_t s = p ^ a ^ b;
    carry[w] = (p & a) | (p & b) | (a & b);
    plane0[w] = s;
  }
  // Plane 0 is already updated, so the weight-2 carry ripples from plane 1 up to the active limit.
  for (size_t q = 1; q < active; ++q) {
    uint64_t* plane = planes + q * words;
    for (size_t w = 0; w < words; ++w) {
      uint64_t c = carry[w];
      uint64_t t = plane[w] & c;
      plane[w] ^= c;
      carry[w] = t;
    }
  }
}

// Bit mask of the positions whose count is >= threshold, from the counter planes.
inline void counter_at_least(const uint64_t* planes, size_t nplanes, size_t words,
                             uint64_t threshold, uint64_t* out) {
  // Compares each position's count with threshold from the most significant plane down. eq marks
  // positions whose bits so far equal threshold's, and gt marks those already greater. E.g. with 3
  // planes and threshold 3 (011), count 4 (100) joins gt at plane 2, while count 2 (010) stays
  // equal through planes 2 and 1, then leaves eq at plane 0 and yields 0.
  for (size_t w = 0; w < words; ++w) {
    uint64_t gt = 0, eq = ~uint64_t{0};
    for (size_t p = nplanes; p-- > 0;) {
      uint64_t bit = planes[p * words + w];
      // Where threshold has a 1 bit, a position with bit 0 falls below and leaves eq; where
      // threshold has a 0 bit, a position with bit 1 becomes greater.
      if ((threshold >> p) & 1) {
        eq &= bit;
      } else {
        gt |= eq & bit;
        eq &= ~bit;
      }
    }
    // Positions still equal after plane 0 also meet the threshold, since the test is greater or
    // equal.
    out[w] = gt | eq;
  }
}

// Counts every input into the planes, two at a time. Each input is first copied into a
// zero-padded word buffer (its last word may be partial).
[[gnu::always_inline]] inline void count_inputs(std::span<const Bytes> inputs, size_t nbytes,
                                                size_t words, uint64_t* planes, size_t nplanes) {
  // The carry and the x and y buffers are allocated once and reused for every input.
  std::vector<uint64_t> carry(words);
  std::vector<uint64_t> x(words, 0), y(words, 0);
  auto load = [&](Bytes in, uint64_t* dst) {
    // The last word is zeroed before the copy, so a partial last word has zero padding; e.g.
    // nbytes 10 gives 2 words, and bytes 10 to 15 stay 0. Each input must hold nbytes bytes, which
    // bundle_impl checks first.
    dst[words - 1] = 0;
    std::memcpy(dst, in.data(), nbytes);
  };
  size_t n = inputs.size();
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    load(inputs[i], x.data());
    load(inputs[i + 1], y.data());
    // After i + 2 inputs a count is at most i + 2, which fits in bit_width(i + 2) planes, so
    // higher planes cannot receive a carry yet; e.g. the first pair uses bit_width(2) = 2 planes.
    size_t active = std::min<size_t>(nplanes, std::bit_width(uint64_t(i + 2)));
    add_pair_to_counter(x.data(), y.data(), planes, carry.data(), words, active);
  }
  // With an odd number of inputs, the last one is added alone.
  if (i < n) {
    load(inputs[i], x.data());
    size_t active = std::min<size_t>(nplanes, std::bit_width(uint64_t(i + 1)));
    add_to_counter(x.data(), planes, carry.data(), words, active);
  }
}

// Compiles the always-inline count_inputs under the avx2 target, so its word loops may be
// vectorised; the integer result matches count_inputs_base.
__attribute__((target("avx2"))) void count_inputs_avx2(std::span<const Bytes> inputs, size_t nbytes,
                                                       size_t words, uint64_t* planes,
                                                       size_t nplanes) {
  count_inputs(inputs, nbytes, words, planes, nplanes);
}

void count_inputs_base(std::span<const Bytes> inputs, size_t nbytes, size_t words, uint64_t* planes,
                       size_t nplanes) {
  count_inputs(inputs, nbytes, words, planes, nplanes);
}

}  // namespace

std::vector<uint8_t> unpack_bits_msb(Bytes packed) {
  // Bit t of byte i lands at index i * 8 + t, taken from bit 7 - t; e.g. 0xA0 unpacks to 1, 0, 1,
  // 0, 0, 0, 0, 0.
  std::vector<uint8_t> bits(packed.size() * 8);
  for (size_t i = 0; i < packed.size(); ++i)
    for (int t = 0; t < 8; ++t) bits[i * 8 + t] = (packed[i] >> (7 - t)) & 1;
  return bits;
}

std::vector<uint8_t> pack_bits_msb(std::span<const uint8_t> bits) {
  // Rounds up, so 10 bits take 2 bytes; bit i sets mask 0x80 >> (i % 8) in byte i / 8.
  std::vector<uint8_t> packed((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) packed[i / 8] |= uint8_t(0x80u >> (i % 8));
  return packed;
}

HvResult<void> bind(Bytes a, Bytes b, std::span<uint8_t> out) {
  // Differing operand lengths are a reported error, while a wrong output size is a caller contract
  // checked by support::require.
  if (a.size() != b.size()) return support::err(HvError::operands_differ(a.size(), b.size()));
  support::require(out.size() == a.size(), "bsc::bind output size differs from its operands");
  // Chosen once on the first call; the list is ordered Portable, Avx2, Avx512, so back() is the
  // widest the processor has.
  static const XorKernel kBest = available_xor_kernels().back();
  xor_with(kBest, a, b, out);
  return {};
}

std::vector<XorKernel> available_xor_kernels() {
  std::vector<XorKernel> kernels{XorKernel::Portable};
  if (kHasAvx2) kernels.push_back(XorKernel::Avx2);
  if (kHasAvx512Bytes) kernels.push_back(XorKernel::Avx512);
  return kernels;
}

void xor_with(XorKernel kernel, Bytes a, Bytes b, std::span<uint8_t> out) {
  support::require(a.size() == b.size() && out.size() == a.size(),
                   "bsc::xor_with of unequal lengths");
  switch (kernel) {
    case XorKernel::Avx512:
      return xor_bytes_avx512(a.data(), b.data(), out.data(), a.size());
    case XorKernel::Avx2:
      return xor_bytes_avx2(a.data(), b.data(), out.data(), a.size());
    case XorKernel::Portable:
      // Portable, and any value outside the enumerators, reach the word-based loop below.
      break;
  }
  xor_bytes_base(a.data(), b.data(), out.data(), a.size());
}

void permute_impl(Bytes hv, int64_t shift, std::span<uint8_t> out) {
  support::require(out.size() == hv.size(), "bsc::permute_impl output size differs");
  const size_t len = hv.size();
  // An empty vector has nothing to rotate, and the modulo below would divide by zero.
  if (len == 0) return;
  // Work modulo n = 8 * len without overflowing: shift mod n via unsigned arithmetic.
  const uint64_t n = uint64_t(len) * 8;
  // The remainder keeps the sign of shift, so a negative r is moved into [0, n); e.g. len 2 (n 16)
  // and shift -3 give r -3, s 13, q 1, bit 5.
  int64_t r = shift % int64_t(n);
  uint64_t s = r < 0 ? uint64_t(r + int64_t(n)) : uint64_t(r);
  const size_t q = size_t(s / 8);  // whole bytes
  const unsigned bit = unsigned(s % 8);
  // out byte i takes its high bits from in[i - q] and its low bits from in[i - q - 1].
  for (size_t i = 0; i < len; ++i) {
    // Whole-byte part of the rotation: output byte i starts from input byte i - q, wrapping
    // around.
    size_t src = (i + len - q) % len;
    if (bit == 0) {
      out[i] = hv[src];
    } else {
      size_t prev = (src + len - 1) % len;
      // The right shift moves src's bits `bit` places later, the low `bit` bits of the preceding
      // byte fill the top, and the uint8_t cast drops whatever the left shift pushed above bit 7.
      // E.g. with len 2 and shift 3, out[0] = hv[0] >> 3 | hv[1] << 5, so the last three bits of
      // the vector become its first three.
      out[i] = uint8_t((hv[src] >> bit) | (hv[prev] << (8 - bit)));
    }
  }
}

HvResult<void> check_bundle_dimension(uint64_t d_bits) {
  // The expected value is the next multiple of 8 above d_bits; e.g. d_bits 12 reports expected 16,
  // got 12.
  if (d_bits % 8 != 0) return support::err(HvError::length_mismatch((d_bits / 8 + 1) * 8, d_bits));
  return {};
}

HvResult<void> check_bundle_input(uint64_t d_bits, size_t input_bytes) {
  // E.g. d_bits 80 wants 10-byte inputs, so a 9-byte input reports expected 10, got 9.
  if (input_bytes != d_bits / 8)
    return support::err(HvError::length_mismatch(d_bits / 8, input_bytes));
  return {};
}

HvResult<void> bundle_impl(std::span<const Bytes> inputs, uint64_t d_bits, std::span<uint8_t> out) {
  // The dimension is checked before any input, and inputs are checked in order, so the first
  // failing check is the error returned.
  ZV_TRY(check_bundle_dimension(d_bits));
  for (Bytes in : inputs) ZV_TRY(check_bundle_input(d_bits, in.size()));
  const size_t nbytes = size_t(d_bits / 8);
  support::require(out.size() == nbytes, "bsc::bundle_impl output size differs");
  // No inputs, or d_bits 0, yields an all-zero output without building a counter.
  if (inputs.empty() || nbytes == 0) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return {};
  }
  // Counting position-wise is independent of byte order, so words are taken in native
  // order and stored back the same way.
  const size_t words = (nbytes + 7) / 8;
  const uint64_t n = inputs.size();
  // n inputs give counts of at most n, so bit_width(n) planes suffice; e.g. 5 inputs need 3
  // planes. Word w of plane p is stored at p * words + w.
  const size_t nplanes = std::bit_width(n);
  std::vector<uint64_t> planes(nplanes * words, 0);
  if (kHasAvx2) {
    count_inputs_avx2(inputs, nbytes, words, planes.data(), nplanes);
  } else {
    count_inputs_base(inputs, nbytes, words, planes.data(), nplanes);
  }
  std::vector<uint64_t> majority(words);
  // (n + 1) / 2 makes ties count as 1: n 4 gives threshold 2, and n 5 gives 3.
  counter_at_least(planes.data(), nplanes, words, (n + 1) / 2, majority.data());
  // Copies only nbytes, which drops the padding bytes of the last word.
  std::memcpy(out.data(), majority.data(), nbytes);
  return {};
}

std::vector<PopcountKernel> available_popcount_kernels() {
  std::vector<PopcountKernel> kernels{PopcountKernel::Portable};
  if (kHasPopcnt) kernels.push_back(PopcountKernel::Popcnt);
  if (kHasAvx512Popcount) kernels.push_back(PopcountKernel::Avx512);
  return kernels;
}

uint64_t xor_popcount_with(PopcountKernel kernel, Bytes a, Bytes b) {
  support::require(a.size() == b.size(), "bsc::xor_popcount of unequal lengths");
  switch (kernel) {
    case PopcountKernel::Avx512:
      return xor_popcount_avx512(a.data(), b.data(), a.size());
    case PopcountKernel::Popcnt:
      return xor_popcount_hw(a.data(), b.data(), a.size());
    case PopcountKernel::Portable:
      break;
  }
  // Portable, and any value outside the enumerators, use the std::popcount loop.
  return xor_popcount_soft(a.data(), b.data(), a.size());
}

uint64_t xor_popcount(Bytes a, Bytes b) {
  // Chosen once on the first call; back() is the widest kernel listed.
  static const PopcountKernel kBest = available_popcount_kernels().back();
  return xor_popcount_with(kBest, a, b);
}

double hamming(Bytes a, Bytes b) {
  if (a.size() != b.size()) return 1.0;
  if (a.empty()) return 0.0;
  // Divides by the bit count; e.g. 2-byte vectors differing in 4 bits give 4 / 16 = 0.25.
  return double(xor_popcount(a, b)) / double(8 * uint64_t(a.size()));
}

double cosine_packed(Bytes a, Bytes b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  const double bits = double(8 * uint64_t(a.size()));
  // With d differing bits out of N, the result is (N - 2d) / N: 1.0 when identical, -1.0 when
  // complementary, and 0.5 for 4 of 16 bits differing.
  return (bits - 2.0 * double(xor_popcount(a, b))) / bits;
}

}  // namespace kelvo_hd::bsc
