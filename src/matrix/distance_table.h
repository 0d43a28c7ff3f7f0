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
// where run_stride is the table's block count times k_panel_size. A table may hold only
// some of the runs (a chunk of the pairs), and two sets of models one after the other (the
// rows and the columns of a cross matrix), the second from a block of its own.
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
inline constexpr int k_sums_size = k_group_rows * k_sum_stride;  // doubles of a task's sums

static_assert(k_group_rows % k_lanes == 0 && k_band_rows % k_group_rows == 0);

// The runs of pairs of a segment table.
inline int run_count(const segment_table& segments) noexcept {
  return (segments.stored() + k_pair_block - 1) / k_pair_block;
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
// so it still adds its terms in pair order; on the last run of the sum each becomes its
// entry, the root of its mean square, in the same place of sums.
struct sweep_args {
  const double* run;  // the run's panel of block 0
  double* sums;       // row block first_block, column block first_col starts at sums[0]
  int first_block;
  int row_blocks;
  int first_col;
  int col_end;
  bool triangle;
  bool first;      // sums start at 0.0 instead of being carried
  bool last;       // the sums become entries
  double divisor;  // of the mean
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

// Calls pair(p, q, out) for the pairs of runs first_run..run_end - 1 of the table in pair
// order (atoms p and q from 0), out the first lane of the pair's place in a table block whose
// first panel is `block`: each run of k_pair_block pairs lies run_stride further on. The
// places of no pair (the gaps of an aligned table and the padding of the last run) are set
// to 0.0 here. A template, so each kernel inlines its own body.
template <class Pair>
inline void for_each_pair(const segment_table& segments, int first_run, int run_end, double* block,
                          std::ptrdiff_t run_stride, Pair&& pair) noexcept {
  int t = 0;  // place within the run
  segments.walk(first_run * k_pair_block, run_end * k_pair_block, [&](int p, int q) {
    double* lanes = block + t * k_lanes;
    if (p != segment_table::k_no_atom) {
      pair(p, q, lanes);
    } else {
      for (int l = 0; l < k_lanes; ++l) lanes[l] = 0.0;
    }
    if (++t == k_pair_block) {
      block += run_stride;
      t = 0;
    }
  });
}

struct fast_kernel {
  // The distances of the eight models of c for runs first_run..run_end - 1, in pair order,
  // into the runs of the table block whose first panel is out.
  void (*block_distances)(const block_coords& c, const segment_table& segments, int first_run,
                          int run_end, double* out, std::ptrdiff_t run_stride) noexcept;
  void (*sweep)(const sweep_args& a) noexcept;
};

extern const fast_kernel lanes_kernel;
extern const fast_kernel avx2_kernel;
extern const fast_kernel avx512_kernel;

// The kernel of the path, or of the best available path when the machine lacks it.
const fast_kernel& kernel_of(kernel_path path) noexcept;

// The models a table holds: rows, models 1..rows of `a`, from block 0; columns of a cross
// matrix, models 1..cols of `b`, from block row_blocks() on (none in a square matrix, whose
// columns are its rows).
struct model_sets {
  coord_view a;
  int rows = 0;
  coord_view b;
  int cols = 0;

  int row_blocks() const noexcept { return (rows + k_lanes - 1) / k_lanes; }
  int blocks() const noexcept { return row_blocks() + (cols + k_lanes - 1) / k_lanes; }
  // The coordinates of lane l of block `block`, or null for a lane past its set's models.
  const double* model(int block, int l) const noexcept;
};

// The distance table of runs first_run..first_run + runs - 1 of the model sets; lanes past
// a set's models hold models of all-zero coordinates, whose entries are never read.
struct distance_table {
  double* pairs = nullptr;  // in the workspace the table was built in
  int blocks = 0;
  int first_run = 0;
  int runs = 0;
  std::ptrdiff_t run_stride = 0;

  const double* run(int r) const noexcept { return pairs + (r - first_run) * run_stride; }
};

// The bytes of the table of `blocks` blocks and `runs` runs.
std::size_t table_bytes(int blocks, int runs) noexcept;

// Builds the table of runs first_run..first_run + runs - 1 of the model sets on `threads`
// threads, in the workspace's table storage (which it grows when it must). A fault only
// for storage.
fault build_table(const fast_kernel& kernel, const model_sets& models,
                  const segment_table& segments, int first_run, int runs, int threads,
                  distance_table& table, matrix_workspace& space) noexcept;

// One task: the rows of row blocks first_block.. against column blocks first_col..col_end.
struct task {
  int first_block;
  int row_blocks;
  int first_col;
  int col_end;
};

// The sums a computation keeps for each entry: one over every pair (the whole matrix), or
// one for each span of an aligned table (the matrix of each segment pair), each begun at its
// span's first run and finished at its last into the span's sink.
struct accumulation {
  int spans = 1;
  const int* span_end_run = nullptr;  // the run after each span's last (ascending)
  const double* divisors = nullptr;
  const entry_sink* sinks = nullptr;
};

// Every run of the table through the task in order, for each accumulation. sums holds
// k_sums_size doubles (64-byte aligned) for each accumulation; carried, when not null,
// holds the same for the task's sums from an earlier table of the same pairs (the runs
// before first_run) and receives them for the next one (the runs after). Each finished sum
// goes into its sink: triangle entries both (i, j) and (j, i) of a square, or (i, j) with
// i < j of a condensed one, table models i and j (from 0) of a block.
void run_task(const fast_kernel& kernel, const distance_table& table, const task& t, bool triangle,
              const accumulation* accumulations, int count, double* sums, double* carried) noexcept;

}  // namespace segdrms
