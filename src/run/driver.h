// The run driver: command line, phases in order, table output, the normal end.
#pragma once

#include "matrix/deviation_matrix.h"

namespace segdrms {

// The kernel that fills `dist` for rows and columns 1..n <= 1000 (the tool's, or another
// build's for comparison); false when it cannot obtain its storage. A larger count is
// computed in bands of rows by the tool's own kernel.
using matrix_kernel = bool (*)(int n, row_hook before_row) noexcept;

// The whole run; never returns (every end passes through end_run).
[[noreturn]] void run(int argc, char** argv, matrix_kernel kernel) noexcept;

}  // namespace segdrms
