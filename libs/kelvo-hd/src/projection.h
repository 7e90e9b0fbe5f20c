#pragma once
// The fixed random projection from a 384-dimensional embedding to a 10000-bit binary
// spatter code, and the projection matrix it uses.
//
// Matrix file ("projection.bin", also the data built into the module):
//   offset  size        content
//   0       15,360,000  384 x 10000 float32, little-endian, row-major
//                       (row j = elements j * 10000 .. j * 10000 + 9999)
// Its SHA-256 must equal kLockedDigest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelvo_hd/errors.h"
#include "kelvo_hd/project_kernel.h"

namespace kelvo_hd::projection {

inline constexpr size_t kRows = 384;
inline constexpr size_t kCols = 10000;
inline constexpr size_t kMatrixBytes = kRows * kCols * sizeof(float);  // 15,360,000
inline constexpr size_t kOutputBytes = kCols / 8;                      // 1250
inline constexpr std::string_view kLockedDigest =
    "6e874e5b7c1252be2a3b769a1ca0cab863846bc91e2c323c09ef9f39c41e51e1";
inline constexpr const char* kFixturesEnv = "ZAVMIR_HDC_FIXTURES";
inline constexpr const char* kOverrideFileName = "projection.bin";

using Code = std::array<uint8_t, kOutputBytes>;

// A decoded matrix. Its values live in pages of their own, aligned to 2 MiB with huge pages
// requested (read-only once filled): every projection reads all 15 MB, and on 4 KiB pages
// (the module's own data, or a plain heap copy) that is some 3750 pages, more than the TLB
// holds. Where such pages cannot be had, the data built into the module is used in place
// and an override is copied to the heap.
struct Matrix {
  struct Unmap {
    void operator()(float* values) const;
  };
  std::unique_ptr<float, Unmap> mapped;
  std::vector<float> owned;
  const float* values = nullptr;  // kRows * kCols values
};

// The matrix data built into the module.
std::span<const uint8_t> embedded_bytes();

// The file "projection.bin" in the directory named by ZAVMIR_HDC_FIXTURES, when the
// variable is set and the file can be read; otherwise nothing.
std::optional<std::vector<uint8_t>> override_bytes();

// Checks length and digest (an internal fault on either) and decodes the values into a
// Matrix (see there for where they live).
Matrix decode_matrix(std::span<const uint8_t> bytes);

// The process's matrix, loaded and checked on first use; concurrent first callers wait for
// one load. A failed load throws the internal fault and leaves the matrix unloaded, so the
// next call tries again.
const float* matrix();

// Sign of emb times P, packed MSB first (bit k set when acc_k >= 0).
HvResult<Code> project(std::span<const float> emb);
// The same with a chosen kernel (for tests of kernel equivalence).
HvResult<Code> project_with(project_kernel::Kernel kernel, std::span<const float> emb);

}  // namespace kelvo_hd::projection
