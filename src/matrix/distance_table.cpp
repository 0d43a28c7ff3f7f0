// The shared driver of the blocked kernels: builds the distance table on the threads, then
// hands out tasks of one row group against one column chunk, each summing its own entries
// over every run of pairs in order; the triangle of a whole matrix, the cross matrix of two
// sets of models, and the bands of rows. A table too large for the storage is built a chunk
// of its runs at a time, each task's sums carried from one chunk to the next.
#include "matrix/distance_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/workers.h"

namespace segdrms {

const double* model_sets::model(int block, int l) const noexcept {
  const int first = row_blocks();
  if (block < first) {
    const int m = block * k_lanes + l + 1;
    return m <= rows ? a.model(m) : nullptr;
  }
  const int m = (block - first) * k_lanes + l + 1;
  return m <= cols ? b.model(m) : nullptr;
}

std::size_t table_bytes(int blocks, int runs) noexcept {
  return static_cast<std::size_t>(blocks) * k_panel_size * static_cast<std::size_t>(runs) *
         sizeof(double);
}

namespace {

// Lanes past a set's models get all-zero coordinates: their distances are 0.0 and their
// entries are never read.
void stage_block(const model_sets& sets, int atoms, block_coords& staging, int b) noexcept {
  for (int l = 0; l < k_lanes; ++l) {
    const double* x = sets.model(b, l);
    for (int p = 0; p < atoms; ++p) {
      for (int k = 0; k < 3; ++k) staging.x[(p * 3 + k) * k_lanes + l] = x ? x[p * 3 + k] : 0.0;
    }
  }
}

// The workspace's table storage, grown to `size` doubles when it holds less.
bool reserve_table(matrix_workspace& space, std::size_t size, int threads) noexcept {
  if (space.table_size >= size) return true;
  space.table.reset();
  space.table_size = 0;
  space.table = obtain_large<double>(size);
  if (!space.table) return false;
  space.table_size = size;
  touch_pages(space.table.get(), size * sizeof(double), threads);
  return true;
}

}  // namespace

fault build_table(const fast_kernel& kernel, const model_sets& models,
                  const segment_table& segments, int first_run, int runs, int threads,
                  distance_table& table, matrix_workspace& space) noexcept {
  table.blocks = models.blocks();
  table.first_run = first_run;
  table.runs = runs;
  table.run_stride = static_cast<std::ptrdiff_t>(table.blocks) * k_panel_size;
  if (!reserve_table(space, table_bytes(table.blocks, runs) / sizeof(double), threads)) {
    return k_no_storage;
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
      stage_block(models, atoms, c, b);
      kernel.block_distances(c, segments, first_run, first_run + runs,
                             table.pairs + b * k_panel_size, table.run_stride);
    }
  };
  run_on_threads(threads, body);
  return {};
}

namespace {

// The finished entries of one tile (rows i0.., columns j0.. of the table's models, at
// tile[r * k_sum_stride + l]) into the sink, for the models it holds.
template <class T>
void put_tile(const entry_sink& s, bool triangle, const double* tile, int i0, int j0) noexcept {
  T* out = static_cast<T*>(s.data);
  const auto n = static_cast<std::size_t>(s.n);
  switch (s.shape) {
    case entry_sink::form::square: {
      const int rows = std::min(k_lanes, s.n - i0);
      const int cols = std::min(k_lanes, s.n - j0);
      for (int r = 0; r < rows; ++r) {
        T* row = out + static_cast<std::size_t>(i0 + r) * n + static_cast<std::size_t>(j0);
        for (int l = 0; l < cols; ++l) row[l] = static_cast<T>(tile[r * k_sum_stride + l]);
      }
      // Both of a pair: column j's entries are row j's.
      if (!triangle) return;
      for (int l = 0; l < cols; ++l) {
        T* row = out + static_cast<std::size_t>(j0 + l) * n + static_cast<std::size_t>(i0);
        for (int r = 0; r < rows; ++r) row[r] = static_cast<T>(tile[r * k_sum_stride + l]);
      }
      return;
    }
    case entry_sink::form::condensed:
      for (int r = 0; r < k_lanes && i0 + r < s.n; ++r) {
        const auto i = static_cast<std::size_t>(i0 + r);
        for (int l = std::max(0, i0 + r + 1 - j0); l < k_lanes && j0 + l < s.n; ++l) {
          out[i * n - i * (i + 1) / 2 + static_cast<std::size_t>(j0 + l) - i - 1] =
              static_cast<T>(tile[r * k_sum_stride + l]);
        }
      }
      return;
    case entry_sink::form::block: {
      const int r0 = std::max(0, s.row_origin - i0);
      const int r1 = std::min(k_lanes, s.row_origin + s.rows - i0);
      const int l0 = std::max(0, s.col_origin - j0);
      const int l1 = std::min(k_lanes, s.col_origin + s.cols - j0);
      for (int r = r0; r < r1; ++r) {
        T* row = out + (i0 + r - s.row_origin) * s.stride + (j0 - s.col_origin);
        for (int l = l0; l < l1; ++l) row[l] = static_cast<T>(tile[r * k_sum_stride + l]);
      }
      return;
    }
  }
}

// The finished entries of the task's tiles (in sums) into the sink.
void put_entries(const entry_sink& s, const task& t, bool triangle, const double* sums) noexcept {
  const int last_block = t.first_block + t.row_blocks - 1;
  for (int cb = t.first_col; cb < t.col_end; ++cb) {
    const int top = triangle && cb < last_block ? cb : last_block;
    for (int rb = t.first_block; rb <= top; ++rb) {
      const double* tile =
          sums + (rb - t.first_block) * k_lanes * k_sum_stride + (cb - t.first_col) * k_lanes;
      if (s.single) {
        put_tile<float>(s, triangle, tile, rb * k_lanes, cb * k_lanes);
      } else {
        put_tile<double>(s, triangle, tile, rb * k_lanes, cb * k_lanes);
      }
    }
  }
}

}  // namespace

void run_task(const fast_kernel& kernel, const distance_table& table, const task& t, bool triangle,
              const accumulation* accumulations, int count, double* sums,
              double* carried) noexcept {
  const int end = table.first_run + table.runs;
  for (int a = 0; a < count; ++a) {
    const accumulation& acc = accumulations[a];
    double* s = sums + static_cast<std::ptrdiff_t>(a) * k_sums_size;
    double* c =
        carried != nullptr ? carried + static_cast<std::ptrdiff_t>(a) * k_sums_size : nullptr;
    // The span the table's first run lies in; spans follow one another run after run.
    int k = 0;
    while (acc.span_end_run[k] <= table.first_run) ++k;
    for (int r = table.first_run; r < end; ++r) {
      if (r == acc.span_end_run[k]) ++k;
      const int begin = k == 0 ? 0 : acc.span_end_run[k - 1];
      const bool first = r == begin;
      const bool last = r == acc.span_end_run[k] - 1;
      if (r == table.first_run && !first && c != nullptr) {
        std::memcpy(s, c, k_sums_size * sizeof(double));
      }
      kernel.sweep({table.run(r), s, t.first_block, t.row_blocks, t.first_col, t.col_end, triangle,
                    first, last, acc.divisors[k]});
      if (last) {
        put_entries(acc.sinks[k], t, triangle, s);
      } else if (r == end - 1 && c != nullptr) {
        std::memcpy(c, s, k_sums_size * sizeof(double));
      }
    }
  }
}

namespace {

// The sums a computation keeps: the whole matrix's, and with pair sinks each span's.
struct accumulations {
  accumulations() noexcept = default;
  accumulations(const accumulations&) = delete;
  accumulations& operator=(const accumulations&) = delete;

  int whole_end[1] = {0};
  double whole_divisor[1] = {1.0};
  heap_array<int> span_ends;
  heap_array<double> span_divisors;
  accumulation list[2];
  int count = 1;

  bool make(const segment_table& segments, const entry_sink* out,
            const entry_sink* pair_sinks) noexcept {
    whole_end[0] = run_count(segments);
    whole_divisor[0] = segments.divisor();
    list[0] = {1, whole_end, whole_divisor, out};
    if (pair_sinks == nullptr) return true;
    const auto spans = static_cast<std::size_t>(segments.spans());
    span_ends = obtain<int>(spans);
    span_divisors = obtain<double>(spans);
    if (!span_ends || !span_divisors) return false;
    for (int k = 0; k < segments.spans(); ++k) {
      const int end = segments.span_begin(k) + segments.span_pairs(k);
      span_ends[static_cast<std::size_t>(k)] = (end + k_pair_block - 1) / k_pair_block;
      span_divisors[static_cast<std::size_t>(k)] = segments.span_divisor(k);
    }
    list[1] = {segments.spans(), span_ends.get(), span_divisors.get(), pair_sinks};
    count = 2;
    return true;
  }
};

// How the table is built: all its runs at once, or chunks of runs_per_table runs with every
// task's sums carried between them (in `carried`, k_sums_size doubles for each task and
// accumulation).
struct table_plan {
  int runs_per_table = 0;
  heap_array<double> carried;
};

// Chooses the plan: the whole table where it fits the storage the computation may take (one
// distance per pair for each model given and the context's extra storage) and the
// system gives it; otherwise chunks as large as that storage allows, halved while the system
// refuses them. A fault only when not even one run's table can be obtained.
fault plan_tables(matrix_context& ctx, const segment_table& segments, int blocks, int models,
                  long tasks, int count, int threads, table_plan& plan) noexcept {
  matrix_workspace& space = ctx.space;
  const int runs = run_count(segments);
  const std::size_t allowed = static_cast<std::size_t>(models) *
                                  static_cast<std::size_t>(segments.npair()) * sizeof(double) +
                              ctx.extra_storage;
  const std::size_t whole = table_bytes(blocks, runs);
  bool refused = false;
  if (whole <= allowed || space.table_size * sizeof(double) >= whole) {
    if (reserve_table(space, whole / sizeof(double), threads)) {
      plan.runs_per_table = runs;
      return {};
    }
    refused = true;
  }
  const std::size_t carry =
      static_cast<std::size_t>(tasks) * static_cast<std::size_t>(count) * k_sums_size;
  plan.carried = obtain_aligned<double>(carry);
  if (!plan.carried) return k_no_storage;
  const std::size_t taken = carry * sizeof(double);
  const std::size_t room = allowed > taken ? allowed - taken : 0;
  int chunk = static_cast<int>(
      std::min<std::size_t>(room / table_bytes(blocks, 1), static_cast<std::size_t>(runs)));
  if (refused || chunk >= runs) chunk = std::min(chunk, runs / 2);
  for (chunk = std::max(chunk, 1);; chunk /= 2) {
    if (space.table_size * sizeof(double) >= table_bytes(blocks, chunk) ||
        reserve_table(space, table_bytes(blocks, chunk) / sizeof(double), threads)) {
      plan.runs_per_table = chunk;
      return {};
    }
    if (chunk == 1) return k_no_storage;
  }
}

std::size_t sink_bytes(const entry_sink& s) noexcept {
  const std::size_t n = static_cast<std::size_t>(s.n);
  const std::size_t entries = s.shape == entry_sink::form::square      ? n * n
                              : s.shape == entry_sink::form::condensed ? n * (n - 1) / 2
                                                                       : 0;
  return entries * (s.single ? sizeof(float) : sizeof(double));
}

// What a computation keeps while its tables are built and its tasks run: the plan of its
// tables and a buffer of sums for each thread.
struct computation {
  table_plan plan;
  heap_array<double> sums;
  int threads = 1;

  double* sums_of(int worker, int count) const noexcept {
    return sums.get() + static_cast<std::ptrdiff_t>(worker) * count * k_sums_size;
  }
  double* carried_of(long task, int count) const noexcept {
    return plan.carried ? plan.carried.get() + task * count * k_sums_size : nullptr;
  }
};

// The triangle of a whole matrix: a piece for each row group, whose tasks are the group
// against the chunks of columns from its own block on. A group's rows are announced when
// its first task is taken, under the pipeline's lock, so every later task of the group is
// taken after its rows' progress lines and the lines come in row order.
class triangle_work final : public pipeline_work {
 public:
  triangle_work(const fast_kernel& kernel, const distance_table& table, const model_sets& sets,
                const accumulations& acc, const computation& c, const long* first_task,
                matrix_watch& watch, row_hook before_row) noexcept
      : kernel_(kernel),
        table_(table),
        sets_(sets),
        acc_(acc),
        c_(c),
        first_task_(first_task),
        watch_(watch),
        before_row_(before_row) {}

  long task_count(long piece) noexcept override {
    const int g = static_cast<int>(piece) * k_group_blocks;
    return (table_.blocks - g + k_chunk_blocks - 1) / k_chunk_blocks;
  }

  void begin_piece(long piece) noexcept override {
    const int first_row = static_cast<int>(piece) * k_group_rows + 1;
    const int last_row = std::min(sets_.rows, first_row + k_group_rows - 1);
    for (int i = first_row; i <= last_row; ++i) before_row_(i);
  }

  bool run_task(long piece, long k, int worker) noexcept override {
    if (watch_.stopped()) return true;
    const int g = static_cast<int>(piece) * k_group_blocks;
    const int c = g + static_cast<int>(k) * k_chunk_blocks;
    const task t{g, std::min(k_group_blocks, table_.blocks - g), c,
                 std::min(table_.blocks, c + k_chunk_blocks)};
    segdrms::run_task(kernel_, table_, t, true, acc_.list, acc_.count,
                      c_.sums_of(worker, acc_.count),
                      c_.carried_of(first_task_[piece] + k, acc_.count));
    watch_.done.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  bool hand_on(long) noexcept override { return true; }

 private:
  const fast_kernel& kernel_;
  const distance_table& table_;
  const model_sets& sets_;
  const accumulations& acc_;
  const computation& c_;
  const long* first_task_;
  matrix_watch& watch_;
  row_hook before_row_;
};

}  // namespace

namespace {

// Plans the tables and obtains the sums, then builds each table in turn (every run at once,
// or chunk after chunk) and runs tasks(table, first) over it, until the watch asks to stop.
// A fault only for storage.
template <class Tasks>
fault over_tables(matrix_context& ctx, const model_sets& sets, const segment_table& segments,
                  const accumulations& acc, long tasks, computation& c, Tasks&& run) noexcept {
  c.threads = std::max(ctx.threads, 1);
  if (fault f = plan_tables(ctx, segments, sets.blocks(), sets.rows + sets.cols, tasks, acc.count,
                            c.threads, c.plan);
      !f.ok()) {
    return f;
  }
  c.sums = obtain_aligned<double>(static_cast<std::size_t>(c.threads) *
                                  static_cast<std::size_t>(acc.count) * k_sums_size);
  if (!c.sums) return k_no_storage;
  const fast_kernel& kernel = kernel_of(ctx.path);
  const int runs = run_count(segments);
  const int per_table = c.plan.runs_per_table;
  ctx.watch.done.store(0);
  ctx.watch.total.store(tasks * ((runs + per_table - 1) / per_table));
  for (int first_run = 0; first_run < runs && !ctx.watch.stopped(); first_run += per_table) {
    distance_table table;
    const int chunk = std::min(per_table, runs - first_run);
    if (fault f =
            build_table(kernel, sets, segments, first_run, chunk, c.threads, table, ctx.space);
        !f.ok()) {
      return f;
    }
    if (!run(kernel, table, first_run == 0)) return k_no_storage;
  }
  return {};
}

}  // namespace

fault compute_matrix(matrix_context& ctx, const coord_view& coord, const segment_table& segments,
                     int n, const entry_sink& out, row_hook before_row,
                     const entry_sink* pair_sinks) noexcept {
  if (n <= 0) return {};
  const model_sets sets{coord, n, {}, 0};
  const int blocks = sets.blocks();
  const long groups = (blocks + k_group_blocks - 1) / k_group_blocks;
  heap_array<long> first_task = obtain<long>(static_cast<std::size_t>(groups));
  accumulations acc;
  if (!first_task || !acc.make(segments, &out, pair_sinks)) return k_no_storage;
  long tasks = 0;
  for (long g = 0; g < groups; ++g) {
    first_task[static_cast<std::size_t>(g)] = tasks;
    tasks += (blocks - g * k_group_blocks + k_chunk_blocks - 1) / k_chunk_blocks;
  }
  if (out.shape != entry_sink::form::block) {
    touch_pages(out.data, sink_bytes(out), std::max(ctx.threads, 1));
  }
  computation c;
  return over_tables(ctx, sets, segments, acc, tasks, c,
                     [&](const fast_kernel& kernel, const distance_table& table, bool first) {
                       // Rows are announced as the first table's groups begin.
                       triangle_work work(kernel, table, sets, acc, c, first_task.get(), ctx.watch,
                                          first ? before_row : row_hook{});
                       // Every group may be in work at once: nothing waits for a hand-over.
                       return run_pipeline(work, groups, groups, c.threads);
                     });
}

fault compute_cross(matrix_context& ctx, const coord_view& a, int rows, const coord_view& b,
                    int cols, const segment_table& segments, const entry_sink& out,
                    const entry_sink* pair_sinks) noexcept {
  if (rows <= 0 || cols <= 0) return {};
  const model_sets sets{a, rows, b, cols};
  const int row_blocks = sets.row_blocks();
  const int blocks = sets.blocks();
  // The sinks count columns from b's first model, which the table holds from block
  // row_blocks on.
  const int spans = pair_sinks != nullptr ? segments.spans() : 0;
  heap_array<entry_sink> sinks = obtain<entry_sink>(static_cast<std::size_t>(spans) + 1);
  if (!sinks) return k_no_storage;
  for (int k = 0; k <= spans; ++k) {
    entry_sink& s = sinks[static_cast<std::size_t>(k)];
    s = k == 0 ? out : pair_sinks[k - 1];
    s.col_origin += row_blocks * k_lanes;
  }
  accumulations acc;
  if (!acc.make(segments, sinks.get(), pair_sinks != nullptr ? sinks.get() + 1 : nullptr)) {
    return k_no_storage;
  }
  const int groups = (row_blocks + k_group_blocks - 1) / k_group_blocks;
  const int chunks = (blocks - row_blocks + k_chunk_blocks - 1) / k_chunk_blocks;
  const long tasks = static_cast<long>(groups) * chunks;
  computation c;
  return over_tables(ctx, sets, segments, acc, tasks, c,
                     [&](const fast_kernel& kernel, const distance_table& table, bool) {
                       // Nothing is announced, and the tasks may run in any order.
                       task_counter counter(static_cast<int>(tasks));
                       auto body = [&](int worker) {
                         for (int k; (k = counter.take()) >= 0;) {
                           if (ctx.watch.stopped()) continue;
                           const int g = (k / chunks) * k_group_blocks;
                           const int first_col = row_blocks + (k % chunks) * k_chunk_blocks;
                           const task t{g, std::min(k_group_blocks, row_blocks - g), first_col,
                                        std::min(blocks, first_col + k_chunk_blocks)};
                           run_task(kernel, table, t, false, acc.list, acc.count,
                                    c.sums_of(worker, acc.count), c.carried_of(k, acc.count));
                           ctx.watch.done.fetch_add(1, std::memory_order_relaxed);
                         }
                       };
                       run_on_threads(c.threads, body);
                       return true;
                     });
}

// ---------------------------------------------------------------- bands

struct band_plan::state {
  matrix_context* ctx = nullptr;
  const fast_kernel* kernel = nullptr;
  model_sets sets;
  accumulations acc;
  distance_table table;
  int runs = 0;
};

band_plan::band_plan() noexcept : s_(new (std::nothrow) state) {}
band_plan::~band_plan() { delete s_; }

fault band_plan::begin(matrix_context& ctx, const coord_view& coord, const segment_table& segments,
                       int n) noexcept {
  if (s_ == nullptr) return k_no_storage;
  s_->ctx = &ctx;
  s_->kernel = &kernel_of(ctx.path);
  s_->sets = {coord, n, {}, 0};
  s_->runs = run_count(segments);
  if (!s_->acc.make(segments, nullptr, nullptr)) return k_no_storage;
  return build_table(*s_->kernel, s_->sets, segments, 0, s_->runs, std::max(ctx.threads, 1),
                     s_->table, ctx.space);
}

std::size_t band_plan::table_bytes(int n, const segment_table& segments) noexcept {
  return segdrms::table_bytes((n + k_lanes - 1) / k_lanes, run_count(segments));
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
  matrix_watch& watch = s_->ctx->watch;
  if (watch.stopped()) return;
  const band_shape b = shape_of(s_->table, first_row, rows, from_diagonal);
  const int g = b.first_block + (k / b.chunks) * k_group_blocks;
  const int c = (b.first_chunk + k % b.chunks) * k_chunk_blocks;
  const task t{g, std::min(k_group_blocks, b.end_block - g), c,
               std::min(s_->table.blocks, c + k_chunk_blocks)};
  entry_sink sink;
  sink.data = out;
  sink.shape = entry_sink::form::block;
  sink.stride = stride;
  sink.row_origin = first_row - 1;
  sink.col_origin = column_origin - 1;
  sink.rows = rows;
  sink.cols = s_->sets.rows - (column_origin - 1);
  accumulation whole = s_->acc.list[0];
  whole.sinks = &sink;
  alignas(64) double sums[k_sums_size];
  segdrms::run_task(*s_->kernel, s_->table, t, false, &whole, 1, sums, nullptr);
  watch.done.fetch_add(1, std::memory_order_relaxed);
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
