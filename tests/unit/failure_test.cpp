// Failure reports: locator forms, cause texts, and the conditions a step takes back.
#include "base/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/connection.h"

namespace segdrms {
namespace {

std::string locator(const step_context& ctx) {
  char buf[2048];
  int n = format_locator(buf, sizeof buf, ctx);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string cause_text(cause c, const cause_args& args = {}) {
  char buf[2048];
  int n = format_cause(buf, sizeof buf, c, args);
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST(Failure, LocatorLinesByUnit) {
  init_connections();
  EXPECT_EQ(locator(context_at(32)), "At line 32 of file SRC/TOLB\n");
  EXPECT_EQ(locator(context_at(48)), "At line 48 of file SRC/TOLB\n");
  EXPECT_EQ(locator(context_at(56)), "At line 56 of file SRC/TOLB (unit = 6, file = 'stdout')\n");
  // No record of unit 50 is in place: the unit form.
  EXPECT_EQ(locator(context_at(91)), "At line 91 of file SRC/TOLB (unit = 50)\n");
  release_all();
}

TEST(Failure, CauseTextsFillTheirPlaceholders) {
  EXPECT_EQ(cause_text(cause::file_missing, {ENOENT, "x.pdb"}), "File 'x.pdb' does not exist");
  EXPECT_EQ(cause_text(cause::file_missing, {ENOENT, ""}), "File '' does not exist");
  EXPECT_EQ(cause_text(cause::list_bad_integer, {0, nullptr, 1}),
            "Bad integer for item 1 in list input");
  EXPECT_EQ(cause_text(cause::count_over_capacity, {0, nullptr, 100000}),
            "Model count 100000 exceeds the capacity of 99999 models");
  EXPECT_EQ(cause_text(cause::os_error, {ENOSPC}), "No space left on device");
  // A name holding % characters is copied, never interpreted.
  EXPECT_EQ(cause_text(cause::is_directory, {EISDIR, "a%sb%d"}), "'a%sb%d' is a directory");
}

TEST(Failure, TheLineReadTakesItsConditionsBack) {
  step_context ctx = context_at(40);
  report_failure(ctx, cause::end_of_file);
  EXPECT_EQ(ctx.result, outcome::end_of_file);
  step_context err = context_at(40);
  report_failure(err, cause::os_error, {EIO});
  EXPECT_EQ(err.result, outcome::error_condition);
  // A step reports at most one error: a second one is ignored.
  report_failure(err, cause::real_bad);
  EXPECT_EQ(err.result, outcome::error_condition);
}

TEST(Failure, EveryCauseHasItsEntryInTheTable) {
  for (int k = 0; k < k_cause_count; ++k) {
    EXPECT_EQ(static_cast<int>(k_cause_table[k].code), k);
  }
  EXPECT_EQ(k_cause_count, static_cast<int>(cause::memory) + 1);
}

}  // namespace
}  // namespace segdrms
