// The table file's lines: one per ordered model pair, row by row.
#pragma once

#include "base/connection.h"

namespace segdrms {

// Writes the n x n table lines of the matrix whose entry (i, j) is
// matrix[(j - 1) * stride + (i - 1)]. A refused line ends the run through the failure report.
void write_table(connection& table, int n, const double* matrix, int stride) noexcept;

}  // namespace segdrms
