// The scan of a regular file in pieces: windows read at their offsets, cut after their
// last line feed, converted on the worker threads and applied to the store in file order.
#pragma once

#include <cstddef>

#include "base/byte_stream.h"
#include "input/model_scanner.h"
#include "store/coord_store.h"

namespace segdrms {

// Bytes of one window, chosen by measuring the scan of a full-atom ensemble (bench_scan) on
// 15 threads: 512 KiB windows took about 11 ms, 256 KiB 18 ms (each window costs a hand-over
// on the calling thread), 1 MiB 13 ms.
inline constexpr std::size_t k_piece_bytes = std::size_t{512} << 10;

// The scan's threads at most: with one window per thread and two more in flight, windows of
// the default size hold at most 9 MiB on any machine.
inline constexpr int k_max_scan_threads = 16;

// True for a readable regular file on a buffered stream, read through the real platform
// calls and still at its start: nothing fetched, the descriptor at offset 0. Pipes,
// devices, terminals and an injected read call keep the line-by-line scan.
bool scans_in_pieces(const byte_stream& in) noexcept;

// The scan of scan_models over the same bytes, with the same store and the same result,
// for any thread count and window size. Windows of piece_bytes are read at their offsets
// from offset 0 of the descriptor with the platform's pread, on at most `threads` threads,
// k_max_scan_threads, and no more than the file has windows; one window per thread and two
// more are in flight. The descriptor's offset and the stream are left as they were. A refused read
// ends the scan as a refused read ends the line-by-line one: the lines whose end was read stand,
// nothing is reported.
scan_result scan_models_in_pieces(byte_stream& in, coord_store& coord, int threads,
                                  std::size_t piece_bytes = k_piece_bytes) noexcept;

}  // namespace segdrms
