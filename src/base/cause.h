// The failures a run can end with, and the one table that gives each its cause text.
#pragma once

#include <cstdint>

namespace segdrms {

// What a failed step hands to the failure report. The lower layers return one
// of these; run control turns it into the two diagnostic lines and the status.
enum class cause : std::uint8_t {
  none,
  end_of_file,         // a free-form field that holds no value at all
  os_error,            // the platform's message for the error number
  already_connected,   // the same file is connected to another unit
  write_to_read_only,  // a table line for a file opened for reading only
  file_missing,        // opening: ENOENT
  permission_denied,   // opening: EACCES
  is_directory,        // opening: EISDIR
  integer_bad,         // fixed-width integer field
  integer_overflow,
  real_bad,          // fixed-width real field
  list_bad_integer,  // free-form model serial
  list_integer_overflow,
  list_repeat_overflow,
  list_zero_repeat,
  count_over_capacity,  // the model count exceeds the store
  ca_before_model,      // a CA record with no model serial to store it under
  memory,               // storage cannot be obtained
};

// How the condition of a failure is classed: only the end of data is not an error.
enum class failure_kind : std::uint8_t {
  end_of_data,
  os_failure,
  already_connected,
  wrong_access,
  bad_value,
  storage,
};

// What a step below the run hands up: the cause of its failure (cause::none when it
// succeeded) and the system's error number where the system gave one.
struct fault {
  cause why = cause::none;
  int error_number = 0;
  constexpr bool ok() const noexcept { return why == cause::none; }
};

inline constexpr fault k_no_storage{cause::memory, 0};

struct cause_entry {
  cause code;
  failure_kind kind;
  // printf-style template; %s is a file name, %d a number. Null for os_error,
  // whose text is the platform's message.
  const char* text;
};

// Every cause the tool can print, in one list (the manual and its test walk it).
extern const cause_entry k_cause_table[];
extern const int k_cause_count;

const cause_entry& cause_info(cause c) noexcept;

}  // namespace segdrms
