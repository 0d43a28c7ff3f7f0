// The table file's lines: one per ordered model pair, row by row.
#pragma once

#include <cstddef>

#include "base/connection.h"

namespace segdrms {

inline constexpr int k_table_line = 25;  // 24 field characters and the line feed

// Edits the lines of rows first_row..first_row + rows - 1, every column 1..n, into text
// (k_table_line bytes a line, row by row), from values whose entry (i, j) is
// values[(i - first_row) * row_stride + (j - 1) * col_stride]; the rows are shared out
// among the threads.
void edit_table_rows(int first_row, int rows, int n, const double* values,
                     std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, char* text,
                     int threads) noexcept;

// Hands the edited lines to the table file, each as its own write statement would. A
// table opened for reading only, or a refused write, ends the run through the failure report.
void write_table_lines(connection& table, const char* text, std::size_t lines) noexcept;

}  // namespace segdrms
