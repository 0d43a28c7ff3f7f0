// Failure reports: locator forms, cause texts, and the conditions a step takes back.
#include "base/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace segdrms {
namespace {

std::string locator(const step_context& ctx, const char* name) {
  char buf[2048];
  int n = format_locator(buf, sizeof buf, ctx, name);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string cause_text(cause c, const cause_args& args = {}) {
  char buf[2048];
  int n = format_cause(buf, sizeof buf, c, args);
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST(Failure, LocatorLinesByUnit) {
  // A unit of 0 has no connection: the short form, whatever name is given.
  EXPECT_EQ(locator(context_at(32), nullptr), "At line 32 of file SRC/TOLB\n");
  EXPECT_EQ(locator(context_at(48), "x"), "At line 48 of file SRC/TOLB\n");
  EXPECT_EQ(locator(context_at(56), "stdout"),
            "At line 56 of file SRC/TOLB (unit = 6, file = 'stdout')\n");
  EXPECT_EQ(locator(context_at(37), ""), "At line 37 of file SRC/TOLB (unit = 50, file = '')\n");
  // No record of unit 50 is in place: the unit form.
  EXPECT_EQ(locator(context_at(91), nullptr), "At line 91 of file SRC/TOLB (unit = 50)\n");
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
  EXPECT_TRUE(takes_back(ctx, cause::end_of_file));
  EXPECT_EQ(ctx.result, outcome::end_of_file);
  step_context err = context_at(40);
  EXPECT_TRUE(takes_back(err, cause::os_error));
  EXPECT_EQ(err.result, outcome::error_condition);
  // A step reports at most one error: a second one is ignored.
  EXPECT_TRUE(takes_back(err, cause::real_bad));
  EXPECT_EQ(err.result, outcome::error_condition);
  // Every other step makes the report.
  step_context table = context_at(91);
  EXPECT_FALSE(takes_back(table, cause::os_error));
  EXPECT_EQ(table.result, outcome::error_condition);
}

TEST(Failure, EveryCauseHasItsEntryInTheTable) {
  for (int k = 0; k < k_cause_count; ++k) {
    EXPECT_EQ(static_cast<int>(k_cause_table[k].code), k);
  }
  EXPECT_EQ(k_cause_count, static_cast<int>(cause::memory) + 1);
}

}  // namespace
}  // namespace segdrms
