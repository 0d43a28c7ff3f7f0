// The AVX-512 kernel: one register holds a table block's eight models, so a tile is eight
// rows against eight columns, each lane summing its own entry in pair order.
// Only what is called through avx512_kernel runs; nothing here may be shared inline code.
#include <immintrin.h>

#include "matrix/distance_table.h"

namespace segdrms {
namespace {

void block_distances(const block_coords& c, double* out) noexcept {
  int t = 0;  // pair within the run
  for (int a = 0; a < k_nseg; ++a) {
    for (int b = a + 1; b < k_nseg; ++b) {
      for (int p = ps[a]; p <= pe[a]; ++p) {
        for (int q = ps[b]; q <= pe[b]; ++q) {
          __m512d d2 = _mm512_setzero_pd();
          for (int k = 0; k < 3; ++k) {
            const __m512d d =
                _mm512_sub_pd(_mm512_load_pd(c.x[p - 1][k]), _mm512_load_pd(c.x[q - 1][k]));
            d2 = _mm512_add_pd(d2, _mm512_mul_pd(d, d));
          }
          // The all-lanes masked form: the plain one trips a false uninitialized warning in GCC 12.
          _mm512_store_pd(out + t * k_lanes, _mm512_maskz_sqrt_pd(0xff, d2));
          if (++t == k_pair_block) {
            out += k_run_stride;
            t = 0;
          }
        }
      }
    }
  }
}

// The tile of row block rows against column block cols over one run. While it computes,
// the panels the next tiles need are fetched: the next column panel from memory, the next
// row panel from L2. On the last run each sum becomes its entry, root of the mean square.
void tile(const double* rows, const double* cols, double* sums, const double* next_rows,
          const double* next_cols, bool first, bool last) noexcept {
  __m512d s[k_lanes];
#pragma GCC unroll 8
  for (int r = 0; r < k_lanes; ++r)
    s[r] = first ? _mm512_setzero_pd() : _mm512_load_pd(sums + r * k_sum_stride);
  for (int t = 0; t < k_pair_block; ++t) {
    _mm_prefetch(reinterpret_cast<const char*>(next_cols + t * k_lanes), _MM_HINT_T2);
    _mm_prefetch(reinterpret_cast<const char*>(next_rows + t * k_lanes), _MM_HINT_T0);
    const __m512d dj = _mm512_load_pd(cols + t * k_lanes);
    const double* di = rows + t * k_lanes;
#pragma GCC unroll 8
    for (int r = 0; r < k_lanes; ++r) {
      // The square is rounded before it is added: never fused into the sum.
      const __m512d dev = _mm512_sub_pd(dj, _mm512_set1_pd(di[r]));
      s[r] = _mm512_add_pd(s[r], _mm512_mul_pd(dev, dev));
    }
  }
  if (last) {
    const __m512d npair = _mm512_set1_pd(k_npair_real);
#pragma GCC unroll 8
    for (int r = 0; r < k_lanes; ++r) s[r] = _mm512_maskz_sqrt_pd(0xff, _mm512_div_pd(s[r], npair));
  }
#pragma GCC unroll 8
  for (int r = 0; r < k_lanes; ++r) _mm512_store_pd(sums + r * k_sum_stride, s[r]);
}

// Column block outer: its panel stays in L1 while every row block of the group uses it.
void sweep(const sweep_args& a) noexcept {
  const int last_block = a.first_block + a.row_blocks - 1;
  for (int cb = a.first_block; cb < a.col_blocks; ++cb) {
    const double* cols = a.run + cb * k_panel_size;
    const double* next_cols = cb + 1 < a.col_blocks ? cols + k_panel_size : cols;
    const int top = cb < last_block ? cb : last_block;
    for (int rb = a.first_block; rb <= top; ++rb) {
      const double* next_rows = a.run + (rb < top ? rb + 1 : a.first_block) * k_panel_size;
      double* sums = a.sums + (rb - a.first_block) * k_lanes * k_sum_stride + cb * k_lanes;
      tile(a.run + rb * k_panel_size, cols, sums, next_rows, next_cols, a.first, a.last);
    }
  }
}

}  // namespace

const fast_kernel avx512_kernel{block_distances, sweep};

}  // namespace segdrms
