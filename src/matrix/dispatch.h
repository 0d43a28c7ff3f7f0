// Choosing the matrix kernel this machine runs best, and naming the paths.
#pragma once

#include "matrix/deviation_matrix.h"

namespace segdrms {

inline constexpr kernel_path k_kernel_paths[] = {kernel_path::lanes, kernel_path::avx2,
                                                 kernel_path::avx512};

// Whether the processor has the instructions of the path and the system saves its registers.
bool available(kernel_path path) noexcept;

// The fastest available path.
kernel_path best_path() noexcept;

// The path a run takes when SEGDRMS_KERNEL holds `forced` (null when it is not set): the
// named path if available ("scalar" is an older name of "lanes"), otherwise the best one.
kernel_path pick_path(const char* forced) noexcept;

// "lanes", "avx2" or "avx512": the word SEGDRMS_KERNEL takes.
const char* path_name(kernel_path path) noexcept;

}  // namespace segdrms
