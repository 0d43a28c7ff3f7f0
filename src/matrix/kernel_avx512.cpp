// The AVX-512 kernel: one register holds a table block's eight models, so a tile is eight
// rows against eight columns, each lane summing its own entry in pair order.
// Only what is called through avx512_kernel runs; nothing here may be shared inline code.
#include <immintrin.h>

#include "matrix/distance_table.h"

namespace segdrms {
namespace {

void block_distances(const block_coords& c, const segment_table& segments, int first_run,
                     int run_end, double* out, std::ptrdiff_t run_stride) noexcept {
  for_each_pair(segments, first_run, run_end, out, run_stride, [&c](int p, int q, double* lanes) {
    __m512d d2 = _mm512_setzero_pd();
    for (int k = 0; k < 3; ++k) {
      const __m512d d = _mm512_sub_pd(_mm512_load_pd(c.at(p, k)), _mm512_load_pd(c.at(q, k)));
      d2 = _mm512_add_pd(d2, _mm512_mul_pd(d, d));
    }
    // The all-lanes masked form: the plain one trips a false uninitialized warning in GCC 12.
    _mm512_store_pd(lanes, _mm512_maskz_sqrt_pd(0xff, d2));
  });
}

// The tile of row block rb against column block cb over one run. While it computes,
// the panels the next tiles need are fetched: the next column panel from memory, the next
// row panel from L2. On the last run each sum becomes its entry, root of the mean square.
void tile(const sweep_args& a, int rb, int cb, const double* next_rows,
          const double* next_cols) noexcept {
  const double* rows = a.run + rb * k_panel_size;
  const double* cols = a.run + cb * k_panel_size;
  double* sums =
      a.sums + (rb - a.first_block) * k_lanes * k_sum_stride + (cb - a.first_col) * k_lanes;
  __m512d s[k_lanes];
#pragma GCC unroll 8
  for (int r = 0; r < k_lanes; ++r)
    s[r] = a.first ? _mm512_setzero_pd() : _mm512_load_pd(sums + r * k_sum_stride);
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
  if (a.last) {
    // The entries, the roots of the mean squares, in the sums' places.
    const __m512d npair = _mm512_set1_pd(a.divisor);
#pragma GCC unroll 8
    for (int r = 0; r < k_lanes; ++r) s[r] = _mm512_maskz_sqrt_pd(0xff, _mm512_div_pd(s[r], npair));
  }
#pragma GCC unroll 8
  for (int r = 0; r < k_lanes; ++r) _mm512_store_pd(sums + r * k_sum_stride, s[r]);
}

void sweep(const sweep_args& a) noexcept {
  sweep_tiles(a, [&a](int rb, int cb, const double* next_rows, const double* next_cols) {
    tile(a, rb, cb, next_rows, next_cols);
  });
}

}  // namespace

const fast_kernel avx512_kernel{block_distances, sweep};

}  // namespace segdrms
