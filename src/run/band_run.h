// The table of a count above 1000, a band of rows at a time: each band's progress lines,
// its computing on the threads, its lines edited as its row groups are finished, and the
// band written while the next is computed.
#pragma once

#include <cstdint>

#include "base/byte_stream.h"
#include "base/cause.h"
#include "matrix/deviation_matrix.h"
#include "matrix/segments.h"
#include "store/coord_store.h"

namespace segdrms {

// How the bands compute their entries: each once, the later bands reading the earlier
// bands' entries mirrored (when the storage of the widest moment fits the run's bound of
// 64 MB and 64 KB a model), or every band all its columns.
enum class band_mode : std::uint8_t { by_storage, mirrored, all_columns };

// Whether by_storage mirrors the bands of n models on `threads` threads.
bool bands_are_mirrored(int n, const segment_table& segments, int threads) noexcept;

// Every band of the n models of the view. A fault for storage (before any progress line or
// table line), for a table opened for reading only (when the first band would be written),
// or for a refused write of the table (at a table line).
fault write_bands(byte_stream& table, byte_stream& progress, const coord_view& coord,
                  const segment_table& segments, int n, kernel_path path, int threads,
                  band_mode mode = band_mode::by_storage) noexcept;

}  // namespace segdrms
