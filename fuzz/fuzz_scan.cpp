// Fuzz target: a whole scan of arbitrary bytes into the coordinate store, over a buffered
// and a direct connection; it must end, with a failure the scan can give, in one pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

scan_result run_scan(fake_file& f, bool buffered) {
  fake_connection fc(f, buffered);
  coord_store coord{k_max_ca, 8};
  check(coord.reserve(8));
  const scan_result r = scan_models(fc.c, coord);
  if (r.why == cause::none) {
    check(r.field == record_field::none);
  } else if (r.field == record_field::model_serial) {
    check(is_serial_failure(r.why));
  } else {
    check(r.field == record_field::coordinates);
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
  const segdrms::scan_result a = run_scan(f, true);
  const segdrms::scan_result b = run_scan(f, false);
  // Without interruptions or refusals the chunking cannot change where a scan stops.
  if (!f.has_events()) check(a.field == b.field && a.why == b.why);
  return 0;
}
