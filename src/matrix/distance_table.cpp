// The shared driver of the blocked kernels: builds the distance table on the threads, then
// hands out tasks of one row group against one column chunk, each summing its own entries
// over every run of pairs in order.
#include "matrix/distance_table.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/workers.h"

namespace segdrms {

namespace {

// Lanes past model n get all-zero coordinates: their distances are 0.0 and their
// entries are never read.
void stage_block(block_coords& staging, int b, int n) noexcept {
  for (int l = 0; l < k_lanes; ++l) {
    const int m = b * k_lanes + l + 1;
    for (int p = 0; p < k_max_ca; ++p) {
      for (int k = 0; k < 3; ++k) staging.x[p][k][l] = m <= n ? model_coords(m)[p][k] : 0.0;
    }
  }
}

// The distance table of models 1..n, a block of eight models per task.
struct distance_table {
  double* pairs = nullptr;
  int blocks = 0;
  std::ptrdiff_t run_stride = 0;

  const double* run(int r) const noexcept { return pairs + r * run_stride; }
};

// The table's storage, kept from one matrix to the next: giving it back to the system
// costs more than a whole run's use of it.
double* table_storage(std::size_t bytes) noexcept {
  static double* kept = nullptr;
  static std::size_t kept_bytes = 0;
  if (bytes > kept_bytes) {
    std::free(kept);
    kept = static_cast<double*>(std::aligned_alloc(64, bytes));
    kept_bytes = kept != nullptr ? bytes : 0;
  }
  return kept;
}

bool build_table(const fast_kernel& kernel, distance_table& table, int n, int threads) noexcept {
  table.blocks = (n + k_lanes - 1) / k_lanes;
  table.run_stride = static_cast<std::ptrdiff_t>(table.blocks) * k_panel_size;
  const std::size_t bytes = static_cast<std::size_t>(table.run_stride) * k_runs * sizeof(double);
  table.pairs = table_storage(bytes);
  if (table.pairs == nullptr) return false;
  // Each block is written first by the thread that computes it: its pages land near it.
  task_counter tasks(table.blocks);
  auto body = [&](int) {
    block_coords staging;
    for (int b; (b = tasks.take()) >= 0;) {
      stage_block(staging, b, n);
      kernel.block_distances(staging, table.pairs + b * k_panel_size, table.run_stride);
    }
  };
  run_on_threads(threads, body);
  return true;
}

// One task: the rows of row blocks first_block.. against column blocks first_col..col_end,
// every run in order, the sums carried in the thread's own buffer.
struct task {
  int first_block;
  int row_blocks;
  int first_col;
  int col_end;
};

void run_task(const fast_kernel& kernel, const distance_table& table, const task& t, int n,
              bool triangle, double* matrix, std::ptrdiff_t stride, int row_origin,
              double* sums) noexcept {
  for (int r = 0; r < k_runs; ++r) {
    kernel.sweep({table.run(r), sums, matrix, stride, row_origin, n, t.first_block, t.row_blocks,
                  t.first_col, t.col_end, triangle, r == 0, r == k_runs - 1});
  }
}

// The tasks of the row group that starts at row block g, against the column blocks
// g..blocks, into out; returns how many.
int group_tasks(int g, int blocks, task* out) noexcept {
  const int row_blocks = std::min(k_group_blocks, blocks - g);
  int count = 0;
  for (int c = g; c < blocks; c += k_chunk_blocks) {
    out[count++] = {g, row_blocks, c, std::min(blocks, c + k_chunk_blocks)};
  }
  return count;
}

constexpr int k_max_blocks = k_max_models / k_lanes;
// Every task of a triangle of 1000 models: at most one chunk per column block per group.
constexpr int k_max_triangle_tasks = (k_max_blocks / k_group_blocks + 1) * (k_max_blocks + 1);

}  // namespace

bool compute_matrix_fast(const fast_kernel& kernel, int n, row_hook before_row,
                         int threads) noexcept {
  if (n <= 0) return true;
  distance_table table;
  if (!build_table(kernel, table, n, threads)) return false;

  // The tasks in row-group order, each group against the column blocks from its own on.
  static task tasks[k_max_triangle_tasks];
  int count = 0;
  for (int g = 0; g < table.blocks; g += k_group_blocks) {
    count += group_tasks(g, table.blocks, tasks + count);
  }

  // A task is taken and, when it is its group's first, the group's rows are announced,
  // under one lock: every later task of the group is taken after its rows' progress lines,
  // and the lines come in row order.
  std::mutex taking;
  int next = 0;
  int announced = -1;  // first row block of the last group announced
  auto body = [&](int) {
    alignas(64) double sums[k_group_rows * k_sum_stride];
    for (;;) {
      int k;
      {
        std::lock_guard<std::mutex> hold(taking);
        if (next == count) return;
        k = next++;
        if (tasks[k].first_block != announced) {
          announced = tasks[k].first_block;
          const int first_row = announced * k_lanes + 1;
          const int last_row = std::min(n, (announced + k_group_blocks) * k_lanes);
          for (int i = first_row; i <= last_row; ++i) before_row(i);
        }
      }
      run_task(kernel, table, tasks[k], n, true, dist, k_max_models, 0, sums);
    }
  };
  run_on_threads(threads, body);
  return true;
}

struct band_plan {
  const fast_kernel* kernel;
  distance_table table;
  int n;
  int threads;
};

band_plan* begin_bands_fast(const fast_kernel& kernel, int n, int threads) noexcept {
  auto* plan = static_cast<band_plan*>(std::malloc(sizeof(band_plan)));
  if (plan == nullptr) return nullptr;
  *plan = {&kernel, {}, n, threads};
  if (!build_table(kernel, plan->table, n, threads)) {
    std::free(plan);
    return nullptr;
  }
  return plan;
}

namespace {

// The band starts on a row group and holds whole groups but at the end, so every tile it
// computes lies in it. Its tasks are its groups against the chunks of columns, group by
// group.
struct band_shape {
  int first_block;
  int end_block;
  int chunks;
  int groups;
};

band_shape shape_of(const band_plan& plan, int first_row, int rows) noexcept {
  const int blocks = plan.table.blocks;
  band_shape b;
  b.first_block = (first_row - 1) / k_lanes;
  b.end_block = std::min(blocks, (first_row - 1 + rows + k_lanes - 1) / k_lanes);
  b.chunks = (blocks + k_chunk_blocks - 1) / k_chunk_blocks;
  b.groups = (b.end_block - b.first_block + k_group_blocks - 1) / k_group_blocks;
  return b;
}

}  // namespace

int band_task_count_fast(const band_plan& plan, int first_row, int rows) noexcept {
  const band_shape b = shape_of(plan, first_row, rows);
  return b.groups * b.chunks;
}

int band_task_group_fast(const band_plan& plan, int first_row, int rows, int k) noexcept {
  return k / shape_of(plan, first_row, rows).chunks;
}

void run_band_task_fast(const band_plan& plan, int first_row, int rows, double* band,
                        int k) noexcept {
  const band_shape b = shape_of(plan, first_row, rows);
  const int g = b.first_block + (k / b.chunks) * k_group_blocks;
  const int c = (k % b.chunks) * k_chunk_blocks;
  const task t{g, std::min(k_group_blocks, b.end_block - g), c,
               std::min(plan.table.blocks, c + k_chunk_blocks)};
  alignas(64) double sums[k_group_rows * k_sum_stride];
  run_task(*plan.kernel, plan.table, t, plan.n, false, band, plan.n, first_row - 1, sums);
}

void compute_band_fast(band_plan& plan, int first_row, int rows, double* band) noexcept {
  task_counter tasks(band_task_count_fast(plan, first_row, rows));
  auto body = [&](int) {
    for (int k; (k = tasks.take()) >= 0;) run_band_task_fast(plan, first_row, rows, band, k);
  };
  run_on_threads(plan.threads, body);
}

void end_bands_fast(band_plan* plan) noexcept { std::free(plan); }

}  // namespace segdrms
