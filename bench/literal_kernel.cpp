// The anchor of the benchmarks: the matrix computed exactly as its steps are written,
// every distance recomputed for every entry, two square roots per pair.
#include <cmath>

#include "matrix/deviation_matrix.h"
#include "run/driver.h"

namespace segdrms {

namespace {

fault compute_matrix_literal(const coord_view& coord, const segment_table&, int n, double* out,
                             row_hook before_row) noexcept {
  for (int i = 1; i <= n; ++i) {
    before_row(i);
    const double* xi = coord.model(i);
    for (int j = 1; j <= n; ++j) {
      const double* xj = coord.model(j);
      double& entry = out[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(n) +
                          static_cast<std::size_t>(i - 1)];
      entry = 0.0;
      int npair = 0;
      for (int a = 0; a < k_nseg; ++a) {
        for (int b = a + 1; b < k_nseg; ++b) {
          for (int p = ps[a]; p <= pe[a]; ++p) {
            for (int q = ps[b]; q <= pe[b]; ++q) {
              double di2 = 0.0;
              double dj2 = 0.0;
              for (int k = 0; k < 3; ++k) {
                double ei = xi[(p - 1) * 3 + k] - xi[(q - 1) * 3 + k];
                double ej = xj[(p - 1) * 3 + k] - xj[(q - 1) * 3 + k];
                di2 += ei * ei;
                dj2 += ej * ej;
              }
              ++npair;
              double dev = std::fabs(std::sqrt(dj2) - std::sqrt(di2));
              entry += dev * dev;
            }
          }
        }
      }
      entry = std::sqrt(entry / static_cast<double>(static_cast<float>(npair)));
    }
  }
  return {};
}

}  // namespace

}  // namespace segdrms

int main(int argc, char** argv) { segdrms::run(argc, argv, segdrms::compute_matrix_literal); }
