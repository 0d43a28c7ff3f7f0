// The run from command line to table: count, connections, scan, matrix with progress, table.
#include "run/driver.h"

#include <algorithm>
#include <cfenv>
#include <cstdint>
#include <cstdlib>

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

// A count above 1000: a band of rows at a time, its progress lines, then its entries,
// then its table lines. All storage is obtained before the first band.
void compute_and_write_bands(connection& table, int n) noexcept {
  band_plan* plan = begin_bands(n);
  if (plan == nullptr) report_exhaustion();
  const std::size_t entries = static_cast<std::size_t>(k_band_rows) * static_cast<std::size_t>(n);
  auto* values = static_cast<double*>(std::malloc(entries * sizeof(double)));
  if (values == nullptr) report_exhaustion();
  for (int first = 1; first <= n; first += k_band_rows) {
    const int rows = std::min(k_band_rows, n - first + 1);
    for (int i = first; i < first + rows; ++i) write_progress(i);
    compute_band(*plan, first, rows, values);
    write_table_rows(table, first, rows, n, values, n, thread_count());
  }
  std::free(values);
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
  if (scan_failure f = scan_models(*find_connection(k_unit_structure)); f.why != cause::none) {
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
