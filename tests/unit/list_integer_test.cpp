// The MODEL serial read as a free-form integer, one row per case of columns 6-255; and
// random bytes, which must never lead the reader outside its field.
#include "input/list_integer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

namespace segdrms {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// No row's text spells this value, so finding it in the model after a call shows that the reader
// stored nothing, whether it failed or met a null value.
constexpr std::int32_t k_before = 424242;  // the serial of the model before the record
// Held as a string rather than a char because the dot takes two bytes in UTF-8.
constexpr std::string_view k_dot = "\u00b7";

// Columns 6-255 blank-filled after the row's start; a middle dot stands for one blank.
std::string serial_field(std::string_view start) {
  std::string f;
  // The loop header has no step: a dot advances k by its whole encoded length, any other byte by
  // one.
  for (std::size_t k = 0; k < start.size();) {
    // substr clamps at the end of the text, so a last lone byte compares unequal instead of being
    // read past.
    if (start.substr(k, k_dot.size()) == k_dot) {
      f += ' ';
      k += k_dot.size();
    } else {
      f += start[k++];
    }
  }
  // resize would also silently cut a longer start, so a row must fit in the field; the longest
  // ones here fill it exactly.
  f.resize(k_serial_field_length, ' ');
  return f;
}

// One table row. The text is a std::string, not a C string, so that rows with an embedded NUL keep
// it.
struct serial_case {
  std::string start;
  cause expected;
  std::int32_t model;  // k_before: unchanged
};

// GoogleTest finds this by argument-dependent lookup and prints the row's text when a case fails.
std::ostream& operator<<(std::ostream& os, const serial_case& c) {
  return os << '"' << c.start << '"';
}

class list_integer_table : public ::testing::TestWithParam<serial_case> {};

TEST_P(list_integer_table, row) {
  const serial_case& c = GetParam();
  const std::string f = serial_field(c.start);
  // An exact-size copy on the heap, so a read past the field is caught under the sanitizers.
  auto field = std::make_unique<unsigned char[]>(f.size());
  std::copy(f.begin(), f.end(), field.get());
  std::int32_t model = k_before;
  const cause got = read_model_serial(field.get(), k_serial_field_length, model);
  // Compared as integers so that a mismatch prints readable numbers.
  EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.expected));
  EXPECT_EQ(model, c.model);
}

const cause k_ok = cause::none;
const cause k_eof = cause::end_of_file;
const cause k_bad = cause::list_bad_integer;
const cause k_over = cause::list_integer_overflow;
const cause k_rover = cause::list_repeat_overflow;
const cause k_zero = cause::list_zero_repeat;

// Rows of the form r*c take c as the value: 2*5 gives 5, while 2* with nothing after it is a null
// value, which succeeds and leaves the model alone. Limits are tested from both sides: 2147483647
// is read and 2147483648 overflows, as does -2147483648, since the magnitude is bounded before the
// sign counts; a repeat count of 200000000 passes and 200000001 does not. In 99999999999x the bad
// character outranks the overflow.
INSTANTIATE_TEST_SUITE_P(
    edge_table, list_integer_table,
    ::testing::Values(
        serial_case{"········1", k_ok, 1}, serial_case{"7", k_ok, 7}, serial_case{"·+7", k_ok, 7},
        serial_case{"·-3", k_ok, -3}, serial_case{"·007", k_ok, 7}, serial_case{"·-0", k_ok, 0},
        serial_case{"·12·is·the·model", k_ok, 12}, serial_case{"·1,2", k_ok, 1},
        serial_case{"·1;2", k_ok, 1}, serial_case{"·1/", k_ok, 1}, serial_case{"\t5", k_ok, 5},
        serial_case{"·5,\t6", k_ok, 5}, serial_case{"·2*5", k_ok, 5},
        serial_case{"·2*-5", k_ok, -5}, serial_case{"·3*+0", k_ok, 0},
        serial_case{"·2*", k_ok, k_before}, serial_case{"·2*·9", k_ok, k_before},
        serial_case{"·,5", k_ok, k_before}, serial_case{"·;5", k_ok, k_before},
        serial_case{"·/", k_ok, k_before}, serial_case{"", k_eof, k_before},
        serial_case{"··\t·\t\t·", k_eof, k_before}, serial_case{"·12ab", k_bad, k_before},
        serial_case{"·1.0", k_bad, k_before}, serial_case{"·1e3", k_bad, k_before},
        serial_case{"·+·1", k_bad, k_before}, serial_case{"·-", k_bad, k_before},
        serial_case{"·5-", k_bad, k_before}, serial_case{"·-2*5", k_bad, k_before},
        serial_case{"·2*x", k_bad, k_before}, serial_case{"·2**5", k_bad, k_before},
        serial_case{"·x1", k_bad, k_before}, serial_case{"·5!", k_bad, k_before},
        serial_case{"·2147483647", k_ok, 2147483647}, serial_case{"·2147483648", k_over, k_before},
        serial_case{"·-2147483648", k_over, k_before},
        serial_case{"·99999999999x", k_bad, k_before}, serial_case{"·0*5", k_zero, k_before},
        serial_case{"·0*", k_zero, k_before}, serial_case{"·200000000*5", k_ok, 5},
        serial_case{"·200000001*5", k_rover, k_before}));

// The s suffix on the NUL rows keeps the NUL and what precedes it; a plain literal would end there
// and test only blanks or 12. In the first row 249 blanks put the 7 at offset 249, which is column
// 6 + 249 = 255. Leading zeros change neither a value nor a repeat count's limit:
// 0000000000200000001 is still one too many.
INSTANTIATE_TEST_SUITE_P(
    further_edges, list_integer_table,
    ::testing::Values(
        // the serial's last digit in column 255, ended by the end of the record
        serial_case{std::string(249, ' ') + "7", k_ok, 7},
        serial_case{std::string(240, ' ') + "-123456789", k_ok, -123456789},
        serial_case{"·\x80", k_bad, k_before}, serial_case{"·\xff", k_bad, k_before},
        serial_case{"·5\xa0", k_bad, k_before}, serial_case{"·-\xc3", k_bad, k_before},
        serial_case{"·\0"s, k_bad, k_before}, serial_case{"·12\0"s, k_bad, k_before},
        serial_case{"·\v7", k_bad, k_before}, serial_case{"·7\v", k_bad, k_before},
        serial_case{"·2*\x80", k_bad, k_before},
        serial_case{"S·7", k_bad, k_before},  // the line MODELS 7
        serial_case{"·-2147483647", k_ok, -2147483647},
        serial_case{"·00000000000000000000002147483647", k_ok, 2147483647},
        serial_case{"·99999999999", k_over, k_before},
        serial_case{"·2*2147483648", k_over, k_before}, serial_case{"·2*+", k_bad, k_before},
        serial_case{"·2*-·5", k_bad, k_before}, serial_case{"·1*7", k_ok, 7},
        serial_case{"·200000000*", k_ok, k_before},
        serial_case{"·0000000000200000001*5", k_rover, k_before},
        serial_case{"·000*5", k_zero, k_before}, serial_case{"·9999999999*5", k_rover, k_before},
        serial_case{"·2*,5", k_ok, k_before}, serial_case{"·2*/", k_ok, k_before},
        serial_case{"·2*\t9", k_ok, k_before},
        serial_case{"·12\t·x!", k_ok, 12},  // text after the separator is never examined
        serial_case{"·12·,·!", k_ok, 12}, serial_case{"·12/!", k_ok, 12},
        serial_case{"·,!", k_ok, k_before}, serial_case{"/", k_ok, k_before},
        serial_case{"+7", k_ok, 7}, serial_case{"·+", k_bad, k_before},
        serial_case{"·+,", k_bad, k_before}, serial_case{"·*5", k_bad, k_before},
        serial_case{"·5*", k_ok, k_before}, serial_case{"·(5)", k_bad, k_before}));

// A field of more digits than the digit text holds is still read exactly.
TEST(list_integer, long_fields_of_zeros_and_digits) {
  std::string zeros(600, '0');
  zeros += "42";
  std::int32_t model = k_before;
  auto as_bytes = [](const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  EXPECT_EQ(read_model_serial(as_bytes(zeros), static_cast<int>(zeros.size()), model), cause::none);
  EXPECT_EQ(model, 42);
  const std::string nines(400, '9');
  model = k_before;
  // Overflow must not store a partial value, hence the model is reset first and checked after.
  EXPECT_EQ(read_model_serial(as_bytes(nines), static_cast<int>(nines.size()), model),
            cause::list_integer_overflow);
  EXPECT_EQ(model, k_before);
  // The scan has to go on past the digits that already overflow, or the x would go unseen and the
  // cause would be the overflow.
  const std::string bad_after_nines = nines + "x";
  EXPECT_EQ(
      read_model_serial(as_bytes(bad_after_nines), static_cast<int>(bad_after_nines.size()), model),
      cause::list_bad_integer);
  // The length alone bounds the field: with 0 the nines in the buffer do not count, and the result
  // is end of file.
  EXPECT_EQ(read_model_serial(as_bytes(nines), 0, model), cause::end_of_file);
  EXPECT_EQ(model, k_before);
}

// Random fields over every byte value, and over the bytes the reader cares about: each
// field is an exact-size heap block, so the sanitizers catch any read outside it.
TEST(list_integer, random_fields_stay_inside) {
  // The seed is fixed and the generator's sequence is set by the standard, so a trial number in a
  // failure names the same field on each run.
  std::mt19937 gen(20240611);
  const std::string alphabet = " \t0123456789+-*,;/x.";
  for (int trial = 0; trial < 4000; ++trial) {
    // Trials 0, 3, 6 and so on use the full field; the rest have 0 to 11 bytes, where endings fall
    // close to the start.
    const int length = trial % 3 == 0 ? k_serial_field_length : static_cast<int>(gen() % 12);
    // The comparison adds 1 when the length is 0, so the block never has zero size.
    auto field =
        std::make_unique<unsigned char[]>(static_cast<std::size_t>(length) + (length == 0));
    for (int k = 0; k < length; ++k) {
      const auto r = static_cast<unsigned>(gen());
      // Odd trials draw raw bytes, even ones the alphabet. Full-length trials alternate between
      // the two, as trial 0 is even and trial 3 odd.
      field[static_cast<std::size_t>(k)] =
          trial % 2 ? static_cast<unsigned char>(r & 0xFF)
                    : static_cast<unsigned char>(alphabet[r % alphabet.size()]);
    }
    std::int32_t model = k_before;
    const cause got = read_model_serial(field.get(), length, model);
    // Whatever the bytes, the result must be one of these six causes; any other fails the trial.
    const bool known = got == cause::none || got == cause::end_of_file ||
                       got == cause::list_bad_integer || got == cause::list_integer_overflow ||
                       got == cause::list_repeat_overflow || got == cause::list_zero_repeat;
    ASSERT_TRUE(known) << "trial " << trial;
    // Success is left out because it may either store a number or, on a null value, keep the old
    // one.
    if (got != cause::none) {
      ASSERT_EQ(model, k_before) << "trial " << trial;
    }
  }
}

}  // namespace
}  // namespace segdrms
