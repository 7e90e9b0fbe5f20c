/*
 * Matrix products over 32-column panels. pack lays a weight matrix out as column panels, and
 * panel_product and packed_product multiply a row-major A by such panels. Both go through a kernel
 * chosen once, at first use, from what the CPU supports: AVX-512, AVX2 or portable. Within one
 * kernel each output is a single sum over k in order, so it does not depend on how rows are
 * blocked or chunked. kernel_name, supported_kernels and panel_product_with expose the choice so
 * each runnable kernel can be inspected and exercised.
 */
#include "zavmir_embed_core/gemm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zavmir_embed_core::gemm {
namespace {

// MR rows x 32 columns, accumulated in NV vectors of W floats per row. Written with GCC
// vector types and inlined into per-ISA entry points, which decide the register width.
template <int MR, int W>
__attribute__((always_inline)) inline void micro(std::size_t k, const float* a, std::size_t lda,
                                                 const float* b, std::size_t ldb, float* c,
                                                 std::size_t ldc, std::size_t cols) {
  // A GCC vector of W floats (W * 4 bytes); W = 16 gives 64 bytes, one AVX-512 register.
  typedef float V __attribute__((vector_size(W * 4)));
  // Vectors per panel row: 32 / W, which is 2 for AVX-512, 4 for AVX2 and 8 for the portable
  // kernel.
  constexpr int NV = static_cast<int>(kPanel) / W;
  V acc[MR][NV];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) acc[r][v] = V{};
  // Step t loads row t of the panel and adds a[r][t] times it to row r's accumulators. Output (r,
  // j) thus sums a[r][t] * b[t][j] for t from 0 upward.
  for (std::size_t t = 0; t < k; ++t) {
    V bv[NV];
#pragma GCC unroll 8
    // memcpy loads the vector without requiring b to be vector-aligned. All 32 columns are read
    // even when cols < 32, so b needs 32 readable floats per row.
    for (int v = 0; v < NV; ++v) std::memcpy(&bv[v], b + t * ldb + v * W, sizeof(V));
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const float s = a[r * lda + t];
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) acc[r][v] += s * bv[v];
    }
  }
  // A partial panel goes through tmp so that only cols floats reach each row of c. Attention
  // scores of length 40, for example, end with a panel of cols 8.
  if (cols == kPanel) {
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) std::memcpy(c + r * ldc + v * W, &acc[r][v], sizeof(V));
  } else {
    for (int r = 0; r < MR; ++r) {
      float tmp[kPanel];
      for (int v = 0; v < NV; ++v) std::memcpy(tmp + v * W, &acc[r][v], sizeof(V));
      std::memcpy(c + r * ldc, tmp, cols * sizeof(float));
    }
  }
}

// Size of the slice of A that packed_product keeps hot while every panel passes over it.
constexpr std::size_t kRowChunkBytes = 256 * 1024;

using PanelFn = void (*)(std::size_t, std::size_t, const float*, std::size_t, const float*,
                         std::size_t, float*, std::size_t, std::size_t);

// Rows in blocks of MR, then one smaller block for the rest.
template <int MR, int W>
__attribute__((always_inline)) inline void rows_loop(std::size_t rows, std::size_t k,
                                                     const float* a, std::size_t lda,
                                                     const float* b, std::size_t ldb, float* c,
                                                     std::size_t ldc, std::size_t cols) {
  std::size_t r = 0;
  // Whole blocks of MR rows first.
  for (; r + MR <= rows; r += MR) micro<MR, W>(k, a + r * lda, lda, b, ldb, c + r * ldc, ldc, cols);
  // With MR 1 every row is handled above, so there is no remainder.
  if constexpr (MR > 1) {
    // The remaining rows in one block of their exact size (each row's sum is the same
    // whatever the block size).
    const std::size_t rest = rows - r;
    a += r * lda;
    c += r * ldc;
    // The fold expression runs micro with exactly rest rows, matching one of 1..MR-1; rest 0
    // matches none. For example, 29 rows with MR 12 run two blocks of 12 and then micro<5>.
    [&]<std::size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
      ((rest == I + 1 ? (micro<static_cast<int>(I) + 1, W>(k, a, lda, b, ldb, c, ldc, cols), true)
                      : false) ||
       ...);
    }
    (std::make_index_sequence<MR - 1>{});
  }
}

// 12 rows by 2 vectors gives 24 accumulators plus 2 panel vectors.
__attribute__((target("avx512f,fma"))) void panel_avx512(std::size_t rows, std::size_t k,
                                                         const float* a, std::size_t lda,
                                                         const float* b, std::size_t ldb, float* c,
                                                         std::size_t ldc, std::size_t cols) {
  rows_loop<12, 16>(rows, k, a, lda, b, ldb, c, ldc, cols);
}

// 3 rows by 4 eight-float vectors gives 12 accumulators.
__attribute__((target("avx2,fma"))) void panel_avx2(std::size_t rows, std::size_t k, const float* a,
                                                    std::size_t lda, const float* b,
                                                    std::size_t ldb, float* c, std::size_t ldc,
                                                    std::size_t cols) {
  rows_loop<3, 8>(rows, k, a, lda, b, ldb, c, ldc, cols);
}

// One row of eight 4-float vectors, with no instruction set required.
void panel_portable(std::size_t rows, std::size_t k, const float* a, std::size_t lda,
                    const float* b, std::size_t ldb, float* c, std::size_t ldc, std::size_t cols) {
  rows_loop<1, 4>(rows, k, a, lda, b, ldb, c, ldc, cols);
}

struct Kernel {
  PanelFn fn;
  const char* name;
};

std::vector<Kernel> runnable_kernels() {
  // Initialises the CPU feature data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  std::vector<Kernel> out;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma"))
    out.push_back({panel_avx512, "avx512"});
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    out.push_back({panel_avx2, "avx2"});
  // The portable kernel is always appended last, so the list is never empty and its front is the
  // widest kernel the CPU runs.
  out.push_back({panel_portable, "portable"});
  return out;
}

Kernel select_kernel() { return runnable_kernels().front(); }

const Kernel& kernel() {
  // Chosen once on first use; the static's initialisation is thread-safe.
  static const Kernel k = select_kernel();
  return k;
}

}  // namespace

// Pairs with aligned_alloc in allocate.
void FreeDeleter::operator()(float* p) const { std::free(p); }

AlignedFloats allocate(std::size_t count) {
  // aligned_alloc needs a size that is a multiple of the alignment, so bytes are rounded up to 64.
  // For example, count 10 gives 40 bytes, rounded to 64, and count 0 requests 64 bytes.
  std::size_t bytes = (count * sizeof(float) + 63) / 64 * 64;
  return AlignedFloats(static_cast<float*>(std::aligned_alloc(64, bytes ? bytes : 64)));
}

bool pack(const float* w, std::size_t out, std::size_t in, PackedMatrix& packed) {
  packed.data = allocate(out * in);
  // On allocation failure, out and in keep their previous values.
  if (!packed.data) return false;
  packed.out = out;
  packed.in = in;
  float* dst = packed.data.get();
  // Panel p holds weight rows p*32..p*32+31 as its columns: element (t, j) goes to dst[p*in*32 +
  // t*32 + j] from w[(p*32+j)*in + t].
  for (std::size_t p = 0; p < out / kPanel; ++p)
    for (std::size_t j = 0; j < kPanel; ++j) {
      const float* row = w + (p * kPanel + j) * in;
      float* col = dst + p * in * kPanel + j;
      for (std::size_t t = 0; t < in; ++t) col[t * kPanel] = row[t];
    }
  return true;
}

void panel_product(std::size_t rows, std::size_t k, const float* a, std::size_t lda, const float* b,
                   std::size_t ldb, float* c, std::size_t ldc, std::size_t cols) {
  kernel().fn(rows, k, a, lda, b, ldb, c, ldc, cols);
}

void packed_product(std::size_t rows, const float* a, std::size_t lda, const PackedMatrix& w,
                    std::size_t first_panel, std::size_t panels, float* c, std::size_t ldc) {
  // Rows in chunks whose slice of A stays in the L2 cache while every panel passes over it.
  const PanelFn fn = kernel().fn;
  // Rows whose A slice fits in 256 KiB, rounded down to a multiple of 12, with at least 12. For
  // w.in 384 this gives 262144 / 1536 = 170, so 168 rows; for 1536 it gives 42, so 36 rows.
  const std::size_t chunk =
      std::max<std::size_t>(12, (kRowChunkBytes / (w.in * sizeof(float))) / 12 * 12);
  for (std::size_t r = 0; r < rows; r += chunk) {
    const std::size_t n = std::min(chunk, rows - r);
    // Panel p writes output columns p*32..p*32+31 of the chunk's rows.
    for (std::size_t p = first_panel; p < first_panel + panels; ++p)
      fn(n, w.in, a + r * lda, lda, w.panel(p), kPanel, c + r * ldc + p * kPanel, ldc, kPanel);
  }
}

const char* kernel_name() { return kernel().name; }

// Names in preference order, widest kernel first.
std::vector<const char*> supported_kernels() {
  std::vector<const char*> names;
  for (const Kernel& k : runnable_kernels()) names.push_back(k.name);
  return names;
}

// Runs the named kernel only if this CPU supports it. Otherwise it returns false and leaves c
// untouched.
bool panel_product_with(const char* name, std::size_t rows, std::size_t k, const float* a,
                        std::size_t lda, const float* b, std::size_t ldb, float* c, std::size_t ldc,
                        std::size_t cols) {
  for (const Kernel& kern : runnable_kernels())
    if (std::strcmp(kern.name, name) == 0) {
      kern.fn(rows, k, a, lda, b, ldb, c, ldc, cols);
      return true;
    }
  return false;
}

}  // namespace zavmir_embed_core::gemm
