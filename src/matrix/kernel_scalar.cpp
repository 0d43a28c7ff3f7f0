// The reference kernel: plain scalar arithmetic in exactly the order of the definition,
// each model's distances computed once.
#include <cmath>

#include "matrix/deviation_matrix.h"

namespace segdrms {

// Writes one distance per stored place, so out must hold segments.stored() doubles. The walk's
// order fixes the index, making place t the same atom pair for each model.
void model_distances(const coord_view& coord, const segment_table& segments, int m,
                     double* out) noexcept {
  const double* x = coord.model(m);
  int t = 0;
  segments.walk(0, segments.stored(), [&](int p, int q) {
    if (p == segment_table::k_no_atom) {
      // A gap gets 0.0 in each model, so it adds nothing to a sum, and t still advances to keep
      // later pairs in step.
      out[t++] = 0.0;
      return;
    }
    const double* a = x + p * 3;
    const double* b = x + q * 3;
    // 0.0 + the first square is exact, so the sum starts from it directly.
    double d2 = 0.0;
    for (int k = 0; k < 3; ++k) {
      double d = a[k] - b[k];
      d2 += d * d;
    }
    out[t++] = std::sqrt(d2);
  });
}

fault compute_matrix_scalar(const coord_view& coord, const segment_table& segments, int n,
                            double* out, row_hook before_row) noexcept {
  if (n <= 0) return {};
  const auto places = static_cast<std::size_t>(segments.stored());
  heap_array<double> distances = obtain<double>(static_cast<std::size_t>(n) * places);
  if (!distances) return k_no_storage;
  for (int m = 1; m <= n; ++m) {
    model_distances(coord, segments, m, distances.get() + static_cast<std::size_t>(m - 1) * places);
  }
  const double divisor = segments.divisor();
  for (int i = 1; i <= n; ++i) {
    // The hook runs before any entry of row i is written.
    before_row(i);
    const double* di = distances.get() + static_cast<std::size_t>(i - 1) * places;
    for (int j = 1; j <= n; ++j) {
      const double* dj = distances.get() + static_cast<std::size_t>(j - 1) * places;
      double sum = 0.0;
      // Gaps are summed too, but the divisor counts only real pairs, so alignment leaves the mean
      // unchanged.
      for (std::size_t t = 0; t < places; ++t) {
        double dev = std::fabs(dj[t] - di[t]);
        sum += dev * dev;
      }
      // Row i is the fast index: with n = 3, i = 2 and j = 3 the entry lands at 2 * 3 + 1 = 7.
      out[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(n) +
          static_cast<std::size_t>(i - 1)] = std::sqrt(sum / divisor);
    }
  }
  return {};
}

}  // namespace segdrms
