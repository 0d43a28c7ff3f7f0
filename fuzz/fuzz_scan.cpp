// Fuzz target: a whole scan of arbitrary bytes into the coordinate store, over a buffered
// and a direct connection; it must end, with a failure the scan can give, in one pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/failure.h"
#include "fake_input.h"
#include "input/model_scanner.h"

namespace segdrms::fuzz {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_serial_failure(cause c) {
  return c == cause::end_of_file || c == cause::list_bad_integer ||
         c == cause::list_integer_overflow || c == cause::list_repeat_overflow ||
         c == cause::list_zero_repeat;
}

scan_failure run_scan(fake_file& f, bool buffered) {
  fake_connection fc(f, buffered);
  const scan_failure r = scan_models(fc.c);
  if (r.why == cause::none) {
    check(r.place == 0);
  } else if (r.place == k_place_model_serial) {
    check(is_serial_failure(r.why));
  } else {
    check(r.place == k_place_coordinates);
    check(r.why == cause::real_bad || r.why == cause::ca_before_model);
  }
  // One pass: every read delivers bytes, is one of the planned events, or finds the end.
  check(f.log.size() <= f.size + f.nplans + 4);
  return r;
}

}  // namespace
}  // namespace segdrms::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace segdrms::fuzz;
  fake_file f;
  f.start(data, size);
  const segdrms::scan_failure a = run_scan(f, true);
  const segdrms::scan_failure b = run_scan(f, false);
  // Without interruptions or refusals the chunking cannot change where a scan stops.
  if (!f.has_events()) check(a.place == b.place && a.why == b.why);
  return 0;
}
