// The AVX-512 kernel: one register holds a table block's eight models, so a tile is eight
// rows against eight columns, each lane summing its own entry in pair order.
// Only what is called through avx512_kernel runs; nothing here may be shared inline code.
#include <immintrin.h>

#include "matrix/distance_table.h"

namespace segdrms {
namespace {

void block_distances(const block_coords& c, const segment_table& segments, double* out,
                     std::ptrdiff_t run_stride) noexcept {
  for_each_pair(segments, out, run_stride, [&c](int p, int q, double* lanes) {
    __m512d d2 = _mm512_setzero_pd();
    for (int k = 0; k < 3; ++k) {
      const __m512d d = _mm512_sub_pd(_mm512_load_pd(c.at(p, k)), _mm512_load_pd(c.at(q, k)));
      d2 = _mm512_add_pd(d2, _mm512_mul_pd(d, d));
    }
    // The all-lanes masked form: the plain one trips a false uninitialized warning in GCC 12.
    _mm512_store_pd(lanes, _mm512_maskz_sqrt_pd(0xff, d2));
  });
}

// A register of row i's entries against eight columns goes to row i of the matrix; in a
// triangle its transpose gives column i's entries, (i.., j), as well. row0 and col0 are the
// blocks' first models, counted from 0.
void put_tile(const __m512d (&s)[k_lanes], const sweep_args& a, int row0, int col0) noexcept {
  const int n = a.n;
  const int rows = n - row0 < k_lanes ? n - row0 : k_lanes;
  const int cols = n - col0 < k_lanes ? n - col0 : k_lanes;
  const auto row_mask = static_cast<__mmask8>((1u << rows) - 1);
  const auto col_mask = static_cast<__mmask8>((1u << cols) - 1);
  for (int r = 0; r < rows; ++r) {
    _mm512_mask_storeu_pd(a.matrix + (row0 - a.row_origin + r) * a.stride + (col0 - a.col_origin),
                          col_mask, s[r]);
  }
  if (!a.triangle) return;
  double* matrix = a.matrix;
  // All-lanes masked forms throughout, for the reason given at the root in block_distances.
  __m512d pair[k_lanes];  // rows 2k and 2k + 1 interleaved
  for (int k = 0; k < k_lanes; k += 2) {
    pair[k] = _mm512_maskz_unpacklo_pd(0xff, s[k], s[k + 1]);
    pair[k + 1] = _mm512_maskz_unpackhi_pd(0xff, s[k], s[k + 1]);
  }
  __m512d quad[k_lanes];  // four rows of columns {c, c + 4}
  for (int k = 0; k < 2; ++k) {
    for (int h = 0; h < 2; ++h) {
      quad[4 * k + 2 * h] =
          _mm512_maskz_shuffle_f64x2(0xff, pair[4 * k + h], pair[4 * k + h + 2], 0x88);
      quad[4 * k + 2 * h + 1] =
          _mm512_maskz_shuffle_f64x2(0xff, pair[4 * k + h], pair[4 * k + h + 2], 0xdd);
    }
  }
  // quad[0]: columns 0 and 4 of rows 0-3, quad[1]: 2 and 6, quad[2]: 1 and 5, quad[3]: 3, 7.
  constexpr int first_col[4] = {0, 2, 1, 3};
  for (int q = 0; q < 4; ++q) {
    const int c = first_col[q];
    const __m512d low = _mm512_maskz_shuffle_f64x2(0xff, quad[q], quad[q + 4], 0x88);
    const __m512d high = _mm512_maskz_shuffle_f64x2(0xff, quad[q], quad[q + 4], 0xdd);
    if (c < cols) _mm512_mask_storeu_pd(matrix + (col0 + c) * a.stride + row0, row_mask, low);
    if (c + 4 < cols) {
      _mm512_mask_storeu_pd(matrix + (col0 + c + 4) * a.stride + row0, row_mask, high);
    }
  }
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
    const __m512d npair = _mm512_set1_pd(a.divisor);
#pragma GCC unroll 8
    for (int r = 0; r < k_lanes; ++r) s[r] = _mm512_maskz_sqrt_pd(0xff, _mm512_div_pd(s[r], npair));
    put_tile(s, a, rb * k_lanes, cb * k_lanes);
    return;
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
