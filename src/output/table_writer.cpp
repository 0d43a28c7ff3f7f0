// The table lines: the two serial fields and the value, edited into each record in turn.
#include "output/table_writer.h"

#include <cstring>

#include "base/failure.h"
#include "base/record_stream.h"
#include "output/fast_edit.h"
#include "output/numeric_edit.h"

namespace segdrms {

namespace {

constexpr int k_serial_width = 6;
constexpr int k_max_serials = 1000;

// The serial fields 1..1000, each edited once and copied into every line that shows it.
char serial_field[k_max_serials + 1][k_serial_width];

}  // namespace

void write_table(connection& table, int n, const double* matrix, int stride) noexcept {
  for (int m = 1; m <= n; ++m) edit_integer(m, k_serial_width, serial_field[m]);
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= n; ++j) {
      if (!begin_write(table)) {
        step_context ctx = context_at(k_place_table_line);
        report_failure(ctx, cause::write_to_read_only);
      }
      std::memcpy(write_block(table, k_serial_width), serial_field[i], k_serial_width);
      std::memcpy(write_block(table, k_serial_width), serial_field[j], k_serial_width);
      write_table_value(matrix[(j - 1) * stride + (i - 1)],
                        write_block(table, k_table_value_width));
      if (int err = end_write(table); err != 0) {
        step_context ctx = context_at(k_place_table_line);
        report_failure(ctx, cause::os_error, {err});
      }
    }
  }
}

}  // namespace segdrms
