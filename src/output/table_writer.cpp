// The table lines: the two serial fields and the value edited into each line, rows on the
// threads; then the lines handed to the table file in order.
#include "output/table_writer.h"

#include <cstring>

#include "base/failure.h"
#include "base/record_stream.h"
#include "base/workers.h"
#include "output/fast_edit.h"
#include "output/numeric_edit.h"
#include "store/coord_store.h"

namespace segdrms {

namespace {

constexpr int k_serial_width = 6;

// The serial fields 1..n, each edited once and copied into every line that shows it.
char serial_field[k_max_count + 1][k_serial_width];
int serials_edited = 0;

void edit_serials(int n) noexcept {
  for (int m = serials_edited + 1; m <= n; ++m) edit_integer(m, k_serial_width, serial_field[m]);
  if (n > serials_edited) serials_edited = n;
}

void edit_row(int i, int n, const double* row, std::ptrdiff_t col_stride, char* out) noexcept {
  for (int j = 1; j <= n; ++j) {
    std::memcpy(out, serial_field[i], k_serial_width);
    std::memcpy(out + k_serial_width, serial_field[j], k_serial_width);
    write_table_value(row[(j - 1) * col_stride], out + 2 * k_serial_width);
    out[k_table_line - 1] = '\n';
    out += k_table_line;
  }
}

}  // namespace

void edit_table_rows(int first_row, int rows, int n, const double* values,
                     std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, char* text,
                     int threads) noexcept {
  edit_serials(n);
  const std::ptrdiff_t row_bytes = static_cast<std::ptrdiff_t>(n) * k_table_line;
  task_counter tasks(rows);
  auto body = [&](int) {
    for (int r; (r = tasks.take()) >= 0;) {
      edit_row(first_row + r, n, values + r * row_stride, col_stride, text + r * row_bytes);
    }
  };
  run_on_threads(threads, body);
}

void write_table_lines(connection& table, const char* text, std::size_t lines) noexcept {
  if (lines == 0) return;
  if (!begin_write(table)) {
    step_context ctx = context_at(k_place_table_line);
    report_failure(ctx, cause::write_to_read_only);
  }
  std::size_t done = 0;
  if (int err = write_records(table, reinterpret_cast<const unsigned char*>(text), lines,
                              k_table_line, done);
      err != 0) {
    step_context ctx = context_at(k_place_table_line);
    report_failure(ctx, cause::os_error, {err});
  }
}

}  // namespace segdrms
