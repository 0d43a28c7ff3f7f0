// Fuzz target: the fast table value editor against the 40-digit route for any 8-byte
// value, and the integer and real fields never writing outside their w columns.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "output/fast_edit.h"
#include "output/numeric_edit.h"

namespace segdrms::fuzz {
namespace {

constexpr int k_guard = 16;
constexpr unsigned char k_guard_byte = 0xA5;
constexpr int k_widest = 48;
constexpr double k_inf = std::numeric_limits<double>::infinity();

void check(bool ok) {
  if (!ok) std::abort();
}

// An output area with guard bytes on both sides of the field.
struct guarded {
  unsigned char bytes[k_guard + k_widest + k_guard];
  guarded() { std::memset(bytes, k_guard_byte, sizeof bytes); }
  char* field() { return reinterpret_cast<char*>(bytes + k_guard); }
  void check_guards(int w) const {
    for (int k = 0; k < k_guard; ++k) check(bytes[k] == k_guard_byte);
    for (int k = k_guard + w; k < static_cast<int>(sizeof bytes); ++k)
      check(bytes[k] == k_guard_byte);
  }
  void check_written(int w) const {
    for (int k = k_guard; k < k_guard + w; ++k) check(bytes[k] != k_guard_byte);
  }
};

bool all_of(const char* s, int n, char c) {
  for (int k = 0; k < n; ++k) {
    if (s[k] != c) return false;
  }
  return true;
}

// A table value field that shows digits reads back within half a unit of its sixth decimal.
void check_table_field(double v, const char* f) {
  if (std::isnan(v)) {
    check(std::memcmp(f, "         NaN", 12) == 0);
    return;
  }
  if (std::isinf(v)) {
    check(std::memcmp(f, v > 0 ? "    Infinity" : "   -Infinity", 12) == 0);
    return;
  }
  if (all_of(f, 12, '*')) {
    check(std::fabs(v) >= (std::signbit(v) ? 9999.9999995 : 99999.9999995));
    return;
  }
  int k = 0;
  while (k < 12 && f[k] == ' ') ++k;
  check(k < 12 && f[12 - 7] == '.');
  check((f[k] == '-') == std::signbit(v));
  double back = 0.0;
  const auto r = std::from_chars(f + k, f + 12, back);
  check(r.ec == std::errc{} && r.ptr == f + 12);
  check(std::fabs(back - v) <= 5.0001e-7);
  if (std::fabs(v) < 0.999999) check(f[k + (std::signbit(v) ? 1 : 0)] == '0');
}

void run_real(double v) {
  guarded fast;
  guarded exact;
  write_table_value(v, fast.field());
  write_float(v, k_table_value_width, k_table_value_decimals, exact.field());
  fast.check_guards(k_table_value_width);
  exact.check_guards(k_table_value_width);
  exact.check_written(k_table_value_width);
  check(std::memcmp(fast.bytes, exact.bytes, sizeof fast.bytes) == 0);
  check_table_field(v, exact.field());
}

void run_integer(std::int32_t value) {
  char digits[16];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  const int n = static_cast<int>(r.ptr - digits);
  for (int w = 1; w <= 12; ++w) {
    guarded out;
    edit_integer(value, w, out.field());
    out.check_guards(w);
    if (n > w) {
      check(all_of(out.field(), w, '*'));
    } else {
      check(all_of(out.field(), w - n, ' '));
      check(std::memcmp(out.field() + (w - n), digits, static_cast<std::size_t>(n)) == 0);
    }
  }
}

// Other shapes of the real field: only its w columns are ever written.
void run_shapes(double v, std::uint8_t a, std::uint8_t b) {
  const int w = 1 + a % 40;
  const int d = b % w;
  guarded out;
  write_float(v, w, d, out.field());
  out.check_guards(w);
  out.check_written(w);
  guarded word;
  write_infnan(v, w, word.field());
  word.check_guards(w);
  word.check_written(w);
}

}  // namespace
}  // namespace segdrms::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace segdrms::fuzz;
  std::uint8_t bytes[14] = {};
  std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  std::uint64_t b = 0;
  std::memcpy(&b, bytes, 8);
  const double v = std::bit_cast<double>(b);
  std::int32_t i = 0;
  std::memcpy(&i, size >= 12 ? bytes + 8 : bytes, 4);
  run_real(v);
  // The same bits moved into the range that shows digits, from 2^-24 up to the widest.
  const std::uint64_t exponent = 1023 - 24 + bytes[12] % 42;
  run_real(std::bit_cast<double>((b & 0x800FFFFFFFFFFFFF) | (exponent << 52)));
  // Odd multiples of 1/128 are the only halfway points of the sixth decimal, and a
  // multiple of 5e-7 rounded to binary lies next to one; each with its neighbours.
  for (const double c : {i / 128.0, i * 5e-7}) {
    run_real(c);
    run_real(std::nextafter(c, k_inf));
    run_real(std::nextafter(c, -k_inf));
  }
  run_integer(i);
  run_shapes(v, bytes[12], bytes[13]);
  return 0;
}
