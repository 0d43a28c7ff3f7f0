// The table lines: the two serial fields and the value edited into each line, on the
// threads; the lines handed to the table file in order on the calling thread.
#include "output/table_writer.h"

#include <cstdlib>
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
constexpr int k_edit_rows = 16;  // rows edited while the rows before them go out

// The serial fields 1..n, each edited once and copied into every line that shows it.
char serial_field[k_max_count + 1][k_serial_width];
int serials_edited = 0;

void edit_serials(int n) noexcept {
  for (int m = serials_edited + 1; m <= n; ++m) edit_integer(m, k_serial_width, serial_field[m]);
  if (n > serials_edited) serials_edited = n;
}

void edit_row(int i, int n, const double* row, char* out) noexcept {
  for (int j = 1; j <= n; ++j) {
    std::memcpy(out, serial_field[i], k_serial_width);
    std::memcpy(out + k_serial_width, serial_field[j], k_serial_width);
    write_table_value(row[j - 1], out + 2 * k_serial_width);
    out[k_table_line - 1] = '\n';
    out += k_table_line;
  }
}

// Two texts of k_edit_rows rows: one being edited while the other goes out. Kept from one
// call to the next, and grown for a wider table.
char* texts[2] = {nullptr, nullptr};
std::size_t text_bytes = 0;

void obtain_texts(int n) noexcept {
  const std::size_t bytes =
      static_cast<std::size_t>(k_edit_rows) * static_cast<std::size_t>(n) * k_table_line;
  if (bytes <= text_bytes) return;
  for (char*& t : texts) {
    std::free(t);
    t = static_cast<char*>(std::malloc(bytes));
    if (t == nullptr) report_exhaustion();
  }
  text_bytes = bytes;
}

void check_writable(connection& table) noexcept {
  if (!begin_write(table)) {
    step_context ctx = context_at(k_place_table_line);
    report_failure(ctx, cause::write_to_read_only);
  }
}

using records_writer = int (*)(connection&, const unsigned char*, std::size_t, std::size_t,
                               std::size_t&) noexcept;

void hand_on(connection& table, const char* text, std::size_t lines,
             records_writer write = write_records) noexcept {
  std::size_t done = 0;
  if (int err =
          write(table, reinterpret_cast<const unsigned char*>(text), lines, k_table_line, done);
      err != 0) {
    step_context ctx = context_at(k_place_table_line);
    report_failure(ctx, cause::os_error, {err});
  }
}

}  // namespace

void write_table_rows(connection& table, int first_row, int rows, int n, const double* values,
                      std::ptrdiff_t row_stride, int threads) noexcept {
  if (rows <= 0 || n <= 0) return;
  obtain_texts(n);
  edit_serials(n);
  check_writable(table);
  const std::ptrdiff_t row_bytes = static_cast<std::ptrdiff_t>(n) * k_table_line;
  const int groups = (rows + k_edit_rows - 1) / k_edit_rows;
  // Step s edits group s into texts[s % 2] on every worker, while worker 0 first hands on
  // group s - 1 from the other text.
  for (int s = 0; s <= groups; ++s) {
    const int edit_first = s * k_edit_rows;
    const int edit_rows = s < groups ? std::min(k_edit_rows, rows - edit_first) : 0;
    task_counter tasks(edit_rows);
    auto body = [&](int worker) {
      if (worker == 0 && s > 0) {
        const int out_rows = std::min(k_edit_rows, rows - (s - 1) * k_edit_rows);
        hand_on(table, texts[(s - 1) % 2],
                static_cast<std::size_t>(out_rows) * static_cast<std::size_t>(n));
      }
      for (int r; (r = tasks.take()) >= 0;) {
        const int row = edit_first + r;
        edit_table_lines(first_row + row, 1, n, values + row * row_stride, row_stride,
                         texts[s % 2] + r * row_bytes);
      }
    };
    run_on_threads(edit_rows > 0 ? threads : 1, body);
  }
}

void prepare_table_lines(int n) noexcept { edit_serials(n); }

void edit_table_lines(int first_row, int rows, int n, const double* values,
                      std::ptrdiff_t row_stride, char* text) noexcept {
  const std::ptrdiff_t row_bytes = static_cast<std::ptrdiff_t>(n) * k_table_line;
  for (int r = 0; r < rows; ++r) {
    edit_row(first_row + r, n, values + r * row_stride, text + r * row_bytes);
  }
}

void write_table_text(connection& table, const char* text, std::size_t lines) noexcept {
  if (lines == 0) return;
  check_writable(table);
  hand_on(table, text, lines, write_records_direct);
}

}  // namespace segdrms
