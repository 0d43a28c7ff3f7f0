// The run from command line to table: count, connections, scan, matrix with progress, table.
#include "run/driver.h"

#include <cfenv>
#include <cstdint>
#include <cstdlib>

#include "base/connection.h"
#include "base/failure.h"
#include "base/workers.h"
#include "engine/table_run.h"
#include "input/fixed_fields.h"
#include "input/text_record.h"
#include "output/progress_line.h"
#include "run/command_line.h"
#include "run/ending.h"
#include "run/usage.h"
#include "store/coord_store.h"

namespace segdrms {

namespace {

// What the run owns from start to end, handed to every phase that needs it.
struct tool_run {
  connection_table units;
  unsigned char arguments[3][k_text_length];
  char input_name[k_text_length + 1];
  char table_name[k_text_length + 1];
  std::int32_t nmodel = 0;
  matrix_context engine;
};

[[noreturn]] void exhausted(tool_run& r) noexcept { report_exhaustion(r.units); }

// A failed step at `place`: storage goes to the exhaustion report, everything else to the
// failure report with the unit's file name.
void fail_at(tool_run& r, int place, const char* name, const fault& f,
             const cause_args& extra = {}) noexcept {
  if (f.why == cause::memory) exhausted(r);
  step_context ctx = context_at(place);
  cause_args args = extra;
  args.error_number = f.error_number;
  report_failure(r.units, ctx, name, f.why, args);
}

void count_models(tool_run& r) noexcept {
  text_record rec(r.arguments[2], k_text_length);
  if (cause c = read_decimal(rec, r.nmodel); c != cause::none) {
    fail_at(r, k_place_count, nullptr, {c, 0});
  }
  // A count beyond the capacity is refused before either file is touched.
  if (r.nmodel > k_max_count) {
    fail_at(r, k_place_count, nullptr, {cause::count_over_capacity, 0}, {0, nullptr, r.nmodel});
  }
}

// Both files, the structure file first; each failure is reported with the empty file name
// (the record being connected has none yet) and the argument's name in its cause text.
void connect_files(tool_run& r) noexcept {
  name_of(r.arguments[0], r.input_name);
  name_of(r.arguments[1], r.table_name);
  if (fault f = r.units.connect(k_unit_structure, r.arguments[0], disposition::must_exist);
      !f.ok()) {
    fail_at(r, k_place_connect_structure, "", f, {0, r.input_name, 0});
  }
  if (fault f = r.units.connect(k_unit_table, r.arguments[1], disposition::create_if_absent);
      !f.ok()) {
    fail_at(r, k_place_connect_table, "", f, {0, r.table_name, 0});
  }
  r.units.find(k_unit_table)->stream.refusal_is_failure = true;
}

void scan(tool_run& r, coord_store& coord) noexcept {
  byte_stream& in = r.units.find(k_unit_structure)->stream;
  const scan_result s = read_structure(r.engine, in, coord);
  if (s.why != cause::none) {
    const int place =
        s.field == record_field::model_serial ? k_place_model_serial : k_place_coordinates;
    // The serial is the first and only item of its record.
    fail_at(r, place, nullptr, {s.why, 0}, {0, nullptr, 1});
  }
}

void announce_row(void* out, int row) noexcept {
  write_progress(*static_cast<byte_stream*>(out), row);
}

}  // namespace

void run(int argc, char** argv) noexcept {
  answer_usage_words(argc, argv);
  tool_run r;
  // Start-up: the standard streams and non-trapping floating point. No signal handler is
  // installed: every signal keeps its default action. The environment is read here only:
  // the thread count and the kernel path are chosen once and handed down.
  if (!r.units.connect_standard().ok()) exhausted(r);
  fedisableexcept(FE_ALL_EXCEPT);
  for (int n = 0; n < 3; ++n) argument_text(argc, argv, n + 1, r.arguments[n]);
  r.engine.threads = threads_from(std::getenv("SEGDRMS_THREADS"), usable_cpus());
  r.engine.path = kernel_named(std::getenv("SEGDRMS_KERNEL"));

  count_models(r);
  connect_files(r);

  // Storage for the serials the table shows; a serial beyond them is read, never stored.
  const int n = r.nmodel > 0 ? r.nmodel : 0;
  coord_store coord(k_max_ca, n);
  if (!coord.reserve(n)) exhausted(r);
  segment_table segments;
  if (segment_table::builtin(segments) != segment_error::none) exhausted(r);
  scan(r, coord);
  r.units.release(k_unit_structure);

  // Each row's progress line goes out before the row is computed.
  byte_stream& table = r.units.find(k_unit_table)->stream;
  byte_stream& progress = r.units.find(k_unit_stdout)->stream;
  const row_hook announce{announce_row, &progress};
  if (fault f = write_table_of(r.engine, table, announce, coord.view(), segments, n); !f.ok()) {
    fail_at(r, k_place_table_line, r.table_name, f);
  }

  // A table whose last bytes cannot be written out is a failed run, not a short table.
  if (fault f = write_out(table); !f.ok()) fail_at(r, k_place_release_table, r.table_name, f);
  r.units.release(k_unit_table);
  end_run(r.units, 0);
}

}  // namespace segdrms
