// The one path from a structure file to its coordinates and from coordinates (or a matrix)
// to a table file, which every face runs: the tool, the library and the Python module. The
// caller makes the context once (kernel path, threads, workspace, watch) and owns it.
#pragma once

#include "base/byte_stream.h"
#include "base/cause.h"
#include "engine/band_run.h"
#include "input/scan_records.h"
#include "matrix/deviation_matrix.h"
#include "matrix/segments.h"
#include "store/coord_store.h"

namespace segdrms {

// The models of a whole table (a count up to this many), whose table is written only after
// the whole matrix; a larger count goes in bands of rows.
inline constexpr int k_whole_table_models = 1000;

// The kernel path a setting names ("lanes", "avx2", "avx512"; "scalar" is an older name of
// "lanes") when the machine runs it, otherwise the fastest it runs; null names none.
kernel_path kernel_named(const char* name) noexcept;

// The word of a path, as kernel_named takes it.
const char* kernel_word(kernel_path path) noexcept;

// Reads the structure stream to its end into the store: in windows on the context's threads
// where the stream allows it, otherwise line by line, with the same result either way.
scan_result read_structure(matrix_context& ctx, byte_stream& in, coord_store& coord) noexcept;

// The table of models 1..n of the view: up to k_whole_table_models the whole matrix, each
// row announced through before_row before it is computed, then its lines; above, bands of
// rows, each band's lines written while the next is computed. A fault for storage (before
// any line is written; above k_whole_table_models before any row is announced), for a table
// opened for reading only, or for a refused write (at a table line). A stop asked of the
// context's watch ends the computation with no more lines written and no fault. With an
// output of values, the rows go out as values instead of table lines.
fault write_table_of(matrix_context& ctx, byte_stream& table, row_hook before_row,
                     const coord_view& coord, const segment_table& segments, int n,
                     const row_output& out = {}) noexcept;

// The table of the n x n matrix values (entry (i, j), from 0, at i * n + j), with the
// faults of write_table_of.
fault write_table_of_values(matrix_context& ctx, byte_stream& table, const double* values,
                            int n) noexcept;

}  // namespace segdrms
