// The AVX2 kernel: a table block's eight models fill two registers, so a tile is four rows
// against eight columns, each lane summing its own entry in pair order.
// Only what is called through avx2_kernel runs; nothing here may be shared inline code.
#include <immintrin.h>

#include "matrix/distance_table.h"

namespace segdrms {
namespace {

constexpr int k_half = k_lanes / 2;  // lanes per register

void block_distances(const block_coords& c, double* out) noexcept {
  int t = 0;  // pair within the run
  for (int a = 0; a < k_nseg; ++a) {
    for (int b = a + 1; b < k_nseg; ++b) {
      for (int p = ps[a]; p <= pe[a]; ++p) {
        for (int q = ps[b]; q <= pe[b]; ++q) {
          for (int h = 0; h < k_lanes; h += k_half) {
            __m256d d2 = _mm256_setzero_pd();
            for (int k = 0; k < 3; ++k) {
              const __m256d d = _mm256_sub_pd(_mm256_load_pd(&c.x[p - 1][k][h]),
                                              _mm256_load_pd(&c.x[q - 1][k][h]));
              d2 = _mm256_add_pd(d2, _mm256_mul_pd(d, d));
            }
            _mm256_store_pd(out + t * k_lanes + h, _mm256_sqrt_pd(d2));
          }
          if (++t == k_pair_block) {
            out += k_run_stride;
            t = 0;
          }
        }
      }
    }
  }
}

constexpr int k_tile_rows = 4;

// Four rows of row block rows against column block cols over one run. While it computes,
// the panels the next tiles need are fetched: the next column panel from memory, the next
// row panel from L2. On the last run each sum becomes its entry, root of the mean square.
void tile(const double* rows, const double* cols, double* sums, const double* next_rows,
          const double* next_cols, bool first, bool last) noexcept {
  __m256d lo[k_tile_rows];
  __m256d hi[k_tile_rows];
#pragma GCC unroll 4
  for (int r = 0; r < k_tile_rows; ++r) {
    lo[r] = first ? _mm256_setzero_pd() : _mm256_load_pd(sums + r * k_sum_stride);
    hi[r] = first ? _mm256_setzero_pd() : _mm256_load_pd(sums + r * k_sum_stride + k_half);
  }
  for (int t = 0; t < k_pair_block; ++t) {
    _mm_prefetch(reinterpret_cast<const char*>(next_cols + t * k_lanes), _MM_HINT_T2);
    _mm_prefetch(reinterpret_cast<const char*>(next_rows + t * k_lanes), _MM_HINT_T0);
    const __m256d dj_lo = _mm256_load_pd(cols + t * k_lanes);
    const __m256d dj_hi = _mm256_load_pd(cols + t * k_lanes + k_half);
    const double* di = rows + t * k_lanes;
#pragma GCC unroll 4
    for (int r = 0; r < k_tile_rows; ++r) {
      // The square is rounded before it is added: never fused into the sum.
      const __m256d bi = _mm256_broadcast_sd(di + r);
      const __m256d dev_lo = _mm256_sub_pd(dj_lo, bi);
      const __m256d dev_hi = _mm256_sub_pd(dj_hi, bi);
      lo[r] = _mm256_add_pd(lo[r], _mm256_mul_pd(dev_lo, dev_lo));
      hi[r] = _mm256_add_pd(hi[r], _mm256_mul_pd(dev_hi, dev_hi));
    }
  }
  if (last) {
    const __m256d npair = _mm256_set1_pd(k_npair_real);
#pragma GCC unroll 4
    for (int r = 0; r < k_tile_rows; ++r) {
      lo[r] = _mm256_sqrt_pd(_mm256_div_pd(lo[r], npair));
      hi[r] = _mm256_sqrt_pd(_mm256_div_pd(hi[r], npair));
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < k_tile_rows; ++r) {
    _mm256_store_pd(sums + r * k_sum_stride, lo[r]);
    _mm256_store_pd(sums + r * k_sum_stride + k_half, hi[r]);
  }
}

// Column block outer: its panel stays in L1 while every row block of the group uses it.
// Both halves of a row block share its panel's cache lines.
void sweep(const sweep_args& a) noexcept {
  const int last_block = a.first_block + a.row_blocks - 1;
  for (int cb = a.first_block; cb < a.col_blocks; ++cb) {
    const double* cols = a.run + cb * k_panel_size;
    const double* next_cols = cb + 1 < a.col_blocks ? cols + k_panel_size : cols;
    const int top = cb < last_block ? cb : last_block;
    for (int rb = a.first_block; rb <= top; ++rb) {
      const double* rows = a.run + rb * k_panel_size;
      const double* next_rows = a.run + (rb < top ? rb + 1 : a.first_block) * k_panel_size;
      double* sums = a.sums + (rb - a.first_block) * k_lanes * k_sum_stride + cb * k_lanes;
      for (int h = 0; h < k_lanes; h += k_tile_rows) {
        tile(rows + h, cols, sums + h * k_sum_stride, next_rows, next_cols, a.first, a.last);
      }
    }
  }
}

}  // namespace

const fast_kernel avx2_kernel{block_distances, sweep};

}  // namespace segdrms
