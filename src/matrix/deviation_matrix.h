// The distance-RMS deviation matrix `dist`, and the computations that fill it: the scalar
// reference, the blocked kernels through the path chosen for the run, and the bands of rows
// of a large count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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

// The inter-segment distances of model m of the view (from 1), in pair order (0.0 in the
// gaps of an aligned table).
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

// How another thread follows a computation and stops it: the tasks finished of all there
// are, and a stop asked for, which the computation takes between tasks: the tasks not yet
// begun are skipped, and the caller, which asked, knows the result is incomplete.
struct matrix_watch {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<long> total{0};
  bool stopped() const noexcept { return stop.load(std::memory_order_relaxed); }
};

// Storage the computations may take beyond the result, the coordinates and one distance
// per pair for each model given; a table that would need more is computed a chunk of its
// pairs at a time, every entry's terms still added in pair order.
inline constexpr std::size_t k_extra_storage = std::size_t{256} << 20;

// What a caller makes once and hands to every computation: the kernel path and thread
// count (chosen by the caller, never read here from the environment), the storage it may take
// beyond what it must, the workspace kept from call to call, and the watch. One context
// serves one computation at a time.
struct matrix_context {
  kernel_path path = kernel_path::lanes;
  int threads = 1;
  std::size_t extra_storage = k_extra_storage;
  matrix_workspace space;
  matrix_watch watch;
};

// Where finished entries go: a square n x n matrix (entry (i, j), from 0, at i * n + j, and
// both of a pair are written), scipy's condensed vector of the entries i < j in row order,
// or a block: the entry of table model i against table model j (from 0) at
// (i - row_origin) * stride + (j - col_origin), for rows and cols of them. Elements are
// doubles, or floats holding each entry rounded to nearest.
struct entry_sink {
  enum class form : std::uint8_t { square, condensed, block };
  void* data = nullptr;
  form shape = form::square;
  bool single = false;
  int n = 0;
  std::ptrdiff_t stride = 0;
  int row_origin = 0;
  int col_origin = 0;
  int rows = 0;
  int cols = 0;
};

// The reference: every entry of rows and columns 1..n (n <= coord.models) from the
// per-model distances, each entry summed in its own order, into out (n x n, first index
// fastest). n <= 0 computes nothing. A fault only for storage.
fault compute_matrix_scalar(const coord_view& coord, const segment_table& segments, int n,
                            double* out, row_hook before_row) noexcept;

// The same entries, bit for bit, by the blocked kernel of the context's path (the best
// available one when the path is not) on its threads: one triangle, into the sink (square or
// condensed). With pair_sinks (an aligned table: make(..., k_pair_block)), also the matrix
// of each segment pair into its sink, in the same pass. Rows are announced in order, a
// group of 64 as the group's first task starts (several groups may be in work at once).
// A fault only for storage; a stopped computation returns with its sinks partly written.
fault compute_matrix(matrix_context& ctx, const coord_view& coord, const segment_table& segments,
                     int n, const entry_sink& out, row_hook before_row = {},
                     const entry_sink* pair_sinks = nullptr) noexcept;

// Models 1..rows of a against models 1..cols of b (the same atoms), into a block sink of
// rows x cols (row_origin 0, col_origin 0: the sink's columns count from b's first model),
// and with pair_sinks each segment pair's, as compute_matrix. Every entry has the bits of
// the same pair's entry in the matrix of a and b together.
fault compute_cross(matrix_context& ctx, const coord_view& a, int rows, const coord_view& b,
                    int cols, const segment_table& segments, const entry_sink& out,
                    const entry_sink* pair_sinks = nullptr) noexcept;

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

  // The table of the models 1..n of the view, built on the context's threads in its
  // workspace, for the kernel of its path; the tasks watch its watch. The context outlives
  // the plan. A fault only for storage.
  fault begin(matrix_context& ctx, const coord_view& coord, const segment_table& segments,
              int n) noexcept;

  // The bytes of the table begin obtains for n models and a segment table.
  static std::size_t table_bytes(int n, const segment_table& segments) noexcept;

  // A band's work as tasks, for a caller that shares them out with work of its own:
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
