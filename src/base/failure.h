// The failure report's parts: statement places, step contexts, the two report lines and
// the reporting state. Run control decides when a report is made and ends the run.
#pragma once

#include <cstdint>

#include "base/cause.h"

namespace segdrms {

inline constexpr const char* k_source_id = "SRC/TOLB";
inline constexpr const char* k_error_prefix = "Runtime error: ";

enum class outcome : std::uint8_t { none, error_condition, end_of_file };

// The record every input or output step runs with.
struct step_context {
  int place = 0;
  const char* source = k_source_id;
  int unit = 0;
  bool handles_end_of_file = false;
  bool handles_error = false;
  outcome result = outcome::none;
};

// The statement places of the run and the connection each works on.
inline constexpr int k_place_count = 32;
inline constexpr int k_place_connect_structure = 36;
inline constexpr int k_place_connect_table = 37;
inline constexpr int k_place_read_line = 40;
inline constexpr int k_place_model_serial = 42;
inline constexpr int k_place_coordinates = 48;
inline constexpr int k_place_release_structure = 52;
inline constexpr int k_place_progress = 56;
inline constexpr int k_place_table_line = 91;
inline constexpr int k_place_release_table = 94;

// A fresh step context for the place, from the table of places.
step_context context_at(int place) noexcept;

// What fills the placeholder of a cause text: a file name for %s, a number for %d.
struct cause_args {
  int error_number = 0;  // for an operating-system failure
  const char* name = nullptr;
  std::int64_t number = 0;
};

// Steps 1-4 of a report: a step reports at most one error; the outcome is set from the
// cause; true when the step takes the condition back (or the failure is a second error,
// which is ignored), false when the report must be made.
bool takes_back(step_context& ctx, cause c) noexcept;

// Enters the reporting state; false when a report is already being made, and the run must
// then end at once with status 4.
bool enter_reporting() noexcept;

// The locator and cause lines on descriptor 2, each with a single unbuffered write that is
// neither repeated nor checked. name is the file name of the step's unit (the empty text
// while it is being connected), or null when the unit has no connection record.
void write_failure_report(const step_context& ctx, const char* name, cause c,
                          const cause_args& args) noexcept;

// The two storage lines on descriptor 2 in one write.
void write_exhaustion_report(cause c) noexcept;

// The cause line's text for a failure, placeholders filled; returns its length.
int format_cause(char* out, int size, cause c, const cause_args& args) noexcept;

// The locator line for the step's unit and file name (null: no record), with its line end;
// returns its length.
int format_locator(char* out, int size, const step_context& ctx, const char* name) noexcept;

}  // namespace segdrms
