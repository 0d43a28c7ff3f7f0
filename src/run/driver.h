// The run driver: command line, phases in order, table output, the normal end.
#pragma once

#include "base/cause.h"
#include "matrix/deviation_matrix.h"

namespace segdrms {

// The models of a whole table (a count up to this many), whose table is written only after
// the whole matrix; a larger count goes in bands of rows.
inline constexpr int k_whole_table_models = 1000;

// A kernel that fills the whole matrix of n <= k_whole_table_models models in place of the
// tool's own (another computation, for comparison): the signature of compute_matrix_scalar.
using matrix_kernel = fault (*)(const coord_view& coord, const segment_table& segments, int n,
                                double* out, row_hook before_row) noexcept;

// The whole run; never returns (every end passes through end_run). `kernel` null: the
// tool's blocked kernels, on the path SEGDRMS_KERNEL forces or the best one.
[[noreturn]] void run(int argc, char** argv, matrix_kernel kernel = nullptr) noexcept;

}  // namespace segdrms
