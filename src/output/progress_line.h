// The progress line of a matrix row on standard output.
#pragma once

#include "base/byte_stream.h"

namespace segdrms {

inline constexpr int k_progress_width = 8;

// The progress line of row i as its own write statement; a refused write of it is silent.
void write_progress(byte_stream& out, int row) noexcept;

}  // namespace segdrms
