// Choosing the matrix kernel this machine runs best, and running any one of them by name.
#pragma once

#include "matrix/deviation_matrix.h"

namespace segdrms {

enum class kernel_path { scalar, avx2, avx512 };

inline constexpr kernel_path k_kernel_paths[] = {kernel_path::scalar, kernel_path::avx2,
                                                 kernel_path::avx512};

// Whether the processor has the instructions of the path and the system saves its registers.
bool available(kernel_path path) noexcept;

// The fastest available path.
kernel_path best_path() noexcept;

// The path a run takes when SEGDRMS_KERNEL holds `forced` (null when it is not set): the
// named path if available, otherwise the best one.
kernel_path pick_path(const char* forced) noexcept;

// "scalar", "avx2" or "avx512": the word SEGDRMS_KERNEL takes.
const char* path_name(kernel_path path) noexcept;

// compute_matrix and begin_bands through the given path on the given number of threads;
// a path that is not available falls back to the best.
bool compute_matrix_with(kernel_path path, int n, row_hook before_row, int threads) noexcept;
band_plan* begin_bands_with(kernel_path path, int n, int threads) noexcept;

}  // namespace segdrms
