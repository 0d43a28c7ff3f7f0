// The scan of the structure file into the coordinate store.
#pragma once

#include "base/cause.h"
#include "base/connection.h"

namespace segdrms {

// Where and why a scan stopped on a bad record; why is cause::none at the end of the input.
struct scan_failure {
  int place = 0;
  cause why = cause::none;
};

// Reads the connection to its end: MODEL records set the serial, CA atom records
// fill the coordinate store. Models with a serial outside 1..stored_models() and CA
// ordinals above 214 are read and converted but not stored.
scan_failure scan_models(connection& in) noexcept;

// The scan of the structure file with the same result: in pieces on up to `threads`
// threads when scans_in_pieces (input/piece_scan.h) allows it, otherwise scan_models.
scan_failure scan_structure(connection& in, int threads) noexcept;

}  // namespace segdrms
