// The ends of a run: reports through the failure lines of base, then the release of every
// connection and the exit status.
#include "run/ending.h"

#include <cstdlib>

namespace segdrms {

void end_run(connection_table& units, int status) noexcept {
  units.release_all();
  std::_Exit(status);
}

void report_failure(connection_table& units, step_context& ctx, const char* name, cause c,
                    const cause_args& args) noexcept {
  if (takes_back(ctx, c)) return;
  // A second report while one is being made ends the run at once.
  if (!enter_reporting()) end_run(units, 4);
  write_failure_report(ctx, name, c, args);
  end_run(units, 2);
}

void report_exhaustion(connection_table& units, cause c) noexcept {
  if (!enter_reporting()) end_run(units, 4);
  write_exhaustion_report(c);
  end_run(units, 1);
}

}  // namespace segdrms
