// The scan of the structure file into the coordinate store.
#pragma once

#include "base/byte_stream.h"
#include "input/scan_records.h"
#include "store/coord_store.h"

namespace segdrms {

// Reads the stream to its end: MODEL records set the serial, CA atom records fill the
// store. Models with a serial outside the store and atom ordinals past its atoms are read
// and converted but not stored.
scan_result scan_models(byte_stream& in, coord_store& coord) noexcept;

// The scan of the structure file with the same result: in pieces on up to `threads`
// threads when scans_in_pieces (input/piece_scan.h) allows it, otherwise scan_models.
scan_result scan_structure(byte_stream& in, coord_store& coord, int threads) noexcept;

}  // namespace segdrms
