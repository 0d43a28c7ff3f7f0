// The run driver: command line, phases in order, table output, the normal end.
#pragma once

#include "matrix/deviation_matrix.h"

namespace segdrms {

// The kernel that fills `dist` for rows and columns 1..n (the tool's, or another
// build's for comparison).
using matrix_kernel = void (*)(int n, row_hook before_row) noexcept;

// The whole run; never returns (every end passes through end_run).
[[noreturn]] void run(int argc, char** argv, matrix_kernel kernel) noexcept;

}  // namespace segdrms
