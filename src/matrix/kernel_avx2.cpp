// The AVX2 kernel: a table block's eight models fill two registers, so a tile is four rows
// against eight columns, each lane summing its own entry in pair order.
// Only what is called through avx2_kernel runs; nothing here may be shared inline code.
#include <immintrin.h>

#include "matrix/distance_table.h"

namespace segdrms {
namespace {

constexpr int k_half = k_lanes / 2;  // lanes per register

void block_distances(const block_coords& c, const segment_table& segments, int first_run,
                     int run_end, double* out, std::ptrdiff_t run_stride) noexcept {
  for_each_pair(segments, first_run, run_end, out, run_stride, [&c](int p, int q, double* lanes) {
    for (int h = 0; h < k_lanes; h += k_half) {
      __m256d d2 = _mm256_setzero_pd();
      for (int k = 0; k < 3; ++k) {
        const __m256d d =
            _mm256_sub_pd(_mm256_load_pd(c.at(p, k) + h), _mm256_load_pd(c.at(q, k) + h));
        d2 = _mm256_add_pd(d2, _mm256_mul_pd(d, d));
      }
      _mm256_store_pd(lanes + h, _mm256_sqrt_pd(d2));
    }
  });
}

constexpr int k_tile_rows = 4;

// Four rows (from row h of row block rb) against column block cb over one run. While it
// computes, the panels the next tiles need are fetched: the next column panel from memory,
// the next row panel from L2. On the last run each sum becomes its entry, the root of the
// mean square, in the sums' place.
void tile(const sweep_args& a, int rb, int h, int cb, const double* next_rows,
          const double* next_cols) noexcept {
  const double* rows = a.run + rb * k_panel_size + h;
  const double* cols = a.run + cb * k_panel_size;
  double* sums =
      a.sums + ((rb - a.first_block) * k_lanes + h) * k_sum_stride + (cb - a.first_col) * k_lanes;
  __m256d lo[k_tile_rows];
  __m256d hi[k_tile_rows];
#pragma GCC unroll 4
  for (int r = 0; r < k_tile_rows; ++r) {
    lo[r] = a.first ? _mm256_setzero_pd() : _mm256_load_pd(sums + r * k_sum_stride);
    hi[r] = a.first ? _mm256_setzero_pd() : _mm256_load_pd(sums + r * k_sum_stride + k_half);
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
  if (a.last) {
    // The entries, the roots of the mean squares, in the sums' places.
    const __m256d npair = _mm256_set1_pd(a.divisor);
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

// A block of eight rows is two tiles of k_tile_rows; both share its panel's cache lines.
void sweep(const sweep_args& a) noexcept {
  sweep_tiles(a, [&a](int rb, int cb, const double* next_rows, const double* next_cols) {
    for (int h = 0; h < k_lanes; h += k_tile_rows) tile(a, rb, h, cb, next_rows, next_cols);
  });
}

}  // namespace

const fast_kernel avx2_kernel{block_distances, sweep};

}  // namespace segdrms
