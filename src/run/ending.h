// Every end of a run: the failure report, storage exhaustion, and the release of every
// connection still in place before the process ends with its status.
#pragma once

#include "base/cause.h"
#include "base/connection.h"
#include "base/failure.h"

namespace segdrms {

// Releases every connection still in place and ends the process with the status.
[[noreturn]] void end_run(connection_table& units, int status) noexcept;

// The single entry for every failure of a step. Returns only when the step takes the
// resulting condition back; otherwise writes the two lines (the locator with `name`, the
// file name of the step's unit, or the unit form when it is null) and ends the run with
// status 2.
void report_failure(connection_table& units, step_context& ctx, const char* name, cause c,
                    const cause_args& args = {}) noexcept;

// Storage cannot be obtained: two lines and status 1.
[[noreturn]] void report_exhaustion(connection_table& units, cause c = cause::memory) noexcept;

}  // namespace segdrms
