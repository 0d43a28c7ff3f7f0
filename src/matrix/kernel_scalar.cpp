// The reference kernel: plain scalar arithmetic in exactly the order of the definition.
#include <cmath>

#include "matrix/deviation_matrix.h"

namespace segdrms {

// Aligned so that eight entries of a column fill one cache line.
alignas(64) double dist[k_max_models * k_max_models];

namespace {
// Per-model distance tables of the reference kernel.
double ref_distances[k_max_models][k_npair];
}  // namespace

void model_distances(int m, double* out) noexcept {
  const double(*x)[3] = model_coords(m);
  int t = 0;
  for (int a = 0; a < k_nseg; ++a) {
    for (int b = a + 1; b < k_nseg; ++b) {
      for (int p = ps[a]; p <= pe[a]; ++p) {
        for (int q = ps[b]; q <= pe[b]; ++q) {
          // 0.0 + the first square is exact, so the sum starts from it directly.
          double d2 = 0.0;
          for (int k = 0; k < 3; ++k) {
            double d = x[p - 1][k] - x[q - 1][k];
            d2 += d * d;
          }
          out[t++] = std::sqrt(d2);
        }
      }
    }
  }
}

void compute_matrix_scalar(int n, row_hook before_row) noexcept {
  for (int m = 1; m <= n; ++m) model_distances(m, ref_distances[m - 1]);
  // The divisor is the pair count as a 4-byte real widened back: exact here.
  const double npair = static_cast<double>(static_cast<float>(k_npair));
  for (int i = 1; i <= n; ++i) {
    before_row(i);
    const double* di = ref_distances[i - 1];
    for (int j = 1; j <= n; ++j) {
      const double* dj = ref_distances[j - 1];
      double sum = 0.0;
      for (int t = 0; t < k_npair; ++t) {
        double dev = std::fabs(dj[t] - di[t]);
        sum += dev * dev;
      }
      dist_at(i, j) = std::sqrt(sum / npair);
    }
  }
}

}  // namespace segdrms
