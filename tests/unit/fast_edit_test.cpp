// The fast table value editor against the 40-digit route, field for field, on worked
// values, on random values and on the doubles around every kind of boundary.
// SEGDRMS_LONG_TESTS=1 runs a hundred times more; SEGDRMS_TEST_SEED=n repeats a run.
#include "output/fast_edit.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "output/numeric_edit.h"

namespace segdrms {
namespace {

// Runs each chosen double through write_float and write_table_value and requires the same
// k_table_value_width bytes from both, so write_float serves as the reference. The tests differ
// only in which doubles they choose: listed values, random bit patterns, halfway points, and
// neighbours of boundaries and powers of two. All of them pass their values to the fixture's
// Comparer. Random draws come from the fixture's engine, which SetUp seeds before each test body
// runs.
constexpr double k_inf = std::numeric_limits<double>::infinity();

// Only the exact text "1" selects the long run; an unset variable or any other text, such as "10",
// leaves the factor at 1.
std::uint64_t long_factor() {
  const char* flag = std::getenv("SEGDRMS_LONG_TESTS");
  return flag != nullptr && std::strcmp(flag, "1") == 0 ? 100 : 1;
}

// A set variable without leading digits makes strtoull return 0, which is then a fixed seed like
// any other. Without the variable, two draws fill the 64 bits.
std::uint64_t run_seed() {
  if (const char* text = std::getenv("SEGDRMS_TEST_SEED")) {
    return std::strtoull(text, nullptr, 10);
  }
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

std::string hex(double v) {
  char text[40];
  const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::hex);
  // to_chars writes no terminating zero, so the string's length has to come from r.ptr.
  return std::string(text, r.ptr);
}

// Compares both editors on each value; reports the first few differences in full.
class Comparer {
 public:
  void check(double v) {
    char reference[k_table_value_width];
    char fast[k_table_value_width];
    write_float(v, k_table_value_width, k_table_value_decimals, reference);
    write_table_value(v, fast);
    // The fields are compared as raw bytes because they carry no terminator. The counter is
    // reached only after a mismatch, so the first ten differences are reported and later ones stay
    // silent in a test that has already failed.
    if (std::memcmp(reference, fast, k_table_value_width) != 0 && failures_++ < 10) {
      ADD_FAILURE() << "value " << hex(v) << " (bits 0x" << std::hex
                    << std::bit_cast<std::uint64_t>(v) << std::dec << "): write_float gives \""
                    << std::string(reference, k_table_value_width) << "\", write_table_value \""
                    << std::string(fast, k_table_value_width) << "\"";
    }
  }

  void check_both_signs(double v) {
    check(v);
    // Negation also turns 0.0 into -0.0, so the sign of zero is covered.
    check(-v);
  }

  // v, and the n doubles on each side of it, with both signs.
  void check_around(double v, int n) {
    // Makes 2 * (2n + 1) checks: n = 2 gives five doubles and, with both signs, ten comparisons.
    check_both_signs(v);
    double below = v;
    double above = v;
    for (int i = 0; i < n; ++i) {
      below = std::nextafter(below, -k_inf);
      above = std::nextafter(above, k_inf);
      check_both_signs(below);
      check_both_signs(above);
    }
  }

 private:
  int failures_ = 0;
};

class FastEditTest : public testing::Test {
 protected:
  void SetUp() override {
    seed_ = run_seed();
    engine_.seed(seed_);
    // Kept in the test's result record, so a run can be repeated from its report through
    // SEGDRMS_TEST_SEED.
    RecordProperty("seed", std::to_string(seed_));
  }

  std::uint64_t seed_ = 0;
  std::mt19937_64 engine_;
  Comparer comparer_;
};

TEST_F(FastEditTest, WorkedValues) {
  // 0.0078125, 0.0234375 and 0.5078125 are exact in binary and are true ties at six decimals: the
  // first is 7812.5 millionths. A decimal such as 0.1234565 is only near a tie, since its double
  // lies slightly to one side.
  const double values[] = {0.0,
                           -0.0,
                           0.5,
                           1.0,
                           1.2345675,
                           0.1234565,
                           0.0078125,
                           0.0000005,
                           0.00000095,
                           -0.0000001,
                           0.9999995,
                           9.9999999,
                           -1.5,
                           12345.6789012,
                           99999.999999,
                           99999.9999995,
                           99999.9999996,
                           123456.7,
                           -9999.999999,
                           -9999.9999995,
                           -10000.0,
                           1e5,
                           1e-7,
                           1e-6,
                           0x1p-20,
                           0x1p-21,
                           0.0234375,
                           0.5078125,
                           9999.99999951,
                           0.0999999999,
                           DBL_MAX,
                           DBL_MIN,
                           std::numeric_limits<double>::denorm_min(),
                           k_inf,
                           -k_inf,
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(),
                           std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}),
                           std::bit_cast<double>(std::uint64_t{0xfff8dead0000beef})};
  for (const double v : values) comparer_.check(v);
}

TEST_F(FastEditTest, RandomBitPatterns) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  // Uniform bit patterns spread evenly over the exponents, so most values are huge or tiny; the
  // second loop makes up for that.
  const std::uint64_t n = 1'000'000 * long_factor();
  for (std::uint64_t i = 0; i < n; ++i) {
    comparer_.check(std::bit_cast<double>(engine_()));
  }
  // Random significands under exponents from 2^-30 to 2^17, where the digits matter.
  std::uniform_int_distribution<std::uint64_t> exponent(1023 - 30, 1023 + 17);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The mask keeps the sign and the 52 fraction bits, and the drawn biased exponent fills the
    // gap. Exponent 1023 with a zero fraction gives 1.0 or -1.0.
    const std::uint64_t bits = (engine_() & 0x800fffffffffffff) | (exponent(engine_) << 52);
    comparer_.check(std::bit_cast<double>(bits));
  }
}

TEST_F(FastEditTest, RandomTableRange) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  const std::uint64_t n = 1'000'000 * long_factor();
  std::uniform_real_distribution<double> range(0.0, 2e5);
  for (std::uint64_t i = 0; i < n; ++i) comparer_.check(range(engine_));
}

// The nearest double to k/10^6 + 5e-7, and its neighbours on both sides.
double halfway(std::uint64_t k) { return static_cast<double>(2 * k + 1) / 2e6; }

TEST_F(FastEditTest, HalfwayPoints) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  const std::uint64_t n = 200'000 * long_factor();
  // With k below 10^11, 2k + 1 stays under 2^53 and converts exactly, so the division in halfway
  // is the only rounding. The largest k gives 99999.9999995.
  std::uniform_int_distribution<std::uint64_t> k_any(0, 100'000'000'000 - 1);
  for (std::uint64_t i = 0; i < n; ++i) comparer_.check_around(halfway(k_any(engine_)), 2);
  // Every halfway point of the first decimals, and those at the ends of the field.
  const std::uint64_t run = 10'000 * long_factor();
  for (std::uint64_t k = 0; k < run; ++k) {
    comparer_.check_around(halfway(k), 1);
    // Centred on 10^10, where k = 9,999,999,999 gives 9999.9999995; the next line does the same
    // around 99999.9999995. Half of each run lies below the centre and half from it upwards.
    comparer_.check_around(halfway(10'000'000'000 - run / 2 + k), 1);
    comparer_.check_around(halfway(100'000'000'000 - run / 2 + k), 1);
  }
}

TEST_F(FastEditTest, Boundaries) {
  const int n = static_cast<int>(2'000 * long_factor());
  const double boundaries[] = {1e-7,          1e-6,         5e-7,          1e-5,    0.5,
                               1.0,           10.0,         1e4,           1e5,     0x1p17,
                               99999.9999995, 9999.9999995, 99999.9999996, 0x1p-20, 0x1p-21,
                               DBL_MIN,       0x1p-1022 / 3};
  for (const double v : boundaries) comparer_.check_around(v, n);
}

TEST_F(FastEditTest, PowersOfTwo) {
  // The range runs from the smallest subnormal to the largest finite power of two. Among normal
  // doubles the spacing below a power of two is half that above it, so the neighbours on the two
  // sides differ in distance.
  for (int k = -1074; k <= 1023; ++k) comparer_.check_around(std::ldexp(1.0, k), 3);
}

TEST_F(FastEditTest, Subnormals) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  const std::uint64_t n = 100'000 * long_factor();
  // With the exponent bits zero, any nonzero fraction is a subnormal; starting at 1 leaves out
  // zero.
  std::uniform_int_distribution<std::uint64_t> fraction(1, (std::uint64_t{1} << 52) - 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    comparer_.check_both_signs(std::bit_cast<double>(fraction(engine_)));
  }
  for (std::uint64_t f = 1; f <= 1000; ++f) {
    comparer_.check_both_signs(std::bit_cast<double>(f));
    // Walks down from the largest subnormal, next to DBL_MIN, while the line above walks up from
    // the smallest.
    comparer_.check_both_signs(std::bit_cast<double>((std::uint64_t{1} << 52) - f));
  }
}

}  // namespace
}  // namespace segdrms
