// Progress lines: the row number right-justified in 8 columns, one record each.
#include "output/progress_line.h"

#include "output/numeric_edit.h"

namespace segdrms {

void write_progress(byte_stream& out, int row) noexcept {
  // Every fault is silent here: a refused progress line is dropped, and the 9-byte record
  // never needs more than the line store's first storage.
  if (!begin_write(out).ok()) return;
  char* field = nullptr;
  if (!write_block(out, k_progress_width, field).ok()) return;
  edit_integer(row, k_progress_width, field);
  (void)end_write(out);
}

}  // namespace segdrms
