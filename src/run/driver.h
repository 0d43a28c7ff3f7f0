// The run driver: command line, phases in order, table output, the normal end.
#pragma once

namespace segdrms {

// The whole run; never returns (every end passes through end_run).
[[noreturn]] void run(int argc, char** argv) noexcept;

}  // namespace segdrms
