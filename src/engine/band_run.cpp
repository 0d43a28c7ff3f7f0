// The band pipeline: a piece for each band of rows. A band begins by announcing its rows
// (before any of them is computed, and before the band before it is written); its
// tasks compute its row groups against the chunks of columns; the task that finishes a row
// group edits the group's lines; the calling thread writes each band once it is finished,
// in order, while the other threads compute the next one.
//
// Each entry is computed once where the storage allows: a band computes its rows against
// the columns from its own first row on, and keeps the entries right of its own columns in
// blocks of 256 x 256 for the later bands, which read them mirrored (dist(i, j) and
// dist(j, i) are the same bits). A band's lines are therefore edited only once the band
// before it is computed (the bands before that are written by the time it begins). Blocks
// come from a pool obtained before the first band, and a block goes back to it once the
// later band that reads it is written. Where the storage of the mirrored bands would not fit
// the run's bound, or the system refuses it, every band computes all its columns instead.
#include "engine/band_run.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/workers.h"
#include "output/table_writer.h"

namespace segdrms {

namespace {

constexpr long k_band_slots = 2;  // the band in work and the band going out
constexpr int k_band_groups = k_band_rows / k_group_rows;
constexpr std::size_t k_block_entries = std::size_t{k_band_rows} * k_band_rows;

constexpr std::size_t k_block_bytes = k_block_entries * sizeof(double);

// The blocks alive at band b's widest moment: when band b + 1 begins, band b - 1 has
// been written, so the blocks (x, y) with x <= b + 1 and y >= b are alive. The last band
// has no band after it, and the count then is its blocks and those above them.
long blocks_alive(long bands, long b) noexcept { return (b + 1) * (bands - b) + (bands - b - 1); }

// The blocks the pool holds: as many as the widest moment of any band.
long peak_blocks(long bands) noexcept {
  long peak = 0;
  for (long b = 0; b < bands; ++b) peak = std::max(peak, blocks_alive(bands, b));
  return peak;
}

// A pool of blocks of k_block_entries entries, all obtained at the start.
class block_pool {
 public:
  bool obtain_blocks(long count) noexcept {
    storage_ = obtain_large<double>(static_cast<std::size_t>(count) * k_block_entries);
    free_.reset(new (std::nothrow) double*[static_cast<std::size_t>(count)]);
    if (!storage_ || !free_) return false;
    for (long k = 0; k < count; ++k) {
      free_[static_cast<std::size_t>(k)] =
          storage_.get() + static_cast<std::size_t>(k) * k_block_entries;
    }
    nfree_ = count;
    return true;
  }
  // At a band's beginning (any thread) and its hand-over (the calling thread).
  double* take() noexcept {
    const std::lock_guard<std::mutex> hold(lock_);
    return nfree_ > 0 ? free_[static_cast<std::size_t>(--nfree_)] : nullptr;
  }
  void give(double* block) noexcept {
    const std::lock_guard<std::mutex> hold(lock_);
    free_[static_cast<std::size_t>(nfree_++)] = block;
  }
  void release() noexcept {
    storage_.reset();
    free_.reset();
    nfree_ = 0;
  }

 private:
  std::mutex lock_;
  heap_array<double> storage_;
  std::unique_ptr<double*[]> free_;
  long nfree_ = 0;
};

class band_work final : public pipeline_work {
 public:
  band_work(byte_stream& table, row_hook before_row, band_plan& plan, const table_lines& lines,
            int n, bool mirrored, const matrix_watch& watch, const row_output& out) noexcept
      : table_(table),
        before_row_(before_row),
        plan_(plan),
        lines_(lines),
        out_(out),
        n_(n),
        bands_((n + k_band_rows - 1) / k_band_rows),
        mirrored_(mirrored),
        watch_(watch) {}

  // Storage for the run, all before the first band. Mirrored bands whose storage is refused
  // give back what they got and, when they may, compute all their columns instead. False
  // when the storage is refused.
  bool obtain_storage(int threads, bool may_fall_back) noexcept {
    const std::size_t entries =
        static_cast<std::size_t>(k_band_rows) * static_cast<std::size_t>(n_);
    texts_ = obtain_large<char>(k_band_slots * entries * entry_bytes());
    if (!texts_) return false;
    if (mirrored_) {
      const auto cells = static_cast<std::size_t>(bands_) * static_cast<std::size_t>(bands_);
      blocks_.reset(new (std::nothrow) double*[cells]());
      rows_ = obtain<double>(static_cast<std::size_t>(threads) * static_cast<std::size_t>(n_));
      computed_.reset(new (std::nothrow) std::atomic<bool>[static_cast<std::size_t>(bands_)]());
      if (blocks_ && rows_ && computed_ && pool_.obtain_blocks(peak_blocks(bands_))) return true;
      blocks_.reset();
      rows_.reset();
      computed_.reset();
      pool_.release();
      if (!may_fall_back) return false;
      mirrored_ = false;
    }
    values_ = obtain_large<double>(k_band_slots * entries);
    return values_ != nullptr;
  }

  long tasks() const noexcept {
    long count = 0;
    for (long b = 0; b < bands_; ++b) count += plan_.task_count(first(b), rows(b), mirrored_);
    return count;
  }

  long task_count(long b) noexcept override {
    return plan_.task_count(first(b), rows(b), mirrored_);
  }

  void begin_piece(long b) noexcept override {
    for (int i = first(b); i < first(b) + rows(b); ++i) before_row_(i);
    const int tasks = plan_.task_count(first(b), rows(b), mirrored_);
    std::atomic<int>* left = unfinished_[b % k_band_slots];
    for (int g = 0; g < k_band_groups; ++g) left[g].store(0, std::memory_order_relaxed);
    for (int k = 0; k < tasks; ++k) {
      left[plan_.task_group(first(b), rows(b), mirrored_, k)].fetch_add(1,
                                                                        std::memory_order_relaxed);
    }
    band_left_[b % k_band_slots].store(tasks, std::memory_order_relaxed);
    // The band's blocks: its rows against its own columns and every later band's.
    if (mirrored_) {
      for (long c = b; c < bands_; ++c) block(b, c) = pool_.take();
    }
  }

  bool run_task(long b, long k, int worker) noexcept override {
    const int first_row = first(b);
    const int band_rows = rows(b);
    const int task = static_cast<int>(k);
    if (mirrored_) {
      const int column = plan_.task_first_column(first_row, band_rows, true, task);
      const long c = (column - 1) / k_band_rows;
      plan_.run_task(first_row, band_rows, true, task, block(b, c), k_band_rows,
                     static_cast<int>(c) * k_band_rows + 1);
    } else {
      plan_.run_task(first_row, band_rows, false, task, values_of(b), n_, 1);
    }
    const int g = plan_.task_group(first_row, band_rows, mirrored_, task);
    const bool group_done =
        unfinished_[b % k_band_slots][g].fetch_sub(1, std::memory_order_acq_rel) == 1;
    if (mirrored_ && band_left_[b % k_band_slots].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      computed_[static_cast<std::size_t>(b)].store(true);
      band_computed_.wake();
    }
    // The task that finishes a group sees every other task's entries of it, and edits it;
    // mirrored, once the band before has written its blocks too.
    if (group_done) {
      if (mirrored_ && b > 0) {
        const std::atomic<bool>& before = computed_[static_cast<std::size_t>(b - 1)];
        band_computed_.sleep_until([&before] { return before.load(); });
      }
      edit_group(b, g, worker);
    }
    return true;
  }

  bool hand_on(long b) noexcept override {
    // A stopped run's bands hold entries never computed: nothing more is written.
    if (watch_.stopped()) return false;
    if (b == 0) {
      written_ = begin_write(table_);
      if (!written_.ok()) return false;
    }
    const std::size_t bytes = output_bytes(out_, n_, first(b), rows(b));
    written_ = write_text(table_, reinterpret_cast<const unsigned char*>(text_of(b)), bytes,
                          entry_bytes());
    if (mirrored_) {
      // The blocks band b read are done with, and no later band reads the table before its
      // own rows.
      for (long x = 0; x <= b; ++x) {
        pool_.give(block(x, b));
        block(x, b) = nullptr;
      }
      if (b + 1 < bands_) plan_.release_before(first(b + 1));
    }
    return written_.ok();
  }

  fault written() const noexcept { return written_; }

 private:
  int first(long b) const noexcept { return static_cast<int>(b) * k_band_rows + 1; }
  int rows(long b) const noexcept { return std::min(k_band_rows, n_ - first(b) + 1); }
  double*& block(long b, long c) const noexcept {
    return blocks_[static_cast<std::size_t>(b * bands_ + c)];
  }
  double* values_of(long b) const noexcept {
    return values_.get() + (b % k_band_slots) * static_cast<std::ptrdiff_t>(k_band_rows) * n_;
  }
  // Bytes of one entry out: a table line, or a value.
  std::size_t entry_bytes() const noexcept {
    if (out_.what == row_output::form::table_lines) return k_table_line;
    return out_.single ? sizeof(float) : sizeof(double);
  }
  char* text_of(long b) const noexcept {
    return texts_.get() + static_cast<std::size_t>(b % k_band_slots) *
                              static_cast<std::size_t>(k_band_rows) * static_cast<std::size_t>(n_) *
                              entry_bytes();
  }
  // Row first(b) + r of band b: where its output starts.
  char* text_of_row(long b, int r) const noexcept {
    return text_of(b) + output_bytes(out_, n_, first(b), r);
  }

  // Rows first_row.. (from 1) of the values, row r at values + r * stride, into their output.
  void put_rows(int first_row, int count, const double* values, std::ptrdiff_t stride,
                char* text) const noexcept {
    if (out_.what == row_output::form::table_lines) {
      lines_.edit(first_row, count, values, stride, text);
    } else {
      put_values(out_, n_, first_row, count, values, stride, text);
    }
  }

  // The lines of group g of band b. Mirrored, each row is gathered first: the entries of
  // earlier bands' columns from their blocks, mirrored, the rest from the band's own.
  void edit_group(long b, int g, int worker) noexcept {
    const int r0 = g * k_group_rows;
    const int group_rows = std::min(k_group_rows, rows(b) - r0);
    if (!mirrored_) {
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r0) * n_;
      put_rows(first(b) + r0, group_rows, values_of(b) + at, n_, text_of_row(b, r0));
      return;
    }
    double* row = rows_.get() + static_cast<std::ptrdiff_t>(worker) * n_;
    for (int r = r0; r < r0 + group_rows; ++r) {
      for (long c = 0; c < bands_; ++c) {
        const double* from = c < b ? block(c, b) : block(b, c);
        double* to = row + c * k_band_rows;
        const int width = std::min(k_band_rows, n_ - static_cast<int>(c) * k_band_rows);
        if (c < b) {
          for (int j = 0; j < width; ++j)
            to[j] = from[static_cast<std::ptrdiff_t>(j) * k_band_rows + r];
        } else {
          std::copy(from + static_cast<std::ptrdiff_t>(r) * k_band_rows,
                    from + static_cast<std::ptrdiff_t>(r) * k_band_rows + width, to);
        }
      }
      put_rows(first(b) + r, 1, row, n_, text_of_row(b, r));
    }
  }

  byte_stream& table_;
  row_hook before_row_;
  band_plan& plan_;
  const table_lines& lines_;
  const row_output out_;
  int n_;
  long bands_;
  bool mirrored_;
  const matrix_watch& watch_;
  heap_array<char> texts_;
  heap_array<double> values_;          // all columns: the band in work and the one out
  std::unique_ptr<double*[]> blocks_;  // mirrored: block (b, c) of bands b <= c
  heap_array<double> rows_;            // mirrored: a row gathered, one for each worker
  block_pool pool_;
  std::unique_ptr<std::atomic<bool>[]> computed_;  // mirrored: every task of the band has run
  wake_point band_computed_;
  std::atomic<int> band_left_[k_band_slots];
  std::atomic<int> unfinished_[k_band_slots][k_band_groups];
  fault written_;
};

}  // namespace

std::size_t output_bytes(const row_output& out, int n, int first_row, int count) noexcept {
  const std::size_t elem = out.what == row_output::form::table_lines ? k_table_line
                           : out.single                              ? sizeof(float)
                                                                     : sizeof(double);
  const auto before = [&out, n](int i) {
    const auto ui = static_cast<std::size_t>(i);
    const auto un = static_cast<std::size_t>(n);
    if (!out.condensed) return ui * un;
    return ui == 0 ? 0 : ui * (un - 1) - ui * (ui - 1) / 2;
  };
  return (before(first_row - 1 + count) - before(first_row - 1)) * elem;
}

void put_values(const row_output& out, int n, int first_row, int count, const double* values,
                std::ptrdiff_t stride, char* text) noexcept {
  for (int r = 0; r < count; ++r) {
    const int i = first_row - 1 + r;
    const double* row = values + r * stride;
    for (int j = out.condensed ? i + 1 : 0; j < n; ++j) {
      if (out.single) {
        const auto v = static_cast<float>(row[j]);
        std::memcpy(text, &v, sizeof v);
        text += sizeof v;
      } else {
        std::memcpy(text, &row[j], sizeof row[j]);
        text += sizeof row[j];
      }
    }
  }
}

std::size_t band_storage_bound(int n) noexcept {
  return (std::size_t{64} << 20) + static_cast<std::size_t>(n) * (std::size_t{64} << 10);
}

std::size_t band_storage(int n, const segment_table& segments, int threads,
                         bool mirrored) noexcept {
  const long bands = (n + k_band_rows - 1) / k_band_rows;
  const std::size_t entries = static_cast<std::size_t>(k_band_rows) * static_cast<std::size_t>(n);
  // What every way takes: the store, the table, the texts of the band in work and the one
  // going out.
  const std::size_t common = static_cast<std::size_t>(n) * k_max_ca * 3 * sizeof(double) +
                             band_plan::table_bytes(n, segments) +
                             k_band_slots * entries * k_table_line;
  if (!mirrored) return common + k_band_slots * entries * sizeof(double);
  // Mirrored: the pool of the widest moment and a gathered row for each thread.
  return common + static_cast<std::size_t>(peak_blocks(bands)) * k_block_bytes +
         static_cast<std::size_t>(threads) * static_cast<std::size_t>(n) * sizeof(double);
}

bool bands_are_mirrored(int n, const segment_table& segments, int threads) noexcept {
  return band_storage(n, segments, threads, true) <= band_storage_bound(n);
}

fault write_bands(matrix_context& ctx, byte_stream& table, row_hook before_row,
                  const coord_view& coord, const segment_table& segments, int n,
                  const row_output& out, band_mode mode) noexcept {
  const int threads = std::max(ctx.threads, 1);
  const bool mirrored = mode == band_mode::mirrored ||
                        (mode == band_mode::by_storage && bands_are_mirrored(n, segments, threads));
  band_plan plan;
  if (fault f = plan.begin(ctx, coord, segments, n); !f.ok()) return f;
  table_lines lines;
  if (fault f = lines.prepare(n); !f.ok()) return f;
  band_work work(table, before_row, plan, lines, n, mirrored, ctx.watch, out);
  if (!work.obtain_storage(threads, mode == band_mode::by_storage)) return k_no_storage;
  ctx.watch.done.store(0);
  ctx.watch.total.store(work.tasks());
  const long bands = (n + k_band_rows - 1) / k_band_rows;
  if (!run_pipeline(work, bands, k_band_slots, threads)) return k_no_storage;
  return work.written();
}

}  // namespace segdrms
