// The records of a model scan: the column tests that pick a MODEL or a CA atom record from
// a line, the conversion of their fields, and the serial and ordinal they move. One code
// for the line-by-line scan and the scan in pieces.
#pragma once

#include <climits>
#include <cstdint>

#include "base/cause.h"
#include "base/line_reader.h"
#include "input/text_record.h"
#include "store/coord_store.h"

namespace segdrms {

// -2147483648 cannot be read as a serial, so it marks "no MODEL record yet", and a serial
// that a null item left unread.
inline constexpr std::int32_t k_no_model = INT32_MIN;

enum class record_kind : std::uint8_t { other, model, ca_atom };

// The column tests look at the line where it lies; columns past its data bytes are
// blanks, so a record test needs the line to reach the record's last tested column.
inline record_kind record_of(const line_view& view) noexcept {
  const unsigned char* text = view.data;
  // A model record never passes the atom test.
  if (view.n >= 5 && compare_string(5, text, 5, "MODEL") == 0) return record_kind::model;
  if (view.n >= 15 && compare_string(6, text, 6, "ATOM  ") == 0 &&
      compare_string(2, text + 13, 2, "CA") == 0) {
    return record_kind::ca_atom;
  }
  return record_kind::other;
}

// The serial of a MODEL record, columns 6-255 with blanks past the data, read into serial;
// a null item leaves serial as it was.
cause read_serial_of(line_buffer& line, const line_view& view, std::int32_t& serial) noexcept;

// The three coordinate fields of a CA atom record (columns 31-54) into xyz in turn, up to
// a bad one: converted tells how many came before it, which keep their values.
cause read_coordinates_of(line_buffer& line, const line_view& view, double xyz[3],
                          int& converted) noexcept;

// The serial in force and the CA ordinal within its model, carried from record to record.
struct model_position {
  std::int32_t model = k_no_model;
  int nca = 0;

  // A MODEL record: its serial, unless a null item left k_no_model; the ordinals restart.
  void begin_model(std::int32_t serial) noexcept {
    if (serial != k_no_model) model = serial;
    nca = 0;
  }

  // The next CA record of a model: its block in the store, or null when the serial or
  // the ordinal lies outside the store.
  double* next_ca() noexcept {
    if (nca <= k_max_ca) ++nca;
    const bool stored = model >= 1 && model <= stored_models() && nca <= k_max_ca;
    return stored ? model_coords(model)[nca - 1] : nullptr;
  }
};

}  // namespace segdrms
