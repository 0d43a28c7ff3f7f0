// Failure reports, statement places and the ends of a run.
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
inline constexpr int k_place_connect_table = 37;
inline constexpr int k_place_connect_structure = 36;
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

// The single entry for every failure of a step. Returns only when the step
// takes the resulting condition back; otherwise writes the two lines and ends
// the run with status 2.
void report_failure(step_context& ctx, cause c, const cause_args& args = {}) noexcept;

// Storage cannot be obtained: two lines and status 1.
[[noreturn]] void report_exhaustion(cause c = cause::memory) noexcept;

// Releases every connection still in place and ends the process with the status.
[[noreturn]] void end_run(int status) noexcept;

// The cause line's text for a failure, placeholders filled; returns its length.
int format_cause(char* out, int size, cause c, const cause_args& args) noexcept;

// The locator line for the step's unit, with its line end; returns its length.
int format_locator(char* out, int size, const step_context& ctx) noexcept;

}  // namespace segdrms
