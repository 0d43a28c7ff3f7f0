// The per-model distance table of the blocked kernels, and what the shared driver and
// the instruction-set kernels pass to one another.
#pragma once

#include <cstddef>

#include "base/cause.h"
#include "base/storage.h"
#include "matrix/deviation_matrix.h"
#include "matrix/segments.h"
#include "store/coord_store.h"

namespace segdrms {

// The table holds models in blocks of eight, lanes across the models, so one load gives
// eight models' distances of one pair. The pairs are cut into runs of k_pair_block (the last
// run padded with distances of 0.0 in every model, whose terms add +0.0 to every sum and so
// change none); the runs of one index from every block lie together, so a sweep over the
// column blocks reads one unbroken stream: block b, pair t, lane l (model 8b + l + 1) is at
// (t / k_pair_block) * run_stride + b * k_panel_size + (t % k_pair_block) * k_lanes + l,
// where run_stride is the table's block count times k_panel_size.
inline constexpr int k_lanes = 8;
inline constexpr int k_pair_block = 128;
inline constexpr int k_panel_size = k_pair_block * k_lanes;

// Rows are taken in groups of k_group_blocks blocks (64 rows), columns in chunks of
// k_chunk_blocks blocks (64 columns): one group against one chunk is a task, the unit of
// work of a thread. A task's sums are carried from one run to the next in a buffer of its
// thread whose row r holds the chunk's columns of row 64g + r + 1.
inline constexpr int k_group_blocks = k_group_rows / k_lanes;
inline constexpr int k_chunk_blocks = 8;
inline constexpr int k_sum_stride = k_chunk_blocks * k_lanes;

static_assert(k_group_rows % k_lanes == 0 && k_band_rows % k_group_rows == 0);

// The runs of pairs of a segment table.
inline int run_count(const segment_table& segments) noexcept {
  return (segments.npair() + k_pair_block - 1) / k_pair_block;
}

// The coordinates of one block of models, lanes across the models: component k of atom p
// (from 0) of lane l at x[(p * 3 + k) * k_lanes + l], 64-byte aligned.
struct block_coords {
  double* x;
  const double* at(int p, int k) const noexcept { return x + (p * 3 + k) * k_lanes; }
};

// One run of pairs over a task: every tile of row block rb and column block cb with
// first_block <= rb < first_block + row_blocks and first_col <= cb < col_end, and in a
// triangle only those with rb <= cb. Each entry's sum is carried in sums from run to run,
// so it still adds its terms in pair order. On the last run each entry goes into the
// matrix, for rows and columns up to n only: entry (i, j) (from 0) at
// matrix[(i - row_origin) * stride + j - col_origin], and in a triangle (where both origins
// are 0) also at matrix[j * stride + i], so the matrix holds both of a pair.
struct sweep_args {
  const double* run;  // the run's panel of block 0
  double* sums;       // row block first_block, column block first_col starts at sums[0]
  double* matrix;
  std::ptrdiff_t stride;
  int row_origin;
  int col_origin;
  int n;
  int first_block;
  int row_blocks;
  int first_col;
  int col_end;
  bool triangle;
  bool first;      // sums start at 0.0 instead of being carried
  bool last;       // entries are finished and written
  double divisor;  // of the mean: the segment table's
};

// The order every kernel walks a run in: column block outer, so its panel stays in L1
// while every row block of the group uses it. tile(rb, cb, next_rows, next_cols) gets the
// panels to prefetch for the tile after it. A template, so each kernel inlines its own
// tile for its instruction set.
template <class Tile>
inline void sweep_tiles(const sweep_args& a, Tile&& tile) noexcept {
  const int last_block = a.first_block + a.row_blocks - 1;
  for (int cb = a.first_col; cb < a.col_end; ++cb) {
    const double* cols = a.run + cb * k_panel_size;
    const double* next_cols = cb + 1 < a.col_end ? cols + k_panel_size : cols;
    const int top = a.triangle && cb < last_block ? cb : last_block;
    for (int rb = a.first_block; rb <= top; ++rb) {
      tile(rb, cb, a.run + (rb < top ? rb + 1 : a.first_block) * k_panel_size, next_cols);
    }
  }
}

// Calls pair(p, q, out) for the pairs of the table in pair order (atoms p and q from 0),
// out the first lane of the pair's place in a table block whose first panel is `block`:
// each run of k_pair_block pairs lies run_stride further on. The padding of the last run is
// set to 0.0 here. A template, so each kernel inlines its own body.
template <class Pair>
inline void for_each_pair(const segment_table& segments, double* block, std::ptrdiff_t run_stride,
                          Pair&& pair) noexcept {
  const std::int32_t* first = segments.first_atoms();
  const std::int32_t* second = segments.second_atoms();
  int t = 0;  // pair within the run
  for (int k = 0; k < segments.npair(); ++k) {
    pair(first[k], second[k], block + t * k_lanes);
    if (++t == k_pair_block) {
      block += run_stride;
      t = 0;
    }
  }
  for (; t != 0 && t < k_pair_block; ++t) {
    for (int l = 0; l < k_lanes; ++l) block[t * k_lanes + l] = 0.0;
  }
}

struct fast_kernel {
  // The distances of the eight models of c, in pair order, into the runs of the table block
  // whose first panel is out.
  void (*block_distances)(const block_coords& c, const segment_table& segments, double* out,
                          std::ptrdiff_t run_stride) noexcept;
  void (*sweep)(const sweep_args& a) noexcept;
};

extern const fast_kernel lanes_kernel;
extern const fast_kernel avx2_kernel;
extern const fast_kernel avx512_kernel;

// The kernel of the path, or of the best available path when the machine lacks it.
const fast_kernel& kernel_of(kernel_path path) noexcept;

// The distance table of models 1..n: blocks of eight, the last one padded with models of
// all-zero coordinates, whose entries are never read.
struct distance_table {
  double* pairs = nullptr;  // in the workspace the table was built in
  int blocks = 0;
  int runs = 0;
  std::ptrdiff_t run_stride = 0;

  const double* run(int r) const noexcept { return pairs + r * run_stride; }
};

// Builds the table of models 1..n of the view on `threads` threads. A fault only for storage.
fault build_table(const fast_kernel& kernel, const coord_view& coord, const segment_table& segments,
                  int n, int threads, distance_table& table) noexcept;

// One task: the rows of row blocks first_block.. against column blocks first_col..col_end.
struct task {
  int first_block;
  int row_blocks;
  int first_col;
  int col_end;
};

// Every run of the task in order, the sums carried in `sums` (k_group_rows * k_sum_stride,
// 64-byte aligned).
void run_task(const fast_kernel& kernel, const distance_table& table, const task& t, int n,
              bool triangle, double* matrix, std::ptrdiff_t stride, int row_origin, int col_origin,
              double divisor, double* sums) noexcept;

}  // namespace segdrms
