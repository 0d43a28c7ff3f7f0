// The records of a model scan: the column tests that pick a MODEL or a CA atom record from
// a line, the conversion of their fields, the serial and ordinal they move, and the one
// switch over a line's record that both the line-by-line scan and the scan in pieces use.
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

// Where in its record a scan stopped: the serial field of a MODEL record, or the coordinate
// fields of a CA atom record (also for a CA record with no model to store it under, and for
// storage the store could not obtain for it).
enum class record_field : std::uint8_t { none, model_serial, coordinates };

// Why a scan stopped and where; why is cause::none at the end of the input.
struct scan_result {
  cause why = cause::none;
  record_field field = record_field::none;
};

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

// One line's record handed to a sink: a MODEL record's serial to sink.begin_model(serial)
// (k_no_model for a null item); a CA record's coordinates into sink.ca_target(xyz), which
// says where they go (or why the record cannot be taken), then sink.ca_done(), or, when a
// field is bad, sink.ca_bad(converted). Anything else is ignored.
template <class Sink>
scan_result scan_line(const line_view& view, line_buffer& line, Sink& sink) noexcept {
  switch (record_of(view)) {
    case record_kind::model: {
      std::int32_t serial = k_no_model;
      const cause c = read_serial_of(line, view, serial);
      if (c != cause::none) return {c, record_field::model_serial};
      sink.begin_model(serial);
      return {};
    }
    case record_kind::ca_atom: {
      double* xyz = nullptr;
      if (const cause c = sink.ca_target(xyz); c != cause::none) {
        return {c, record_field::coordinates};
      }
      int converted = 0;
      const cause c = read_coordinates_of(line, view, xyz, converted);
      if (c != cause::none) {
        sink.ca_bad(converted);
        return {c, record_field::coordinates};
      }
      sink.ca_done();
      return {};
    }
    case record_kind::other:
      break;
  }
  return {};
}

// The serial in force and the atom ordinal within its model, carried from record to record.
struct model_position {
  std::int32_t model = k_no_model;
  int nca = 0;

  // A MODEL record: its serial, unless a null item left k_no_model; the ordinals restart.
  void begin_model(std::int32_t serial) noexcept {
    if (serial != k_no_model) model = serial;
    nca = 0;
  }

  // The next CA record of a model: its place in the store, or null when the serial or the
  // ordinal lies outside the store (or, with refused set, when its storage is refused).
  double* next_ca(coord_store& coord, bool& refused) noexcept {
    refused = false;
    if (nca <= coord.atoms()) ++nca;
    if (nca > coord.atoms()) return nullptr;
    double* block = coord.block_for(model, refused);
    return block != nullptr ? block + (nca - 1) * 3 : nullptr;
  }
};

}  // namespace segdrms
