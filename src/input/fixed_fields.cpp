// Fixed-width numeric input fields: blanks are null, the point overrides the implied
// decimals, and every real is rounded once from the exact decimal value of its field.
#include "input/fixed_fields.h"

#include <bit>
#include <charconv>
#include <limits>
#include <system_error>

namespace segdrms {

namespace {

constexpr std::int64_t k_integer_max = 2147483647;  // for both signs
constexpr std::uint64_t k_quiet_nan_bits = 0x7FF8000000000000;
// Exponent digits saturate here. Any nonzero mantissa of at most 8 digits is far out of
// range long before, so the saturated value rounds exactly as the true one.
constexpr int k_exponent_cap = 99999;

bool is_digit(unsigned c) noexcept { return c >= '0' && c <= '9'; }

bool is_letter(unsigned c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

unsigned lower(unsigned c) noexcept { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool word_is(const unsigned char* word, int n, const char* literal) noexcept {
  int k = 0;
  for (; k < n; ++k) {
    if (literal[k] == '\0' || lower(word[k]) != static_cast<unsigned char>(literal[k]))
      return false;
  }
  return literal[k] == '\0';
}

// The text is well formed by construction: [-]digits[.digits][e[-]digits].
cause convert_real(const char* text, int length, double& value) noexcept {
  double v = 0.0;
  const auto r = std::from_chars(text, text + length, v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone here. A mantissa of at most 8 digits can only leave the
    // range through its exponent, so the exponent's sign says which way.
    bool tiny = false;
    for (int k = 0; k + 1 < length; ++k) {
      if (text[k] == 'e' && text[k + 1] == '-') tiny = true;
    }
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    if (text[0] == '-') v = -v;
  } else if (r.ec != std::errc{} || r.ptr != text + length) {
    return cause::real_bad;
  }
  value = v;
  return cause::none;
}

// Inf, Infinity and NaN with an optional group, from the letter to the field's end.
cause special_value(const unsigned char* s, int n, bool negative, double& value) noexcept {
  for (int k = 0; k < n; ++k) {
    const unsigned c = s[k];
    if (!is_letter(c) && !is_digit(c) && c != ' ' && c != '(' && c != ')') return cause::real_bad;
  }
  int word_end = 0;
  while (word_end < n && s[word_end] != ' ' && s[word_end] != '(') {
    if (s[word_end] == ')') return cause::real_bad;  // closes no group
    ++word_end;
  }
  bool group = false;
  if (word_end < n && s[word_end] == '(') {
    group = true;
    int k = word_end + 1;
    while (k < n && s[k] != ')') {
      if (s[k] == ' ' || s[k] == '(') return cause::real_bad;
      ++k;
    }
    if (k == n) return cause::real_bad;  // still open at the field's end
  }
  if (!group && (word_is(s, word_end, "inf") || word_is(s, word_end, "infinity"))) {
    value = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
    return cause::none;
  }
  if (word_is(s, word_end, "nan")) {
    // One NaN whatever the sign or the group holds.
    value = std::bit_cast<double>(k_quiet_nan_bits);
    return cause::none;
  }
  return cause::real_bad;
}

}  // namespace

cause read_decimal(text_record& rec, std::int32_t& value) noexcept {
  const unsigned char* f = nullptr;
  const int n = rec.take_field(k_integer_width, &f);
  int i = 0;
  while (i < n && f[i] == ' ') ++i;
  if (i == n) {
    value = 0;
    return cause::none;
  }
  bool negative = false;
  if (f[i] == '+' || f[i] == '-') {
    negative = f[i] == '-';
    if (i == n - 1) return cause::integer_bad;
    ++i;
  }
  std::int64_t magnitude = 0;
  bool overflow = false;
  for (; i < n; ++i) {
    const unsigned c = f[i];
    if (c == ' ') continue;
    if (!is_digit(c)) return cause::integer_bad;
    if (!overflow) {
      magnitude = magnitude * 10 + (c - '0');
      overflow = magnitude > k_integer_max;
    }
  }
  if (overflow) return cause::integer_overflow;
  const auto m = static_cast<std::int32_t>(magnitude);
  value = negative ? -m : m;
  return cause::none;
}

bool fast_real_field(const unsigned char* f, int n, double& value) noexcept {
  if (n != k_real_width) return false;
  int i = 0;
  while (i < n && f[i] == ' ') ++i;
  const bool negative = i < n && f[i] == '-';
  if (negative) ++i;
  const int start = i;
  std::int32_t mantissa = 0;
  while (i < n && is_digit(f[i])) mantissa = mantissa * 10 + (f[i++] - '0');
  const int whole_digits = i - start;
  if (whole_digits < 1 || whole_digits > 4 || n - i != 4 || f[i] != '.') return false;
  for (int k = i + 1; k < n; ++k) {
    if (!is_digit(f[k])) return false;
    mantissa = mantissa * 10 + (f[k] - '0');
  }
  // Both operands are exact, so the one correctly rounded division is the nearest
  // double to the field's decimal value.
  const double v = static_cast<double>(mantissa) / 1000.0;
  value = negative ? -v : v;
  return true;
}

cause general_real_field(const unsigned char* f, int n, double& value) noexcept {
  if (n > k_real_width) n = k_real_width;
  int i = 0;
  while (i < n && f[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (f[i] == '+' || f[i] == '-')) {
    negative = f[i] == '-';
    ++i;
    while (i < n && f[i] == ' ') ++i;
  }
  if (i == n) {
    value = 0.0;  // blanks only, or a sign and blanks only: +0 either way
    return cause::none;
  }
  {
    const unsigned c = f[i];
    if (c == 'I' || c == 'i' || c == 'N' || c == 'n')
      return special_value(f + i, n - i, negative, value);
  }

  char text[k_real_scratch];
  int len = 0;
  if (negative) text[len++] = '-';
  bool has_point = false;
  bool any_digit = false;
  bool digit_after_point = false;
  for (; i < n; ++i) {
    const unsigned c = f[i];
    if (is_digit(c)) {
      text[len++] = static_cast<char>(c);
      any_digit = true;
      digit_after_point = has_point;
    } else if (c == '.') {
      if (has_point) return cause::real_bad;
      if (!any_digit) text[len++] = '0';
      text[len++] = '.';
      has_point = true;
    } else if (c == ' ') {
      continue;
    } else if (c == 'E' || c == 'e' || c == 'D' || c == 'd' || c == '+' || c == '-') {
      break;  // the exponent part begins
    } else {
      return cause::real_bad;
    }
  }
  if (has_point && !digit_after_point) text[len++] = '0';

  int exponent = 0;
  if (i < n) {
    bool exponent_negative = false;
    if (f[i] == '+' || f[i] == '-') {
      exponent_negative = f[i] == '-';
      ++i;
    } else {
      ++i;
      while (i < n && f[i] == ' ') ++i;
      if (i < n && (f[i] == '+' || f[i] == '-')) {
        exponent_negative = f[i] == '-';
        ++i;
      }
    }
    if (i == n) return cause::real_bad;
    for (; i < n; ++i) {
      const unsigned c = f[i];
      if (c == ' ') continue;
      if (!is_digit(c)) return cause::real_bad;
      exponent = exponent * 10 + static_cast<int>(c - '0');
      if (exponent > k_exponent_cap) exponent = k_exponent_cap;
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (!any_digit && !has_point) {
    value = 0.0;  // an exponent part with no mantissa
    return cause::none;
  }
  if (!has_point) exponent -= k_real_decimals;
  if (exponent != 0) {
    text[len++] = 'e';
    // at most "-100002": the scratch always has room
    const auto r = std::to_chars(text + len, text + k_real_scratch, exponent);
    len = static_cast<int>(r.ptr - text);
  }
  return convert_real(text, len, value);
}

cause read_real_field(text_record& rec, double& value) noexcept {
  const unsigned char* f = nullptr;
  const int n = rec.take_field(k_real_width, &f);
  if (fast_real_field(f, n, value)) return cause::none;
  return general_real_field(f, n, value);
}

}  // namespace segdrms
