// The table file's lines: one per ordered model pair, row by row.
#pragma once

#include <cstddef>

#include "base/connection.h"

namespace segdrms {

inline constexpr int k_table_line = 25;  // 24 field characters and the line feed

// Writes the lines of rows first_row..first_row + rows - 1, every column 1..n, whose
// values are values[(i - first_row) * row_stride + (j - 1)], to the table file, each line
// as its own write statement would. The lines are edited on the threads a few rows at a
// time, the next rows while the calling thread hands the last ones on. Storage that cannot
// be obtained ends the run through the exhaustion report before any line is written; a
// table opened for reading only, or a refused write, ends it through the failure report.
void write_table_rows(connection& table, int first_row, int rows, int n, const double* values,
                      std::ptrdiff_t row_stride, int threads) noexcept;

// The parts of the same work for a caller that shares them out itself (the bands of a count
// above 1000): the serial fields edited once for n models, before any edit_table_lines;
// the lines of rows first_row..first_row + rows - 1 edited into text (k_table_line bytes a
// line), from any thread; and the edited lines written, on the calling thread, in as few
// platform writes as it takes, with the failures of write_table_rows.
void prepare_table_lines(int n) noexcept;
void edit_table_lines(int first_row, int rows, int n, const double* values,
                      std::ptrdiff_t row_stride, char* text) noexcept;
void write_table_text(connection& table, const char* text, std::size_t lines) noexcept;

}  // namespace segdrms
