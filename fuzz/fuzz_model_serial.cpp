// Fuzz target: the free-form reader of the MODEL serial over columns 6-255, against a
// direct model of the item rules: nulls, repeat counts, signs, separators and overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "input/list_integer.h"

namespace segdrms::fuzz {
namespace {

constexpr std::int32_t k_before = -7777;  // a serial no field below can give
constexpr int k_end = -1;

struct expected {
  cause why;
  bool sets;  // the item has a value, which goes into the serial
  std::int32_t value;
};

bool digit(int c) { return c >= '0' && c <= '9'; }
bool blank(int c) { return c == ' ' || c == '\t'; }
bool separator(int c) { return blank(c) || c == ',' || c == ';' || c == '/' || c == k_end; }

// The magnitude of the digits f[i..j), or -1 when it goes beyond the limit.
std::int64_t magnitude(const unsigned char* f, int i, int j, std::int64_t limit) {
  std::int64_t m = 0;
  for (int k = i; k < j; ++k) {
    m = m * 10 + (f[k] - '0');
    if (m > limit) return -1;
  }
  return m;
}

expected model_item(const unsigned char* f, int n) {
  auto at = [&](int k) { return k < n ? static_cast<int>(f[k]) : k_end; };
  int i = 0;
  while (i < n && blank(f[i])) ++i;
  if (i == n) return {cause::end_of_file, false, 0};
  int c = f[i];
  if (c == ',' || c == ';' || c == '/') return {cause::none, false, 0};
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    ++i;
  } else if (digit(c)) {
    int j = i;
    while (j < n && digit(f[j])) ++j;
    if (at(j) == '*') {
      const std::int64_t r = magnitude(f, i, j, k_repeat_max);
      if (r < 0) return {cause::list_repeat_overflow, false, 0};
      if (r == 0) return {cause::list_zero_repeat, false, 0};
      i = j + 1;
      c = at(i);
      if (separator(c)) return {cause::none, false, 0};
      if (c == '+' || c == '-') {
        negative = c == '-';
        ++i;
      }
    } else if (!separator(at(j))) {
      return {cause::list_bad_integer, false, 0};
    }
  } else {
    return {cause::list_bad_integer, false, 0};
  }
  if (!digit(at(i))) return {cause::list_bad_integer, false, 0};
  int j = i;
  while (j < n && digit(f[j])) ++j;
  if (!separator(at(j))) return {cause::list_bad_integer, false, 0};
  const std::int64_t m = magnitude(f, i, j, k_list_integer_max);
  if (m < 0) return {cause::list_integer_overflow, false, 0};
  const auto v = static_cast<std::int32_t>(m);
  return {cause::none, true, negative ? -v : v};
}

void check(bool ok) {
  if (!ok) std::abort();
}

// The field in a heap block of exactly its length, so any read past it is caught.
void run_field(const std::uint8_t* data, std::size_t size, int n) {
  auto field = std::make_unique<unsigned char[]>(static_cast<std::size_t>(n));
  const std::size_t copied =
      size < static_cast<std::size_t>(n) ? size : static_cast<std::size_t>(n);
  std::memset(field.get(), ' ', static_cast<std::size_t>(n));
  if (copied > 0) std::memcpy(field.get(), data, copied);
  auto copy = std::make_unique<unsigned char[]>(static_cast<std::size_t>(n));
  std::memcpy(copy.get(), field.get(), static_cast<std::size_t>(n));

  std::int32_t model = k_before;
  const cause got = read_model_serial(field.get(), n, model);
  const expected want = model_item(copy.get(), n);
  check(std::memcmp(field.get(), copy.get(), static_cast<std::size_t>(n)) == 0);
  check(got == want.why);
  check(model == (want.sets ? want.value : k_before));
}

}  // namespace
}  // namespace segdrms::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace segdrms::fuzz;
  // The record the scanner hands over: the line's columns 6-255, blank-filled.
  run_field(data, size, segdrms::k_serial_field_length);
  // A shorter record of the input's own length ends where the input does.
  if (size > 0 && size < static_cast<std::size_t>(segdrms::k_serial_field_length)) {
    run_field(data, size, static_cast<int>(size));
  }
  return 0;
}
