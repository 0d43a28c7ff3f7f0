// The table file's lines: one per ordered model pair, row by row, edited on the threads and
// written in large writes.
#pragma once

#include <cstddef>

#include "base/byte_stream.h"
#include "base/cause.h"
#include "base/storage.h"

namespace segdrms {

inline constexpr int k_table_line = 25;  // 24 field characters and the line feed

// Bytes of table text a write carries at least (or the rest of the table): the largest
// writes measured fastest into a file and a pipe alike, and fewer than 64 of them carry the
// table of 1000 models.
inline constexpr std::size_t k_table_write_bytes = std::size_t{1} << 22;

// The editing of table lines for n models: the serial fields 1..n edited once and copied
// into every line that shows them.
class table_lines {
 public:
  // Storage for the serial fields of n models. A fault only for storage.
  fault prepare(int n) noexcept;

  // The lines of rows first_row..first_row + rows - 1, every column 1..n, whose values are
  // values[(i - first_row) * row_stride + (j - 1)], into text (k_table_line bytes a line).
  // From any thread.
  void edit(int first_row, int rows, const double* values, std::ptrdiff_t row_stride,
            char* text) const noexcept;

  int models() const noexcept { return n_; }

 private:
  heap_array<char> serials_;  // 6 characters for each serial 1..n
  int n_ = 0;
};

// The whole table of n models: row i's values at values[(i - 1) * row_stride + (j - 1)].
// The lines are edited on the threads a piece of at least piece_bytes at a time, the
// next pieces while the calling thread writes the finished ones in order. A fault for
// storage (before any line is written), for a table opened for reading only (before any
// line is written), or for a refused write (at a table line).
fault write_table(byte_stream& table, const double* values, std::ptrdiff_t row_stride, int n,
                  int threads, std::size_t piece_bytes = k_table_write_bytes) noexcept;

}  // namespace segdrms
