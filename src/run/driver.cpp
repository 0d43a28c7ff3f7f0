// The run from command line to table: count, connections, scan, matrix with progress, table.
#include "run/driver.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "base/connection.h"
#include "base/failure.h"
#include "base/record_stream.h"
#include "base/workers.h"
#include "input/fixed_fields.h"
#include "input/model_scanner.h"
#include "input/text_record.h"
#include "output/numeric_edit.h"
#include "output/table_writer.h"
#include "store/coord_store.h"

namespace segdrms {

namespace {

constexpr int k_progress_width = 8;

unsigned char arguments[3][k_text_length];
std::int32_t nmodel = 0;

// Start-up: the standard streams, non-trapping floating point, the argument vector.
// No signal handler is installed: every signal keeps its default action.
void start_up(int argc, char** argv) {
  init_connections();
  fedisableexcept(FE_ALL_EXCEPT);
  set_arguments(argc, argv);
}

// The progress line of row i; a refused write of it is silent.
void write_progress(int row) noexcept {
  connection& out = *find_connection(k_unit_stdout);
  begin_write(out);
  edit_integer(row, k_progress_width, write_block(out, k_progress_width));
  end_write(out);
}

// A count above 1000, a band of rows at a time: the band's progress lines, then one piece
// of work on the threads in which the calling thread first writes the band before it while
// the others compute this one, every thread then taking the band's computing tasks and,
// as each row group is finished, the editing of its lines. All storage is obtained before
// the first band.
struct band_pipeline {
  connection& table;
  band_plan& plan;
  int n;
  double* values;  // the band in work
  char* texts[2];  // band s is edited into texts[s % 2] while band s - 1 goes out
};

// One step: band s (rows first..first + rows - 1) computed and edited, the band before it
// (out_rows rows) written.
void band_step(band_pipeline& p, int s, int first, int rows, int out_rows) noexcept {
  const int tasks = band_task_count(p.plan, first, rows);
  const int groups = (rows + k_group_rows - 1) / k_group_rows;
  constexpr int k_edit_rows = 8;  // rows edited as one task
  const int edits = (rows + k_edit_rows - 1) / k_edit_rows;
  std::atomic<int> unfinished[k_band_rows / k_group_rows];
  for (int g = 0; g < groups; ++g) unfinished[g] = 0;
  for (int k = 0; k < tasks; ++k) ++unfinished[band_task_group(p.plan, first, rows, k)];
  // The computing tasks first, then the edits: an edit waits only for tasks already taken.
  task_counter work(tasks + edits);
  char* text = p.texts[s % 2];
  auto body = [&](int worker) {
    if (worker == 0 && out_rows > 0) {
      write_table_text(p.table, p.texts[(s + 1) % 2],
                       static_cast<std::size_t>(out_rows) * static_cast<std::size_t>(p.n));
    }
    for (int k; (k = work.take()) >= 0;) {
      if (k < tasks) {
        run_band_task(p.plan, first, rows, p.values, k);
        unfinished[band_task_group(p.plan, first, rows, k)].fetch_sub(1, std::memory_order_release);
        continue;
      }
      const int r0 = (k - tasks) * k_edit_rows;
      const int g = r0 / k_group_rows;
      while (unfinished[g].load(std::memory_order_acquire) > 0) std::this_thread::yield();
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r0) * p.n;
      edit_table_lines(first + r0, std::min(k_edit_rows, rows - r0), p.n, p.values + at, p.n,
                       text + at * k_table_line);
    }
  };
  run_on_threads(thread_count(), body);
}

void compute_and_write_bands(connection& table, int n) noexcept {
  band_plan* plan = begin_bands(n);
  if (plan == nullptr) report_exhaustion();
  const std::size_t entries = static_cast<std::size_t>(k_band_rows) * static_cast<std::size_t>(n);
  band_pipeline p{table,
                  *plan,
                  n,
                  static_cast<double*>(std::malloc(entries * sizeof(double))),
                  {static_cast<char*>(std::malloc(entries * k_table_line)),
                   static_cast<char*>(std::malloc(entries * k_table_line))}};
  if (p.values == nullptr || p.texts[0] == nullptr || p.texts[1] == nullptr) report_exhaustion();
  prepare_table_lines(n);
  const int bands = (n + k_band_rows - 1) / k_band_rows;
  int out_rows = 0;
  for (int s = 0; s < bands; ++s) {
    const int first = s * k_band_rows + 1;
    const int rows = std::min(k_band_rows, n - first + 1);
    for (int i = first; i < first + rows; ++i) write_progress(i);
    band_step(p, s, first, rows, out_rows);
    out_rows = rows;
  }
  write_table_text(table, p.texts[(bands + 1) % 2],
                   static_cast<std::size_t>(out_rows) * static_cast<std::size_t>(n));
  std::free(p.texts[1]);
  std::free(p.texts[0]);
  std::free(p.values);
  end_bands(plan);
}

}  // namespace

void run(int argc, char** argv, matrix_kernel kernel) noexcept {
  start_up(argc, argv);
  for (int n = 0; n < 3; ++n) argument_text(n + 1, arguments[n]);

  {
    step_context ctx = context_at(k_place_count);
    text_record rec(arguments[2], k_text_length);
    if (cause c = read_decimal(rec, nmodel); c != cause::none) report_failure(ctx, c);
    // A count beyond the capacity is refused before either file is touched.
    if (nmodel > k_max_count) report_failure(ctx, cause::count_over_capacity, {0, nullptr, nmodel});
  }

  step_context connect_structure = context_at(k_place_connect_structure);
  connect(connect_structure, k_unit_structure, arguments[0], disposition::must_exist);
  step_context connect_table = context_at(k_place_connect_table);
  connect(connect_table, k_unit_table, arguments[1], disposition::create_if_absent);
  connection& table = *find_connection(k_unit_table);
  table.refusal_is_failure = true;

  // Serials up to a count above 1000 are stored too.
  if (!reserve_models(nmodel)) report_exhaustion();
  if (scan_failure f = scan_structure(*find_connection(k_unit_structure), thread_count());
      f.why != cause::none) {
    step_context ctx = context_at(f.place);
    // The serial is the first and only item of its record.
    report_failure(ctx, f.why, {0, nullptr, 1});
  }
  release(k_unit_structure);

  if (nmodel > k_max_models) {
    compute_and_write_bands(table, nmodel);
  } else if (nmodel > 0) {
    if (!kernel(nmodel, write_progress)) report_exhaustion();
    // Row i of the stored matrix holds dist(j, i), which is dist(i, j) bit for bit: both
    // halves are written from one computed entry.
    write_table_rows(table, 1, nmodel, nmodel, dist, k_max_models, thread_count());
  }

  // A table whose last bytes cannot be written out is a failed run, not a short table.
  if (int err = write_out(table); err != 0) {
    step_context ctx = context_at(k_place_release_table);
    report_failure(ctx, cause::os_error, {err});
  }
  release(k_unit_table);
  end_run(0);
}

}  // namespace segdrms
