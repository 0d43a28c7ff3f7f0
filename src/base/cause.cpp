// The cause texts of every failure, in one table.
#include "base/cause.h"

namespace segdrms {

// Rows stand in the same order as the enumerators of cause, because cause_info uses the
// enumerator's value as the index and does not search the code member. For example,
// cause::integer_bad has the value 8 and its text is in the ninth row. A new cause needs its row
// at the matching position, or later causes print another failure's text. Only %s and %d are
// filled by format_cause.
const cause_entry k_cause_table[] = {
    {cause::none, failure_kind::bad_value, ""},
    {cause::end_of_file, failure_kind::end_of_data, "End of file"},
    {cause::os_error, failure_kind::os_failure, nullptr},
    {cause::already_connected, failure_kind::already_connected,
     "File already opened in another unit"},
    {cause::write_to_read_only, failure_kind::wrong_access, "Cannot write to file opened for READ"},
    {cause::file_missing, failure_kind::os_failure, "File '%s' does not exist"},
    {cause::permission_denied, failure_kind::os_failure,
     "Permission denied trying to open file '%s'"},
    {cause::is_directory, failure_kind::os_failure, "'%s' is a directory"},
    {cause::integer_bad, failure_kind::bad_value, "Bad value during integer read"},
    {cause::integer_overflow, failure_kind::bad_value, "Value overflowed during integer read"},
    {cause::real_bad, failure_kind::bad_value, "Bad value during floating point read"},
    {cause::list_bad_integer, failure_kind::bad_value, "Bad integer for item %d in list input"},
    {cause::list_integer_overflow, failure_kind::bad_value,
     "Integer overflow while reading item %d"},
    {cause::list_repeat_overflow, failure_kind::bad_value,
     "Repeat count overflow in item %d of list input"},
    {cause::list_zero_repeat, failure_kind::bad_value,
     "Zero repeat count in item %d of list input"},
    {cause::count_over_capacity, failure_kind::bad_value,
     "Model count %d exceeds the capacity of 99999 models"},
    {cause::ca_before_model, failure_kind::bad_value,
     "CA atom record before the first MODEL record"},
    {cause::memory, failure_kind::storage, "Memory allocation failed"},
};

// Computed from the array, so it follows when a row is added.
const int k_cause_count = static_cast<int>(sizeof k_cause_table / sizeof k_cause_table[0]);

// There is no range check: c must be one of the enumerators. The reference stays valid for the
// whole run.
const cause_entry& cause_info(cause c) noexcept { return k_cause_table[static_cast<int>(c)]; }

}  // namespace segdrms
