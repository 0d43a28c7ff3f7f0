// The AVX2 kernel: a table block's eight models fill two registers, so a tile is four rows
// against eight columns, each lane summing its own entry in pair order.
// Only what is called through avx2_kernel runs; nothing here may be shared inline code.
#include <immintrin.h>

#include "matrix/distance_table.h"

namespace segdrms {
namespace {

constexpr int k_half = k_lanes / 2;  // lanes per register

void block_distances(const block_coords& c, const segment_table& segments, double* out,
                     std::ptrdiff_t run_stride) noexcept {
  for_each_pair(segments, out, run_stride, [&c](int p, int q, double* lanes) {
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

// Lanes 0..count - 1 of a store mask.
__m256i first_lanes(int count) noexcept {
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3));
}

// rows a[0..3] of four lanes become columns c[0..3].
void transpose(const __m256d (&a)[k_tile_rows], __m256d (&c)[k_tile_rows]) noexcept {
  const __m256d t0 = _mm256_unpacklo_pd(a[0], a[1]);
  const __m256d t1 = _mm256_unpackhi_pd(a[0], a[1]);
  const __m256d t2 = _mm256_unpacklo_pd(a[2], a[3]);
  const __m256d t3 = _mm256_unpackhi_pd(a[2], a[3]);
  c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Row i's entries against eight columns go to row i of the matrix; in a triangle the
// transpose gives column i's entries, (i.., j), as well. row0 and col0 are the first row
// and column, counted from 0.
void put_tile(const __m256d (&lo)[k_tile_rows], const __m256d (&hi)[k_tile_rows],
              const sweep_args& a, int row0, int col0) noexcept {
  const int n = a.n;
  const int rows = n - row0 < k_tile_rows ? n - row0 : k_tile_rows;
  if (rows <= 0) return;
  const int cols = n - col0 < k_lanes ? n - col0 : k_lanes;
  const __m256i lo_mask = first_lanes(cols);
  const __m256i hi_mask = first_lanes(cols - k_half);
  for (int r = 0; r < rows; ++r) {
    double* out = a.matrix + (row0 - a.row_origin + r) * a.stride + (col0 - a.col_origin);
    _mm256_maskstore_pd(out, lo_mask, lo[r]);
    _mm256_maskstore_pd(out + k_half, hi_mask, hi[r]);
  }
  if (!a.triangle) return;
  __m256d c_lo[k_tile_rows];
  __m256d c_hi[k_tile_rows];
  transpose(lo, c_lo);
  transpose(hi, c_hi);
  const __m256i row_mask = first_lanes(rows);
  for (int l = 0; l < cols; ++l) {
    _mm256_maskstore_pd(a.matrix + (col0 + l) * a.stride + row0, row_mask,
                        l < k_half ? c_lo[l] : c_hi[l - k_half]);
  }
}

// Four rows (from row h of row block rb) against column block cb over one run. While it
// computes, the panels the next tiles need are fetched: the next column panel from memory,
// the next row panel from L2. On the last run each sum becomes its entry, the root of the
// mean square, written into the matrix.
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
    // Fresh arrays for the entries: the sums stay out of memory inside the loop.
    const __m256d npair = _mm256_set1_pd(a.divisor);
    __m256d entry_lo[k_tile_rows];
    __m256d entry_hi[k_tile_rows];
#pragma GCC unroll 4
    for (int r = 0; r < k_tile_rows; ++r) {
      entry_lo[r] = _mm256_sqrt_pd(_mm256_div_pd(lo[r], npair));
      entry_hi[r] = _mm256_sqrt_pd(_mm256_div_pd(hi[r], npair));
    }
    put_tile(entry_lo, entry_hi, a, rb * k_lanes + h, cb * k_lanes);
    return;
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
