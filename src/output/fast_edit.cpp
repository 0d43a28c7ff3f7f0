// The table value field edited on the binary value itself: v * 10^6 is formed exactly
// as an integer fraction and rounded with halves away from zero, then laid out.
//
// It equals the 40-digit route for every double: a value m * 2^q that is not itself a
// halfway point of the sixth decimal (an odd multiple of 5e-7) lies at least
// 2^q / (2 * 10^6), over 2^-74 of its magnitude, from the nearest one, far beyond the
// 10^-39 of a 40-digit rounding; so both round alike, and their layouts are the same.
#include "output/fast_edit.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace segdrms {
namespace {

__extension__ typedef unsigned __int128 uint128;

constexpr std::uint64_t k_scale = 1000000;  // 10^k_table_value_decimals
constexpr int k_exponent_bias = 1023;
constexpr int k_fraction_bits = 52;
// From 2^17 on every magnitude rounds to 100000.000000 or more: 13 columns at least.
constexpr int k_first_wide_exponent = k_exponent_bias + 17;
// Scaled values from which the digits with point (and sign) need 13 columns.
constexpr std::uint64_t k_plus_limit = 100000 * k_scale;
constexpr std::uint64_t k_minus_limit = 10000 * k_scale;

constexpr char k_nan_field[] = "         NaN";
constexpr char k_plus_infinity_field[] = "    Infinity";
constexpr char k_minus_infinity_field[] = "   -Infinity";

constexpr char k_digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void put_pair(char* o, std::uint32_t pair) noexcept {
  std::memcpy(o, k_digit_pairs + 2 * pair, 2);
}

}  // namespace

void write_table_value(double value, char* out) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const bool minus = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> k_fraction_bits) & 0x7ff);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << k_fraction_bits) - 1);

  if (biased == 0x7ff) {
    const char* word = fraction != 0 ? k_nan_field
                       : minus       ? k_minus_infinity_field
                                     : k_plus_infinity_field;
    std::memcpy(out, word, k_table_value_width);
    return;
  }
  if (biased >= k_first_wide_exponent) {
    std::memset(out, '*', k_table_value_width);
    return;
  }

  // |v| = m * 2^-shift with shift >= 36 here, and m * 10^6 < 2^73. From a shift of
  // 127 on the scaled value is below 2^-54, so clamping there leaves it rounding to 0.
  const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t{1} << k_fraction_bits);
  const int shift = std::min(1075 - std::max(biased, 1), 127);
  const uint128 product = static_cast<uint128>(m) * k_scale;
  // Adding one half before the shift rounds halves away from zero.
  const auto scaled =
      static_cast<std::uint64_t>((product + (static_cast<uint128>(1) << (shift - 1))) >> shift);

  if (scaled >= (minus ? k_minus_limit : k_plus_limit)) {
    std::memset(out, '*', k_table_value_width);
    return;
  }

  // "WWWWW.DDDDDD", then the leading zeros of the whole part, all but the last, blanked.
  const auto whole = static_cast<std::uint32_t>(scaled / k_scale);
  const auto decimals = static_cast<std::uint32_t>(scaled % k_scale);
  char field[k_table_value_width];
  field[0] = static_cast<char>('0' + whole / 10000);
  put_pair(field + 1, whole / 100 % 100);
  put_pair(field + 3, whole % 100);
  field[5] = '.';
  put_pair(field + 6, decimals / 10000);
  put_pair(field + 8, decimals / 100 % 100);
  put_pair(field + 10, decimals % 100);
  const int blanks = (whole < 10 ? 1 : 0) + (whole < 100 ? 1 : 0) + (whole < 1000 ? 1 : 0) +
                     (whole < 10000 ? 1 : 0);
  for (int i = 0; i < blanks; ++i) field[i] = ' ';
  // A negative value has at most 4 whole digits, so a blank is there for its sign.
  if (minus) field[blanks - 1] = '-';
  std::memcpy(out, field, k_table_value_width);
}

}  // namespace segdrms
