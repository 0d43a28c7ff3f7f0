// The band pipeline: a piece for each band of rows. A band begins with its progress lines
// (before any of its rows is computed, and before the band before it is written); its
// tasks compute its row groups against the chunks of columns; the task that finishes a row
// group edits the group's lines; the calling thread writes each band once it is finished,
// in order, while the other threads compute the next one.
#include "run/band_run.h"

#include <algorithm>
#include <atomic>

#include "base/workers.h"
#include "output/progress_line.h"
#include "output/table_writer.h"

namespace segdrms {

namespace {

constexpr long k_band_slots = 2;  // the band in work and the band going out
constexpr int k_band_groups = k_band_rows / k_group_rows;

class band_work final : public pipeline_work {
 public:
  band_work(byte_stream& table, byte_stream& progress, band_plan& plan, const table_lines& lines,
            int n, double* values, char* texts) noexcept
      : table_(table),
        progress_(progress),
        plan_(plan),
        lines_(lines),
        n_(n),
        values_(values),
        texts_(texts) {}

  long task_count(long b) noexcept override { return plan_.task_count(first(b), rows(b)); }

  void begin_piece(long b) noexcept override {
    for (int i = first(b); i < first(b) + rows(b); ++i) write_progress(progress_, i);
    const int tasks = plan_.task_count(first(b), rows(b));
    std::atomic<int>* left = unfinished_[b % k_band_slots];
    for (int g = 0; g < k_band_groups; ++g) left[g].store(0, std::memory_order_relaxed);
    for (int k = 0; k < tasks; ++k) {
      left[plan_.task_group(first(b), rows(b), k)].fetch_add(1, std::memory_order_relaxed);
    }
  }

  bool run_task(long b, long k, int) noexcept override {
    const int first_row = first(b);
    const int band_rows = rows(b);
    double* values = values_of(b);
    plan_.run_task(first_row, band_rows, values, static_cast<int>(k));
    const int g = plan_.task_group(first_row, band_rows, static_cast<int>(k));
    // The task that finishes a group sees every other task's entries of it, and edits it.
    if (unfinished_[b % k_band_slots][g].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const int r0 = g * k_group_rows;
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r0) * n_;
      lines_.edit(first_row + r0, std::min(k_group_rows, band_rows - r0), values + at, n_,
                  text_of(b) + at * k_table_line);
    }
    return true;
  }

  bool hand_on(long b) noexcept override {
    if (b == 0) {
      written_ = begin_write(table_);
      if (!written_.ok()) return false;
    }
    const std::size_t bytes =
        static_cast<std::size_t>(rows(b)) * static_cast<std::size_t>(n_) * k_table_line;
    written_ =
        write_text(table_, reinterpret_cast<const unsigned char*>(text_of(b)), bytes, k_table_line);
    return written_.ok();
  }

  fault written() const noexcept { return written_; }

 private:
  int first(long b) const noexcept { return static_cast<int>(b) * k_band_rows + 1; }
  int rows(long b) const noexcept { return std::min(k_band_rows, n_ - first(b) + 1); }
  double* values_of(long b) const noexcept {
    return values_ + (b % k_band_slots) * static_cast<std::ptrdiff_t>(k_band_rows) * n_;
  }
  char* text_of(long b) const noexcept {
    return texts_ +
           (b % k_band_slots) * static_cast<std::ptrdiff_t>(k_band_rows) * n_ * k_table_line;
  }

  byte_stream& table_;
  byte_stream& progress_;
  band_plan& plan_;
  const table_lines& lines_;
  int n_;
  double* values_;
  char* texts_;
  std::atomic<int> unfinished_[k_band_slots][k_band_groups];
  fault written_;
};

}  // namespace

fault write_bands(byte_stream& table, byte_stream& progress, const coord_view& coord,
                  const segment_table& segments, int n, kernel_path path, int threads) noexcept {
  band_plan plan;
  if (fault f = plan.begin(coord, segments, n, path, threads); !f.ok()) return f;
  table_lines lines;
  if (fault f = lines.prepare(n); !f.ok()) return f;
  const std::size_t entries = static_cast<std::size_t>(k_band_rows) * static_cast<std::size_t>(n);
  heap_array<double> values = obtain<double>(k_band_slots * entries);
  heap_array<char> texts = obtain<char>(k_band_slots * entries * k_table_line);
  if (!values || !texts) return k_no_storage;
  band_work work(table, progress, plan, lines, n, values.get(), texts.get());
  const long bands = (n + k_band_rows - 1) / k_band_rows;
  if (!run_pipeline(work, bands, k_band_slots, threads)) return k_no_storage;
  return work.written();
}

}  // namespace segdrms
