// The portable blocked kernel: the wide kernels' tiles in plain C++ over the eight lanes,
// for machines without AVX2. Each lane sums its own entry in pair order.
#include <cmath>

#include "matrix/distance_table.h"

namespace segdrms {
namespace {

void block_distances(const block_coords& c, const segment_table& segments, int first_run,
                     int run_end, double* out, std::ptrdiff_t run_stride) noexcept {
  for_each_pair(segments, first_run, run_end, out, run_stride, [&c](int p, int q, double* lanes) {
    for (int l = 0; l < k_lanes; ++l) {
      double d2 = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double d = c.at(p, k)[l] - c.at(q, k)[l];
        d2 += d * d;
      }
      lanes[l] = std::sqrt(d2);
    }
  });
}

void tile(const sweep_args& a, int rb, int cb) noexcept {
  const double* rows = a.run + rb * k_panel_size;
  const double* cols = a.run + cb * k_panel_size;
  double* sums =
      a.sums + (rb - a.first_block) * k_lanes * k_sum_stride + (cb - a.first_col) * k_lanes;
  double s[k_lanes][k_lanes];
  for (int r = 0; r < k_lanes; ++r) {
    for (int l = 0; l < k_lanes; ++l) s[r][l] = a.first ? 0.0 : sums[r * k_sum_stride + l];
  }
  for (int t = 0; t < k_pair_block; ++t) {
    const double* dj = cols + t * k_lanes;
    const double* di = rows + t * k_lanes;
    for (int r = 0; r < k_lanes; ++r) {
      for (int l = 0; l < k_lanes; ++l) {
        const double dev = std::fabs(dj[l] - di[r]);
        s[r][l] += dev * dev;
      }
    }
  }
  // Carried to the next run, or on the last the entries, the roots of the mean squares.
  for (int r = 0; r < k_lanes; ++r) {
    for (int l = 0; l < k_lanes; ++l) {
      sums[r * k_sum_stride + l] = a.last ? std::sqrt(s[r][l] / a.divisor) : s[r][l];
    }
  }
}

void sweep(const sweep_args& a) noexcept {
  sweep_tiles(a, [&a](int rb, int cb, const double*, const double*) { tile(a, rb, cb); });
}

}  // namespace

const fast_kernel lanes_kernel{block_distances, sweep};

}  // namespace segdrms
