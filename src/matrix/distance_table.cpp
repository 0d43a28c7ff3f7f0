// The shared driver of the wide kernels: builds the blocked distance table, then walks
// the row groups and, within each, the runs of pairs.
#include "matrix/distance_table.h"

#include <algorithm>

namespace segdrms {

namespace {

alignas(64) double pair_table[k_table_size];
alignas(64) double group_sums[k_group_rows * k_sum_stride];
block_coords staging;

// Lanes past model n get all-zero coordinates: their distances are 0.0 and their
// entries are never read.
void stage_block(int b, int n) noexcept {
  for (int l = 0; l < k_lanes; ++l) {
    const int m = b * k_lanes + l + 1;
    for (int p = 0; p < k_max_ca; ++p) {
      for (int k = 0; k < 3; ++k) staging.x[p][k][l] = m <= n ? coord[m - 1][p][k] : 0.0;
    }
  }
}

}  // namespace

void compute_matrix_fast(const fast_kernel& kernel, int n, row_hook before_row) noexcept {
  if (n <= 0) return;
  const int blocks = (n + k_lanes - 1) / k_lanes;
  for (int b = 0; b < blocks; ++b) {
    stage_block(b, n);
    kernel.block_distances(staging, pair_table + b * k_panel_size);
  }
  for (int g = 0; g < blocks; g += k_group_blocks) {
    // A group of up to 64 rows is computed together: its rows are announced first.
    const int first_row = g * k_lanes + 1;
    const int last_row = std::min(n, (g + k_group_blocks) * k_lanes);
    for (int i = first_row; i <= last_row; ++i) before_row(i);

    for (int r = 0; r < k_runs; ++r) {
      kernel.sweep({pair_table + r * k_run_stride, group_sums, dist, n, g,
                    std::min(k_group_blocks, blocks - g), blocks, r == 0, r == k_runs - 1});
    }
  }
}

}  // namespace segdrms
