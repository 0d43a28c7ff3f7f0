// Integer and real output fields, row by row: widths, signs, rounding, overflow and the
// words of NaN and infinity.
#include "output/numeric_edit.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

namespace segdrms {
namespace {

// A character that occurs in no expected field, so a guard byte cannot be taken for output.
constexpr char k_guard = '#';
constexpr int k_guard_bytes = 8;

// Edits into a buffer with guard bytes on both sides, so a field that writes one byte
// too many or too few shows up.
template <typename Edit>
std::string edited(int w, Edit edit) {
  // Holds a field of up to 64 columns between the guards; w must not exceed that. The widest field
  // in the tables below has 47.
  char buffer[64 + 2 * k_guard_bytes];
  std::memset(buffer, k_guard, sizeof buffer);
  edit(buffer + k_guard_bytes);
  // Looks at the eight bytes on either side of the field. Columns inside the field that the edit
  // skips still hold the guard character, so they show in the returned string and fail the
  // comparison.
  for (int i = 0; i < k_guard_bytes; ++i) {
    if (buffer[i] != k_guard || buffer[k_guard_bytes + w + i] != k_guard)
      return "<outside the field>";
  }
  // The length is passed explicitly because the edited field is followed by guard bytes and not by
  // a terminator.
  return std::string(buffer + k_guard_bytes, static_cast<std::size_t>(w));
}

// Hexadecimal digits give the exact binary value. Neighbouring doubles in the real table can look
// alike in a short decimal form, and a failure message has to tell them apart.
std::string hex(double v) {
  char text[40];
  const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::hex);
  return std::string(text, r.ptr);
}

// Reaches values that are awkward to write as literals, such as a signalling NaN, a NaN with a
// payload or the largest subnormal.
double bits_to_double(std::uint64_t bits) { return std::bit_cast<double>(bits); }
// Steps towards positive infinity, so a negative argument would move closer to zero. The table
// therefore writes -up(x) where it wants the next larger magnitude.
double up(double v) { return std::nextafter(v, std::numeric_limits<double>::infinity()); }
double down(double v) { return std::nextafter(v, -std::numeric_limits<double>::infinity()); }

// The expected field must be exactly w characters long, leading blanks included, since the whole
// string is compared.
struct IntegerCase {
  std::int32_t value;
  int w;
  const char* field;
};

// GoogleTest finds this operator and prints the case with it when a row fails; without it the
// message would show the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const IntegerCase& c) {
  return os << c.value << " in " << c.w << " columns";
}

class IntegerEditTest : public testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerEditTest, Field) {
  const IntegerCase& c = GetParam();
  EXPECT_EQ(edited(c.w, [&](char* out) { edit_integer(c.value, c.w, out); }), c.field);
}

constexpr std::int32_t k_int_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t k_int_max = std::numeric_limits<std::int32_t>::max();

// Numbers are set to the right, and a minus sign uses up a column. If sign and digits need more
// than w columns the whole field turns into stars: -9999999 fills 8 columns, -10000000 needs 9.
// The smallest 32-bit value needs 11 columns, and its magnitude 2147483648 does not fit the type
// itself, so negating it in 32 bits would overflow.
INSTANTIATE_TEST_SUITE_P(
    NumericEdit, IntegerEditTest,
    testing::Values(
        // Progress row numbers.
        IntegerCase{1, 8, "       1"}, IntegerCase{1000, 8, "    1000"},
        IntegerCase{99999999, 8, "99999999"}, IntegerCase{100000000, 8, "********"},
        IntegerCase{0, 8, "       0"}, IntegerCase{-1, 8, "      -1"},
        IntegerCase{-9999999, 8, "-9999999"}, IntegerCase{-10000000, 8, "********"},
        IntegerCase{k_int_min, 8, "********"}, IntegerCase{k_int_max, 8, "********"},
        // Model serials.
        IntegerCase{1, 6, "     1"}, IntegerCase{1000, 6, "  1000"},
        IntegerCase{999999, 6, "999999"}, IntegerCase{1000000, 6, "******"},
        IntegerCase{0, 6, "     0"}, IntegerCase{-7, 6, "    -7"}, IntegerCase{-99999, 6, "-99999"},
        IntegerCase{-100000, 6, "******"}, IntegerCase{k_int_min, 6, "******"},
        // Other widths: the full range of the type, and fields of one column.
        IntegerCase{k_int_min, 11, "-2147483648"}, IntegerCase{k_int_min, 12, " -2147483648"},
        IntegerCase{k_int_min, 10, "**********"}, IntegerCase{k_int_max, 10, "2147483647"},
        IntegerCase{7, 1, "7"}, IntegerCase{10, 1, "*"}, IntegerCase{-5, 1, "*"},
        IntegerCase{0, 1, "0"}));

// w counts all columns, with sign, point and d decimals among them. If the integer part is zero,
// its 0 is written only where there is room: -0.25 with one decimal is -0.3 in four columns and
// -.3 in three.
struct RealCase {
  const char* label;
  double value;
  int w;
  int d;
  // Has w characters. With d = 0 the point is still printed, so 0.7 in three columns reads " 1.";
  // a word that does not fit becomes stars, as NaN does in two columns and -Infinity, nine
  // characters long, in eight.
  const char* field;
};

std::ostream& operator<<(std::ostream& os, const RealCase& c) {
  return os << c.label << " (" << hex(c.value) << ") in (" << c.w << ", " << c.d << ")";
}

class RealEditTest : public testing::TestWithParam<RealCase> {};

TEST_P(RealEditTest, Field) {
  const RealCase& c = GetParam();
  // The value goes through the complete path from a double to its field, while the digit-string
  // cases further down enter at output_float.
  EXPECT_EQ(edited(c.w, [&](char* out) { write_float(c.value, c.w, c.d, out); }), c.field);
}

constexpr double k_inf = std::numeric_limits<double>::infinity();
const double k_quiet_nan = std::numeric_limits<double>::quiet_NaN();
const double k_smallest_subnormal = std::numeric_limits<double>::denorm_min();

// In 12 columns with 6 decimals the point leaves five places before it, one of which a minus sign
// takes. The largest values that fit are thus 99999.999999 and -9999.999999.
RealCase table(const char* label, double value, const char* field) {
  return RealCase{label, value, 12, 6, field};
}

// Rounding follows the exact value of the double, not the literal. 0.0078125 is 2^-7, a true half
// at the sixth decimal, and rounds away from zero to 0.007813; its lower neighbour gives 0.007812.
// 0.1234565 has no exact double, and the nearest one lies below the half, so the field ends in 56.
// Overflow is judged after rounding: 99999.9999996 becomes 100000.000000, one column too wide, and
// prints stars.
INSTANTIATE_TEST_SUITE_P(
    NumericEdit, RealEditTest,
    testing::Values(
        // The worked rows.
        table("0.0", 0.0, "    0.000000"), table("-0.0", -0.0, "   -0.000000"),
        table("0.5", 0.5, "    0.500000"), table("1.0", 1.0, "    1.000000"),
        table("1.2345675", 1.2345675, "    1.234568"),
        table("0.1234565", 0.1234565, "    0.123456"),
        table("0.0078125", 0.0078125, "    0.007813"),
        table("0.0000005", 0.0000005, "    0.000000"),
        table("0.00000095", 0.00000095, "    0.000001"),
        table("-0.0000001", -0.0000001, "   -0.000000"),
        table("0.9999995", 0.9999995, "    1.000000"),
        table("9.9999999", 9.9999999, "   10.000000"), table("-1.5", -1.5, "   -1.500000"),
        table("12345.6789012", 12345.6789012, "12345.678901"),
        table("99999.999999", 99999.999999, "99999.999999"),
        table("99999.9999995", 99999.9999995, "99999.999999"),
        table("99999.9999996", 99999.9999996, "************"),
        table("123456.7", 123456.7, "************"),
        table("-9999.999999", -9999.999999, "-9999.999999"),
        table("NaN", k_quiet_nan, "         NaN"), table("+inf", k_inf, "    Infinity"),
        table("-inf", -k_inf, "   -Infinity"),
        // NaNs of either sign bit and any payload.
        table("-NaN", -k_quiet_nan, "         NaN"),
        table("signalling NaN", bits_to_double(0x7ff0000000000001), "         NaN"),
        table("negative NaN payload", bits_to_double(0xfff8dead0000beef), "         NaN"),
        // Tiny values print as zero, signed by the sign bit.
        table("smallest subnormal", k_smallest_subnormal, "    0.000000"),
        table("-smallest subnormal", -k_smallest_subnormal, "   -0.000000"),
        table("largest subnormal", bits_to_double(0x000fffffffffffff), "    0.000000"),
        table("smallest normal", DBL_MIN, "    0.000000"),
        table("-1e-300", -1e-300, "   -0.000000"), table("below 1e-7", down(1e-7), "    0.000000"),
        table("1e-7", 1e-7, "    0.000000"), table("above 1e-7", up(1e-7), "    0.000000"),
        table("-above 1e-7", -up(1e-7), "   -0.000000"),
        // Around 5e-7, the halfway point of the sixth decimal, which no double hits.
        table("2^-21", 0x1p-21, "    0.000000"), table("2^-20", 0x1p-20, "    0.000001"),
        table("below nearest 5e-7", down(5e-7), "    0.000000"),
        table("above 5e-7", up(5e-7), "    0.000001"),
        table("-nearest 5e-7", -5e-7, "   -0.000000"),
        table("-above 5e-7", -up(5e-7), "   -0.000001"),
        // Around 1e-6, where the kept digit moves from the first decimal run to D0.
        table("below 1e-6", down(1e-6), "    0.000001"), table("1e-6", 1e-6, "    0.000001"),
        table("above 1e-6", up(1e-6), "    0.000001"),
        table("-below 1e-6", -down(1e-6), "   -0.000001"),
        table("0.0000016", 0.0000016, "    0.000002"),
        table("0.0000014", 0.0000014, "    0.000001"),
        // Exact binary halves of the sixth decimal round away from zero.
        table("-0.0078125", -0.0078125, "   -0.007813"),
        table("0.0234375", 0.0234375, "    0.023438"),
        table("0.5078125", 0.5078125, "    0.507813"),
        table("2^-7 below", down(0.0078125), "    0.007812"),
        // Carries that move the point.
        table("0.0999999999", 0.0999999999, "    0.100000"),
        table("9999.9999999", 9999.9999999, "10000.000000"),
        table("9999.9999994", 9999.9999994, " 9999.999999"),
        table("9999.99999951", 9999.99999951, "10000.000000"),
        table("99999.9999994", 99999.9999994, "99999.999999"),
        table("below nearest 99999.9999995", down(99999.9999995), "99999.999999"),
        table("above nearest 99999.9999995", up(99999.9999995), "************"),
        table("99999.0", 99999.0, "99999.000000"), table("1e5", 1e5, "************"),
        // A negative value needs one column for its sign.
        table("-9999.9999994", -9999.9999994, "-9999.999999"),
        table("below -nearest 9999.9999995", -down(9999.9999995), "-9999.999999"),
        table("above -nearest 9999.9999995", -up(9999.9999995), "************"),
        table("-10000.0", -10000.0, "************"), table("-1e5", -1e5, "************"),
        // Values far out of range keep 40 digits and overflow.
        table("DBL_MAX", DBL_MAX, "************"), table("-DBL_MAX", -DBL_MAX, "************"),
        table("1e22", 1e22, "************"), table("2^60", 0x1p60, "************"),
        // Typical distances.
        table("3.25", 3.25, "    3.250000"), table("29.999999", 29.999999, "   29.999999"),
        // Other field shapes.
        RealCase{"2.5 in (6, 1)", 2.5, 6, 1, "   2.5"},
        RealCase{"0.25 in (5, 1)", 0.25, 5, 1, "  0.3"},
        RealCase{"-0.25 in (4, 1)", -0.25, 4, 1, "-0.3"},
        RealCase{"-0.25 in (3, 1)", -0.25, 3, 1, "-.3"},
        RealCase{"0.0625 in (4, 1)", 0.0625, 4, 1, " 0.1"},
        RealCase{"0.7 in (3, 0)", 0.7, 3, 0, " 1."}, RealCase{"0.3 in (3, 0)", 0.3, 3, 0, " 0."},
        RealCase{"9.5 in (3, 0)", 9.5, 3, 0, "10."},
        RealCase{"NaN in (2, 0)", k_quiet_nan, 2, 0, "**"},
        RealCase{"-inf in (8, 0)", -k_inf, 8, 0, "********"},
        RealCase{"1e20 in (24, 2)", 1e20, 24, 2, "100000000000000000000.00"}));

// output_float on digit strings directly: a carry through every kept digit, and a
// text of 40 or more shown digits, which is laid out unrounded.
struct DigitsCase {
  // Exactly 40 decimal digits with no sign or point; the point is understood to follow the first
  // digit.
  const char* digits;
  // The power of ten of the first digit. With exponent -7 the digits 5000... stand for 5e-7, and
  // with exponent 32 the integer part takes the first 33 digits.
  int exponent;
  // Carried apart from the digits, since an all-zero string cannot show a sign and minus zero
  // still has to print one.
  bool sign_bit;
  bool zero;
  int w;
  int d;
  const char* field;
};

std::ostream& operator<<(std::ostream& os, const DigitsCase& c) {
  return os << c.digits << "e" << c.exponent << " in (" << c.w << ", " << c.d << ")";
}

class OutputFloatEditTest : public testing::TestWithParam<DigitsCase> {};

TEST_P(OutputFloatEditTest, Field) {
  const DigitsCase& c = GetParam();
  // The digits are passed as a bare pointer without a length. ASSERT leaves the test before the
  // call if a row was typed with a wrong count.
  ASSERT_EQ(std::strlen(c.digits), 40u);
  EXPECT_EQ(edited(c.w,
                   [&](char* out) {
                     output_float(c.digits, c.exponent, c.sign_bit, c.zero, c.w, c.d, out);
                   }),
            c.field);
}

// 9999999500... with exponent -1 is 0.99999995: the carry runs through every kept digit and yields
// 1.000000. With exponent 4 the same kind of carry needs a sixth integer digit and overflows. In
// the last row 33 integer digits and 6 decimals keep 39 digits, so the fortieth, a 5, rounds
// 456789 up to 456790. With exponent 34 the field shows 41 digits: all 40 are laid out and a zero
// is added.
INSTANTIATE_TEST_SUITE_P(
    NumericEdit, OutputFloatEditTest,
    testing::Values(DigitsCase{"9999999500000000000000000000000000000000", -1, false, false, 12, 6,
                               "    1.000000"},
                    DigitsCase{"9999999500000000000000000000000000000000", -2, true, false, 12, 6,
                               "   -0.100000"},
                    DigitsCase{"9999999999999999999999999999999999999999", 4, false, false, 12, 6,
                               "************"},
                    DigitsCase{"5000000000000000000000000000000000000000", -7, false, false, 12, 6,
                               "    0.000001"},
                    DigitsCase{"4999999999999999999999999999999999999999", -7, true, false, 12, 6,
                               "   -0.000000"},
                    DigitsCase{"9000000000000000000000000000000000000000", -8, false, false, 12, 6,
                               "    0.000000"},
                    DigitsCase{"0000000000000000000000000000000000000000", 0, true, true, 12, 6,
                               "   -0.000000"},
                    DigitsCase{"1234567890123456789012345678901234567895", 39, false, false, 47, 6,
                               "1234567890123456789012345678901234567895.000000"},
                    DigitsCase{"1234567890123456789012345678901234567895", 34, false, false, 42, 6,
                               "12345678901234567890123456789012345.678950"},
                    DigitsCase{"1234567890123456789012345678901234567895", 32, false, false, 40, 6,
                               "123456789012345678901234567890123.456790"}));

}  // namespace
}  // namespace segdrms
