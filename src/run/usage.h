// The words a newcomer tries first: --help, -h and --version, answered on standard output.
#pragma once

namespace segdrms {

// When the command line is exactly one of those words and no file of that name exists,
// writes the usage summary or the version line to standard output and ends the process
// (status 0, or 2 when standard output refuses it). Otherwise returns and the run goes on.
void answer_usage_words(int argc, char** argv) noexcept;

}  // namespace segdrms
