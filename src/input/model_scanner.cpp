// The model file scanner: MODEL and CA ATOM records, picked by fixed columns.
#include "input/model_scanner.h"

#include <climits>
#include <cstdint>

#include "base/failure.h"
#include "base/line_reader.h"
#include "input/fixed_fields.h"
#include "input/list_integer.h"
#include "input/text_record.h"
#include "store/coord_store.h"

namespace segdrms {

namespace {

// -2147483648 cannot be read as a serial, so it marks "no MODEL record yet".
constexpr std::int32_t k_no_model = INT32_MIN;

line_buffer line;

}  // namespace

scan_failure scan_models(connection& in) noexcept {
  std::int32_t model = k_no_model;
  int nca = 0;
  double discard[3];
  line_view view{};
  // The column tests look at the line where it lies; columns past its data bytes are
  // blanks, so a record test needs the line to reach the record's last tested column.
  while (next_line(in, line, view) == read_outcome::line) {
    const unsigned char* text = view.data;
    if (view.n >= 5 && compare_string(5, text, 5, "MODEL") == 0) {
      fill_line(line, view);
      cause c = read_model_serial(line.text + 5, k_text_length - 5, model);
      if (c != cause::none) return {k_place_model_serial, c};
      nca = 0;
      continue;  // a model record never passes the atom test
    }
    if (view.n < 15 || compare_string(6, text, 6, "ATOM  ") != 0 ||
        compare_string(2, text + 13, 2, "CA") != 0) {
      continue;
    }
    if (model == k_no_model) return {k_place_coordinates, cause::ca_before_model};
    if (nca <= k_max_ca) ++nca;
    // Records that fall outside the store are still converted, so a bad field is still reported.
    const bool stored = model >= 1 && model <= stored_models() && nca <= k_max_ca;
    double* xyz = stored ? model_coords(model)[nca - 1] : discard;
    if (view.n < 54) {
      fill_line(line, view);  // the coordinate columns reach past the data: blanks
      text = line.text;
    }
    text_record rec(text + 30, 24);
    for (int k = 0; k < 3; ++k) {
      cause c = read_real_field(rec, xyz[k]);
      if (c != cause::none) return {k_place_coordinates, c};
    }
  }
  return {};
}

}  // namespace segdrms
