// The shared driver of the blocked kernels: builds the distance table on the threads, then
// hands out tasks of one row group against one column chunk, each summing its own entries
// over every run of pairs in order; the triangle of a whole matrix, and the bands of rows.
#include "matrix/distance_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "base/workers.h"

namespace segdrms {

namespace {

// Lanes past model n get all-zero coordinates: their distances are 0.0 and their entries
// are never read.
void stage_block(const coord_view& coord, int atoms, block_coords& staging, int b, int n) noexcept {
  for (int l = 0; l < k_lanes; ++l) {
    const int m = b * k_lanes + l + 1;
    const double* x = m <= n ? coord.model(m) : nullptr;
    for (int p = 0; p < atoms; ++p) {
      for (int k = 0; k < 3; ++k) staging.x[(p * 3 + k) * k_lanes + l] = x ? x[p * 3 + k] : 0.0;
    }
  }
}

}  // namespace

fault build_table(const fast_kernel& kernel, const coord_view& coord, const segment_table& segments,
                  int n, int threads, distance_table& table, matrix_workspace& space) noexcept {
  table.blocks = (n + k_lanes - 1) / k_lanes;
  table.runs = run_count(segments);
  table.run_stride = static_cast<std::ptrdiff_t>(table.blocks) * k_panel_size;
  const std::size_t size =
      static_cast<std::size_t>(table.run_stride) * static_cast<std::size_t>(table.runs);
  if (space.table_size < size) {
    space.table.reset();
    space.table_size = 0;
    space.table = obtain_large<double>(size);
    if (!space.table) return k_no_storage;
    space.table_size = size;
    touch_pages(space.table.get(), size * sizeof(double), threads);
  }
  table.pairs = space.table.get();
  const int atoms = segments.atoms_used();
  const std::size_t staged = static_cast<std::size_t>(atoms) * 3 * k_lanes;
  // One staging block per worker that takes part; each block of the table is written first
  // by the thread that computes it, so its pages land near it.
  heap_array<double> staging = obtain_aligned<double>(staged * static_cast<std::size_t>(threads));
  if (!staging) return k_no_storage;
  task_counter tasks(table.blocks);
  auto body = [&](int worker) {
    block_coords c{staging.get() + staged * static_cast<std::size_t>(worker)};
    for (int b; (b = tasks.take()) >= 0;) {
      stage_block(coord, atoms, c, b, n);
      kernel.block_distances(c, segments, table.pairs + b * k_panel_size, table.run_stride);
    }
  };
  run_on_threads(threads, body);
  return {};
}

void run_task(const fast_kernel& kernel, const distance_table& table, const task& t, int n,
              bool triangle, double* matrix, std::ptrdiff_t stride, int row_origin, int col_origin,
              double divisor, double* sums) noexcept {
  for (int r = 0; r < table.runs; ++r) {
    kernel.sweep({table.run(r), sums, matrix, stride, row_origin, col_origin, n, t.first_block,
                  t.row_blocks, t.first_col, t.col_end, triangle, r == 0, r == table.runs - 1,
                  divisor});
  }
}

namespace {

// The triangle of a whole matrix: a piece for each row group, whose tasks are the group
// against the chunks of columns from its own block on. A group's rows are announced when
// its first task is taken, under the pipeline's lock, so every later task of the group is
// taken after its rows' progress lines and the lines come in row order.
class triangle_work final : public pipeline_work {
 public:
  triangle_work(const fast_kernel& kernel, const distance_table& table, int n, double* out,
                double divisor, row_hook before_row, double* sums) noexcept
      : kernel_(kernel),
        table_(table),
        n_(n),
        out_(out),
        divisor_(divisor),
        before_row_(before_row),
        sums_(sums) {}

  long task_count(long piece) noexcept override {
    const int g = static_cast<int>(piece) * k_group_blocks;
    return (table_.blocks - g + k_chunk_blocks - 1) / k_chunk_blocks;
  }

  void begin_piece(long piece) noexcept override {
    const int first_row = static_cast<int>(piece) * k_group_rows + 1;
    const int last_row = std::min(n_, first_row + k_group_rows - 1);
    for (int i = first_row; i <= last_row; ++i) before_row_(i);
  }

  bool run_task(long piece, long k, int worker) noexcept override {
    const int g = static_cast<int>(piece) * k_group_blocks;
    const int c = g + static_cast<int>(k) * k_chunk_blocks;
    const task t{g, std::min(k_group_blocks, table_.blocks - g), c,
                 std::min(table_.blocks, c + k_chunk_blocks)};
    double* sums = sums_ + static_cast<std::ptrdiff_t>(worker) * k_group_rows * k_sum_stride;
    segdrms::run_task(kernel_, table_, t, n_, true, out_, n_, 0, 0, divisor_, sums);
    return true;
  }

  bool hand_on(long) noexcept override { return true; }

 private:
  const fast_kernel& kernel_;
  const distance_table& table_;
  int n_;
  double* out_;
  double divisor_;
  row_hook before_row_;
  double* sums_;
};

}  // namespace

fault compute_matrix(const coord_view& coord, const segment_table& segments, int n,
                     kernel_path path, int threads, double* out, row_hook before_row,
                     matrix_workspace* kept) noexcept {
  if (n <= 0) return {};
  if (threads < 1) threads = 1;
  const fast_kernel& kernel = kernel_of(path);
  matrix_workspace local;
  matrix_workspace& space = kept != nullptr ? *kept : local;
  distance_table table;
  if (fault f = build_table(kernel, coord, segments, n, threads, table, space); !f.ok()) return f;
  heap_array<double> sums =
      obtain_aligned<double>(static_cast<std::size_t>(threads) * k_group_rows * k_sum_stride);
  if (!sums) return k_no_storage;
  touch_pages(out, static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * sizeof(double),
              threads);
  const long groups = (table.blocks + k_group_blocks - 1) / k_group_blocks;
  triangle_work work(kernel, table, n, out, segments.divisor(), before_row, sums.get());
  // Every group may be in work at once: nothing waits for a hand-over.
  if (!run_pipeline(work, groups, groups, threads)) return k_no_storage;
  return {};
}

// ---------------------------------------------------------------- bands

struct band_plan::state {
  const fast_kernel* kernel = nullptr;
  matrix_workspace space;
  distance_table table;
  int n = 0;
  int threads = 1;
  double divisor = 1.0;
};

band_plan::band_plan() noexcept : s_(new (std::nothrow) state) {}
band_plan::~band_plan() { delete s_; }

fault band_plan::begin(const coord_view& coord, const segment_table& segments, int n,
                       kernel_path path, int threads) noexcept {
  if (s_ == nullptr) return k_no_storage;
  if (threads < 1) threads = 1;
  s_->kernel = &kernel_of(path);
  s_->n = n;
  s_->threads = threads;
  s_->divisor = segments.divisor();
  return build_table(*s_->kernel, coord, segments, n, threads, s_->table, s_->space);
}

std::size_t band_plan::table_bytes(int n, const segment_table& segments) noexcept {
  const std::size_t blocks = static_cast<std::size_t>((n + k_lanes - 1) / k_lanes);
  return blocks * k_panel_size * static_cast<std::size_t>(run_count(segments)) * sizeof(double);
}

namespace {

// The band starts on a row group and holds whole groups but at the end, so every tile it
// computes lies in it. Its tasks are its groups against the chunks of columns, group by
// group: every chunk, or those from the band's own first block on.
struct band_shape {
  int first_block;
  int end_block;
  int first_chunk;
  int chunks;
  int groups;
};

band_shape shape_of(const distance_table& table, int first_row, int rows,
                    bool from_diagonal) noexcept {
  band_shape b;
  b.first_block = (first_row - 1) / k_lanes;
  b.end_block = std::min(table.blocks, (first_row - 1 + rows + k_lanes - 1) / k_lanes);
  b.first_chunk = from_diagonal ? b.first_block / k_chunk_blocks : 0;
  b.chunks = (table.blocks + k_chunk_blocks - 1) / k_chunk_blocks - b.first_chunk;
  b.groups = (b.end_block - b.first_block + k_group_blocks - 1) / k_group_blocks;
  return b;
}

static_assert(k_band_rows % (k_chunk_blocks * k_lanes) == 0);

}  // namespace

int band_plan::task_count(int first_row, int rows, bool from_diagonal) const noexcept {
  const band_shape b = shape_of(s_->table, first_row, rows, from_diagonal);
  return b.groups * b.chunks;
}

int band_plan::task_group(int first_row, int rows, bool from_diagonal, int k) const noexcept {
  return k / shape_of(s_->table, first_row, rows, from_diagonal).chunks;
}

int band_plan::task_first_column(int first_row, int rows, bool from_diagonal,
                                 int k) const noexcept {
  const band_shape b = shape_of(s_->table, first_row, rows, from_diagonal);
  return (b.first_chunk + k % b.chunks) * k_chunk_blocks * k_lanes + 1;
}

void band_plan::run_task(int first_row, int rows, bool from_diagonal, int k, double* out,
                         std::ptrdiff_t stride, int column_origin) const noexcept {
  const band_shape b = shape_of(s_->table, first_row, rows, from_diagonal);
  const int g = b.first_block + (k / b.chunks) * k_group_blocks;
  const int c = (b.first_chunk + k % b.chunks) * k_chunk_blocks;
  const task t{g, std::min(k_group_blocks, b.end_block - g), c,
               std::min(s_->table.blocks, c + k_chunk_blocks)};
  alignas(64) double sums[k_group_rows * k_sum_stride];
  segdrms::run_task(*s_->kernel, s_->table, t, s_->n, false, out, stride, first_row - 1,
                    column_origin - 1, s_->divisor, sums);
}

void band_plan::compute_band(int first_row, int rows, double* band) noexcept {
  task_counter tasks(task_count(first_row, rows, false));
  auto body = [&](int) {
    for (int k; (k = tasks.take()) >= 0;) run_task(first_row, rows, false, k, band, s_->n, 1);
  };
  run_on_threads(s_->threads, body);
}

void band_plan::release_before(int row) noexcept {
  // The models before the row are whole blocks at the front of every run; the pages wholly
  // inside that front go back to the system.
  constexpr std::size_t k_page = 4096;
  const std::size_t front =
      static_cast<std::size_t>((row - 1) / k_lanes) * k_panel_size * sizeof(double);
  for (int r = 0; r < s_->table.runs; ++r) {
    const auto start = reinterpret_cast<std::uintptr_t>(s_->table.run(r));
    const std::uintptr_t first = (start + k_page - 1) / k_page * k_page;
    const std::uintptr_t end = (start + front) / k_page * k_page;
    if (end > first) {
      (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
    }
  }
}

}  // namespace segdrms
