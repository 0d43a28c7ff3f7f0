// The per-model distance table of the wide kernels, and what the shared driver and
// the instruction-set kernels pass to one another.
#pragma once

#include "matrix/deviation_matrix.h"
#include "matrix/segments.h"
#include "store/coord_store.h"

namespace segdrms {

// The table holds models in blocks of eight, lanes across the models, so one load gives
// eight models' distances of one pair. The pairs are cut into runs of k_pair_block; the
// runs of one index from every block lie together, so a sweep over the column blocks
// reads one unbroken stream: block b, pair t, lane l (model 8b + l + 1) is at
// (t / k_pair_block) * k_run_stride + b * k_panel_size + (t % k_pair_block) * k_lanes + l.
inline constexpr int k_lanes = 8;
inline constexpr int k_table_blocks = k_max_models / k_lanes;
inline constexpr int k_pair_block = 128;
inline constexpr int k_runs = k_npair / k_pair_block;
inline constexpr int k_panel_size = k_pair_block * k_lanes;
inline constexpr int k_run_stride = k_table_blocks * k_panel_size;
inline constexpr int k_table_size = k_runs * k_run_stride;

// Rows are taken in groups of k_group_blocks blocks (64 rows); a group's sums are
// carried from one run to the next in a static buffer whose row r holds columns
// 0..k_max_models - 1 of row 64g + r + 1. The matrix has the same row stride.
inline constexpr int k_group_blocks = 8;
inline constexpr int k_group_rows = k_group_blocks * k_lanes;
inline constexpr int k_sum_stride = k_max_models;

// The divisor of the mean: the pair count as a 4-byte real widened back (exact).
inline constexpr double k_npair_real = static_cast<double>(static_cast<float>(k_npair));

static_assert(k_max_models % k_lanes == 0 && k_npair % k_pair_block == 0);

// The coordinates of one block of models, lanes across the models.
struct block_coords {
  alignas(64) double x[k_max_ca][3][k_lanes];
};

// One run of pairs over a group: every tile of row block rb and column block cb with
// first_block <= rb < first_block + row_blocks and rb <= cb < col_blocks. Each entry's
// sum is carried in sums from run to run, so it still adds its terms in pair order. On
// the last run each tile's entries go into the matrix both ways, (i, j) and (j, i), for
// rows and columns up to n only; a tile on the diagonal holds both of a pair itself.
struct sweep_args {
  const double* run;  // the run's panel of block 0
  double* sums;       // row block first_block starts at sums[0]
  double* matrix;     // dist
  int n;
  int first_block;
  int row_blocks;
  int col_blocks;
  bool first;  // sums start at 0.0 instead of being carried
  bool last;   // entries are finished and written
};

// The order every kernel walks a run in: column block outer, so its panel stays in L1
// while every row block of the group uses it, and only the tiles on or above the
// diagonal. tile(rb, cb, next_rows, next_cols) gets the panels to prefetch for the tile
// after it. A template, so each kernel inlines its own tile for its instruction set.
template <class Tile>
inline void sweep_tiles(const sweep_args& a, Tile&& tile) noexcept {
  const int last_block = a.first_block + a.row_blocks - 1;
  for (int cb = a.first_block; cb < a.col_blocks; ++cb) {
    const double* cols = a.run + cb * k_panel_size;
    const double* next_cols = cb + 1 < a.col_blocks ? cols + k_panel_size : cols;
    const int top = cb < last_block ? cb : last_block;
    for (int rb = a.first_block; rb <= top; ++rb) {
      tile(rb, cb, a.run + (rb < top ? rb + 1 : a.first_block) * k_panel_size, next_cols);
    }
  }
}

struct fast_kernel {
  // The k_npair distances of the eight models of c, in pair order, into the runs of the
  // table block whose first panel is out.
  void (*block_distances)(const block_coords& c, double* out) noexcept;
  void (*sweep)(const sweep_args& a) noexcept;
};

extern const fast_kernel avx2_kernel;
extern const fast_kernel avx512_kernel;

// The matrix for rows and columns 1..n through kernel k: one triangle, mirrored.
void compute_matrix_fast(const fast_kernel& k, int n, row_hook before_row) noexcept;

}  // namespace segdrms
