// The distance-RMS deviation matrix `dist`, and the computations that fill it: the scalar
// reference, the blocked kernels through the path chosen for the run, and the bands of rows
// of a large count.
#pragma once

#include <cstddef>

#include "base/cause.h"
#include "base/storage.h"
#include "matrix/segments.h"
#include "store/coord_store.h"

namespace segdrms {

// The matrix of n models, entry (i, j) of rows and columns 1..n at values[(j - 1) * n +
// (i - 1)], first index fastest. Every entry is computed so that (i, j) and (j, i) hold the
// same bits, so column i read as a row is row i.
struct dist_matrix {
  heap_array<double> values;
  int n = 0;

  // Storage for n models; false when it is refused.
  bool obtain_for(int models) noexcept;
  double& at(int i, int j) noexcept { return values[index(i, j)]; }
  double at(int i, int j) const noexcept { return values[index(i, j)]; }
  std::size_t index(int i, int j) const noexcept {
    return static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(n) +
           static_cast<std::size_t>(i - 1);
  }
};

// Called with row i before any entry of row i that is not yet known is computed.
struct row_hook {
  void (*call)(void* context, int row) noexcept = nullptr;
  void* context = nullptr;
  void operator()(int row) const noexcept {
    if (call != nullptr) call(context, row);
  }
};

// The instruction sets of the blocked kernels; the choice is made once, by the caller.
enum class kernel_path { lanes, avx2, avx512 };

// The inter-segment distances of model m of the view (from 1), in pair order.
void model_distances(const coord_view& coord, const segment_table& segments, int m,
                     double* out) noexcept;

// Storage a caller keeps from one matrix to the next, as a compression context keeps its
// workspace: the distance table, obtained for the largest count asked so far and reused, so
// a program that computes many matrices does not give 36 MB back to the system and fault
// it in again each time.
struct matrix_workspace {
  heap_array<double> table;
  std::size_t table_size = 0;  // doubles
};

// The reference: every entry of rows and columns 1..n (n <= coord.models) from the
// per-model distances, each entry summed in its own order, into out (n x n, first index
// fastest). n <= 0 computes nothing. A fault only for storage.
fault compute_matrix_scalar(const coord_view& coord, const segment_table& segments, int n,
                            double* out, row_hook before_row) noexcept;

// The same entries, bit for bit, by the blocked kernel of the path (the best available one
// when the path is not) on `threads` threads: one triangle, mirrored. Rows are announced in
// order, a group of 64 as the group's first task starts (several groups may be in work at
// once). A fault only for storage. With a workspace, its storage is used and kept.
fault compute_matrix(const coord_view& coord, const segment_table& segments, int n,
                     kernel_path path, int threads, double* out, row_hook before_row,
                     matrix_workspace* kept = nullptr) noexcept;

// Rows are computed in groups of k_group_rows.
inline constexpr int k_group_rows = 64;

// A large count, a band of rows at a time, every column of each: entry (i, j) of rows
// first_row.. at band[(i - first_row) * n + (j - 1)]. A band starts at row
// k * k_band_rows + 1 and holds k_band_rows rows, or the rest at the end.
inline constexpr int k_band_rows = 256;

// The distance table of models 1..n for the bands, and the kernel that reads it.
class band_plan {
 public:
  band_plan() noexcept;
  ~band_plan();
  band_plan(const band_plan&) = delete;
  band_plan& operator=(const band_plan&) = delete;

  // The table of the models 1..n of the view, built on `threads` threads. A fault only for
  // storage.
  fault begin(const coord_view& coord, const segment_table& segments, int n, kernel_path path,
              int threads) noexcept;

  // The bytes of the table begin obtains for n models and a segment table.
  static std::size_t table_bytes(int n, const segment_table& segments) noexcept;

  // A whole band on the plan's threads, every column.
  void compute_band(int first_row, int rows, double* band) noexcept;

  // The same band's work as tasks, for a caller that shares them out with work of its own:
  // tasks 0..task_count - 1, each run once, in any order, on any thread. The rows of the
  // band's group g (k_group_rows rows from first_row + g * k_group_rows) are finished when
  // every task whose task_group is g has run; the tasks come group by group. With
  // from_diagonal, only the columns from the band's own first row on are computed (the
  // entries before them are those of earlier bands' rows, mirrored).
  int task_count(int first_row, int rows, bool from_diagonal) const noexcept;
  int task_group(int first_row, int rows, bool from_diagonal, int task) const noexcept;
  // The first column (from 1) of the task's entries; a task's columns are a chunk of 64
  // that lies within one band of columns (columns k * k_band_rows + 1 ..).
  int task_first_column(int first_row, int rows, bool from_diagonal, int task) const noexcept;
  // Runs the task: entry (i, j) of its rows and columns at
  // out[(i - first_row) * stride + (j - column_origin)].
  void run_task(int first_row, int rows, bool from_diagonal, int task, double* out,
                std::ptrdiff_t stride, int column_origin) const noexcept;

  // Gives back the table's storage of the models before `row` (from 1, a multiple of
  // k_band_rows plus 1), which bands from that row on never read once the diagonal is their
  // start. Its contents are then lost.
  void release_before(int row) noexcept;

  struct state;

 private:
  state* s_;
};

}  // namespace segdrms
