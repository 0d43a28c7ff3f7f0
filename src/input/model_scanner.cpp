// The model file scanner, line by line: each record's fields go straight into the store.
#include "input/model_scanner.h"

#include "base/line_reader.h"
#include "input/piece_scan.h"

namespace segdrms {

namespace {

// Stores each CA record where its serial and ordinal put it; records outside the store are
// still converted, into a discarded place, so a bad field is still reported.
struct store_sink {
  coord_store& coord;
  model_position at;
  double discard[3];

  void begin_model(std::int32_t serial) noexcept {
    at.begin_model(serial);
    if (at.model != k_no_model) coord.note_model(at.model);
  }
  cause ca_target(double*& xyz) noexcept {
    if (at.model == k_no_model) return cause::ca_before_model;
    bool refused = false;
    xyz = at.next_ca(coord, refused);
    if (refused) return cause::memory;
    if (xyz == nullptr) xyz = discard;
    return cause::none;
  }
  // The fields converted before a bad one are already stored.
  void ca_bad(int) noexcept {}
  void ca_done() noexcept {}
};

}  // namespace

scan_result scan_models(byte_stream& in, coord_store& coord) noexcept {
  line_buffer line;
  store_sink sink{coord, {}, {}};
  line_view view{};
  while (next_line(in, line, view) == read_outcome::line) {
    if (scan_result r = scan_line(view, line, sink); r.why != cause::none) return r;
  }
  return {};
}

scan_result scan_structure(byte_stream& in, coord_store& coord, int threads) noexcept {
  return scans_in_pieces(in) ? scan_models_in_pieces(in, coord, threads) : scan_models(in, coord);
}

}  // namespace segdrms
