// The model file scanner: MODEL and CA ATOM records, picked by fixed columns.
#include "input/model_scanner.h"

#include "base/failure.h"
#include "base/line_reader.h"
#include "input/piece_scan.h"
#include "input/scan_records.h"

namespace segdrms {

namespace {

line_buffer line;

}  // namespace

scan_failure scan_models(connection& in) noexcept {
  model_position at;
  double discard[3];
  int converted = 0;
  line_view view{};
  while (next_line(in, line, view) == read_outcome::line) {
    switch (record_of(view)) {
      case record_kind::model: {
        std::int32_t serial = k_no_model;
        const cause c = read_serial_of(line, view, serial);
        if (c != cause::none) return {k_place_model_serial, c};
        at.begin_model(serial);
        break;
      }
      case record_kind::ca_atom: {
        if (at.model == k_no_model) return {k_place_coordinates, cause::ca_before_model};
        double* xyz = at.next_ca();
        // Records that fall outside the store are still converted, so a bad field is still
        // reported.
        const cause c = read_coordinates_of(line, view, xyz != nullptr ? xyz : discard, converted);
        if (c != cause::none) return {k_place_coordinates, c};
        break;
      }
      case record_kind::other:
        break;
    }
  }
  return {};
}

scan_failure scan_structure(connection& in, int threads) noexcept {
  return scans_in_pieces(in) ? scan_models_in_pieces(in, threads) : scan_models(in);
}

}  // namespace segdrms
