// The run from command line to table: count, connections, scan, matrix with progress, table.
#include "run/driver.h"

#include <cfenv>
#include <cstdint>

#include "base/connection.h"
#include "base/failure.h"
#include "base/record_stream.h"
#include "input/fixed_fields.h"
#include "input/model_scanner.h"
#include "input/text_record.h"
#include "output/numeric_edit.h"
#include "output/table_writer.h"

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

}  // namespace

void run(int argc, char** argv, matrix_kernel kernel) noexcept {
  start_up(argc, argv);
  for (int n = 0; n < 3; ++n) argument_text(n + 1, arguments[n]);

  {
    step_context ctx = context_at(k_place_count);
    text_record rec(arguments[2], k_text_length);
    if (cause c = read_decimal(rec, nmodel); c != cause::none) report_failure(ctx, c);
    // The store and the matrix hold 1000 models; a larger count is refused before
    // either file is touched.
    if (nmodel > k_max_models)
      report_failure(ctx, cause::count_over_capacity, {0, nullptr, nmodel});
  }

  step_context connect_structure = context_at(k_place_connect_structure);
  connect(connect_structure, k_unit_structure, arguments[0], disposition::must_exist);
  step_context connect_table = context_at(k_place_connect_table);
  connect(connect_table, k_unit_table, arguments[1], disposition::create_if_absent);
  connection& table = *find_connection(k_unit_table);
  table.refusal_is_failure = true;

  if (scan_failure f = scan_models(*find_connection(k_unit_structure)); f.why != cause::none) {
    step_context ctx = context_at(f.place);
    // The serial is the first and only item of its record.
    report_failure(ctx, f.why, {0, nullptr, 1});
  }
  release(k_unit_structure);

  if (nmodel > 0) {
    kernel(nmodel, write_progress);
    write_table(table, nmodel, dist, k_max_models);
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
