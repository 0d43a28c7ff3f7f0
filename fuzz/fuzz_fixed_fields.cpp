// Fuzz target: the model count field over a 10..255-character record, the three coordinate
// fields of a 24-character record, and the fast coordinate path against the general one.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "input/fixed_fields.h"
#include "input/text_record.h"

namespace segdrms::fuzz {
namespace {

constexpr std::int32_t k_count_before = -7777;
constexpr std::uint64_t k_real_before = 0x4045454545454545;
constexpr std::uint64_t k_quiet_nan = 0x7FF8000000000000;
// Effective exponents beyond this have no behaviour to check against.
constexpr int k_exponent_range = 9999;

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

bool digit(unsigned c) { return c >= '0' && c <= '9'; }

bool letter(unsigned c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

unsigned lower(unsigned c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// The count field by its rules, into value unless the field is bad or overflows.
cause model_count(const unsigned char* f, std::int32_t& value) {
  int i = 0;
  while (i < k_integer_width && f[i] == ' ') ++i;
  if (i == k_integer_width) {
    value = 0;
    return cause::none;
  }
  bool negative = false;
  if (f[i] == '+' || f[i] == '-') {
    if (i == k_integer_width - 1) return cause::integer_bad;
    negative = f[i] == '-';
    ++i;
  }
  for (int k = i; k < k_integer_width; ++k) {
    if (f[k] != ' ' && !digit(f[k])) return cause::integer_bad;
  }
  std::int64_t m = 0;
  for (; i < k_integer_width; ++i) {
    if (f[i] == ' ') continue;
    m = m * 10 + (f[i] - '0');
    if (m > 2147483647) return cause::integer_overflow;
  }
  value = static_cast<std::int32_t>(negative ? -m : m);
  return cause::none;
}

bool word_is(const unsigned char* w, int n, const char* literal) {
  if (static_cast<std::size_t>(n) != std::strlen(literal)) return false;
  for (int k = 0; k < n; ++k) {
    if (lower(w[k]) != static_cast<unsigned char>(literal[k])) return false;
  }
  return true;
}

// Inf, Infinity or NaN from the letter on. A group belongs to the word only when "("
// follows it at once; what stands after the word's blank or the group's ")" is checked
// only for its kind of character.
cause model_special(const unsigned char* s, int n, bool negative, double& value) {
  for (int k = 0; k < n; ++k) {
    if (!letter(s[k]) && !digit(s[k]) && s[k] != ' ' && s[k] != '(' && s[k] != ')')
      return cause::real_bad;
  }
  int end = 0;
  while (end < n && s[end] != ' ' && s[end] != '(') {
    if (s[end] == ')') return cause::real_bad;
    ++end;
  }
  bool group = false;
  if (end < n && s[end] == '(') {
    int k = end + 1;
    while (k < n && s[k] != ')') {
      if (s[k] == ' ' || s[k] == '(') return cause::real_bad;
      ++k;
    }
    if (k == n) return cause::real_bad;
    group = true;
  }
  if (!group && (word_is(s, end, "inf") || word_is(s, end, "infinity"))) {
    value = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
    return cause::none;
  }
  if (word_is(s, end, "nan")) {
    value = std::bit_cast<double>(k_quiet_nan);
    return cause::none;
  }
  return cause::real_bad;
}

// A coordinate field by its rules, through the platform's correctly rounded strtod.
// False in `checkable` when the effective exponent is out of the range that has rules.
cause model_real(const unsigned char* f, double& value, bool& checkable) {
  const int n = k_real_width;
  checkable = true;
  int i = 0;
  while (i < n && f[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (f[i] == '+' || f[i] == '-')) {
    negative = f[i] == '-';
    ++i;
    while (i < n && f[i] == ' ') ++i;
  }
  if (i == n) {
    value = 0.0;
    return cause::none;
  }
  if (f[i] == 'I' || f[i] == 'i' || f[i] == 'N' || f[i] == 'n') {
    return model_special(f + i, n - i, negative, value);
  }

  char mantissa[k_real_width + 2];
  int len = 0;
  bool point = false;
  bool any_digit = false;
  for (; i < n; ++i) {
    const unsigned c = f[i];
    if (digit(c)) {
      mantissa[len++] = static_cast<char>(c);
      any_digit = true;
    } else if (c == '.') {
      if (point) return cause::real_bad;
      point = true;
      mantissa[len++] = '.';
    } else if (c == ' ') {
    } else if (c == 'E' || c == 'e' || c == 'D' || c == 'd' || c == '+' || c == '-') {
      break;
    } else {
      return cause::real_bad;
    }
  }
  long exponent = 0;
  if (i < n) {
    bool exponent_negative = false;
    if (letter(f[i])) {
      ++i;
      while (i < n && f[i] == ' ') ++i;
    }
    if (i < n && (f[i] == '+' || f[i] == '-')) {
      exponent_negative = f[i] == '-';
      ++i;
    }
    if (i == n) return cause::real_bad;
    for (; i < n; ++i) {
      if (f[i] == ' ') continue;
      if (!digit(f[i])) return cause::real_bad;
      exponent = exponent * 10 + (f[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (!any_digit && !point) {
    value = 0.0;
    return cause::none;
  }
  if (!point) exponent -= k_real_decimals;
  if (exponent > k_exponent_range || exponent < -k_exponent_range) {
    checkable = false;
    return cause::none;
  }
  char text[40];
  int t = 0;
  if (negative) text[t++] = '-';
  if (mantissa[0] == '.') text[t++] = '0';
  std::memcpy(text + t, mantissa, static_cast<std::size_t>(len));
  t += len;
  if (mantissa[len - 1] == '.') text[t++] = '0';
  t += std::snprintf(text + t, sizeof text - static_cast<std::size_t>(t), "e%ld", exponent);
  value = std::strtod(text, nullptr);
  return cause::none;
}

// The count step: the first 10 characters of a record of 10 to 255.
void run_count(const std::uint8_t* data, std::size_t size) {
  const std::size_t n = size < 10 ? 10 : size > 255 ? 255 : size;
  auto rec_text = std::make_unique<unsigned char[]>(n);
  std::memset(rec_text.get(), ' ', n);
  if (size > 0) std::memcpy(rec_text.get(), data, size < n ? size : n);
  text_record rec(rec_text.get(), static_cast<int>(n));
  std::int32_t value = k_count_before;
  const cause got = read_decimal(rec, value);
  check(rec.pos == k_integer_width);
  std::int32_t want = k_count_before;
  check(got == model_count(rec_text.get(), want));
  check(value == want);
}

void check_field(const unsigned char* f, double got_value, cause got) {
  double want = std::bit_cast<double>(k_real_before);
  bool checkable = true;
  const cause c = model_real(f, want, checkable);
  if (!checkable) return;
  check(got == c);
  check(bits(got_value) == bits(want));
}

// The coordinate step: three fields of 8 taken in turn from 24 characters.
void run_coordinates(const std::uint8_t* data, std::size_t size) {
  auto rec_text = std::make_unique<unsigned char[]>(24);
  std::memset(rec_text.get(), ' ', 24);
  if (size > 0) std::memcpy(rec_text.get(), data, size < 24 ? size : 24);
  text_record rec(rec_text.get(), 24);
  for (int k = 0; k < 3; ++k) {
    const unsigned char* f = rec_text.get() + 8 * k;
    double value = std::bit_cast<double>(k_real_before);
    const cause got = read_real_field(rec, value);
    check(rec.pos == 8 * (k + 1));
    check(got == cause::none || got == cause::real_bad);
    if (got != cause::none) check(bits(value) == k_real_before);
    if (std::isnan(value)) check(bits(value) == k_quiet_nan);

    double general = std::bit_cast<double>(k_real_before);
    const cause gc = general_real_field(f, k_real_width, general);
    check(gc == got && bits(general) == bits(value));
    double fast = std::bit_cast<double>(k_real_before);
    if (fast_real_field(f, k_real_width, fast))
      check(gc == cause::none && bits(fast) == bits(general));
    check_field(f, value, got);
  }
}

// Shorter fields, as a record's last characters would give them: the general path stays
// inside them, and the fast path takes only full fields.
void run_short_fields(const std::uint8_t* data, std::size_t size) {
  for (int n = 0; n < k_real_width; ++n) {
    const std::size_t m = static_cast<std::size_t>(n);
    auto f = std::make_unique<unsigned char[]>(m);
    if (m > 0) {
      std::memset(f.get(), ' ', m);
      std::memcpy(f.get(), data, size < m ? size : m);
    }
    double v = 0.0;
    check(!fast_real_field(f.get(), n, v));
    const cause c = general_real_field(f.get(), n, v);
    check(c == cause::none || c == cause::real_bad);
  }
}

}  // namespace
}  // namespace segdrms::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace segdrms::fuzz;
  run_count(data, size);
  run_coordinates(data, size);
  run_short_fields(data, size);
  return 0;
}
