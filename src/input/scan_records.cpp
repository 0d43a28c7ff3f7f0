// The field conversions of the scan's MODEL and CA atom records.
#include "input/scan_records.h"

#include "input/fixed_fields.h"
#include "input/list_integer.h"

namespace segdrms {

cause read_serial_of(line_buffer& line, const line_view& view, std::int32_t& serial) noexcept {
  fill_line(line, view);
  return read_model_serial(line.text + 5, k_text_length - 5, serial);
}

cause read_coordinates_of(line_buffer& line, const line_view& view, double xyz[3],
                          int& converted) noexcept {
  const unsigned char* text = view.data;
  if (view.n < 54) {
    fill_line(line, view);  // the coordinate columns reach past the data: blanks
    text = line.text;
  }
  text_record rec(text + 30, 24);
  for (converted = 0; converted < 3; ++converted) {
    const cause c = read_real_field(rec, xyz[converted]);
    if (c != cause::none) return c;
  }
  return cause::none;
}

}  // namespace segdrms
