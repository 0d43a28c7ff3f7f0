// The model count and coordinate fields row by row, correct rounding at the hard cases,
// the fast coordinate path against the general one, and random bytes kept inside the field.
#include "input/fixed_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

#include "input/text_record.h"

namespace segdrms {
namespace {

using namespace std::string_literals;

// Feeds written-out and random fields to read_decimal and read_real_field and checks three things:
// the returned cause, the stored value and the record position. Table rows show blanks as middle
// dots; undot turns them into blanks and exact_copy puts the bytes in a heap block for a
// text_record to read. Results are preset to marker values, so a failed read that still writes is
// noticed. Doubles are compared as bit patterns, and fast_real_field must agree with
// general_real_field wherever it accepts a field.
constexpr std::string_view k_dot = "\u00b7";
// Preset into the result before a read. No table row expects -7777 as a value, so finding it
// afterwards means the reader left the variable alone.
constexpr std::int32_t k_count_before = -7777;
constexpr std::uint64_t k_real_before = 0x4045454545454545;  // a value no field here gives
// The one pattern expected for each accepted NaN spelling: a minus sign or text in parentheses
// does not change it.
constexpr std::uint64_t k_quiet_nan = 0x7FF8000000000000;
// Needs its own pattern because 0.0 == -0.0 holds for doubles, while the tables tell the two
// apart.
constexpr std::uint64_t k_neg_zero = 0x8000000000000000;

// Comparing bits separates the two zeros and lets a NaN equal itself, which == on doubles does not
// do.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

const std::uint64_t k_inf = bits(std::numeric_limits<double>::infinity());
const std::uint64_t k_minus_inf = bits(-std::numeric_limits<double>::infinity());

// Takes the bit pattern rather than the double, so failure messages can print the expected
// constants directly. Hexadecimal form shows each finite value exactly.
std::string hex(std::uint64_t b) {
  char text[40];
  const auto r =
      std::to_chars(text, text + sizeof text, std::bit_cast<double>(b), std::chars_format::hex);
  return std::string(text, r.ptr);
}

// A middle dot stands for one blank.
std::string undot(std::string_view s) {
  std::string out;
  for (std::size_t k = 0; k < s.size();) {
    // The dot takes more than one byte in UTF-8, so it is matched and skipped as a whole. A lone
    // byte such as \x80 does not match and is copied unchanged, which lets rows hold arbitrary
    // bytes.
    if (s.substr(k, k_dot.size()) == k_dot) {
      out += ' ';
      k += k_dot.size();
    } else {
      out += s[k++];
    }
  }
  return out;
}

// An exact-size heap copy, so the sanitizers see any read past the record.
std::unique_ptr<unsigned char[]> exact_copy(const std::string& s) {
  // An empty string still gets a block of one byte, set to zero by make_unique. The caller passes
  // the true length to text_record separately.
  auto p = std::make_unique<unsigned char[]>(std::max<std::size_t>(s.size(), 1));
  std::copy(s.begin(), s.end(), p.get());
  return p;
}

// ---- model count: the first 10 of the 255 characters of argument 3

struct count_case {
  // Written without its trailing blanks; the test pads it to the full 255 characters.
  std::string argument;
  cause expected;
  // Looked at only when expected is cause::none; the 0 in the failing rows is a filler.
  std::int32_t value;
};

// Lets gtest show the argument as written, dots included, when a row fails.
std::ostream& operator<<(std::ostream& os, const count_case& c) {
  return os << '"' << c.argument << '"';
}

class count_table : public ::testing::TestWithParam<count_case> {};

TEST_P(count_table, row) {
  const count_case& c = GetParam();
  std::string text = undot(c.argument);
  // The padding makes a short argument such as "5" a digit followed by blanks, so the reader gets
  // a full field of ten columns.
  text.resize(255, ' ');
  auto record = exact_copy(text);
  text_record rec(record.get(), 255);
  std::int32_t nmodel = k_count_before;
  // The causes are cast to int so that a mismatch prints as two readable numbers.
  EXPECT_EQ(static_cast<int>(read_decimal(rec, nmodel)), static_cast<int>(c.expected));
  EXPECT_EQ(nmodel, c.expected == cause::none ? c.value : k_count_before);
  // The position moves past the whole field on failure too, not just up to the offending
  // character.
  EXPECT_EQ(rec.pos, k_integer_width);
}

const cause k_ibad = cause::integer_bad;
const cause k_iover = cause::integer_overflow;
const cause k_ok = cause::none;

// Blanks are skipped wherever they stand, so "4·2" reads as 42. A sign followed by blanks gives 0,
// but a sign in the last column is an error. "12345678901" gives 1234567890 because the eleventh
// digit lies outside the field. 2147483647 is the largest value accepted, and one more is an
// overflow, not a bad integer.
INSTANTIATE_TEST_SUITE_P(
    edge_table, count_table,
    ::testing::Values(count_case{"5", k_ok, 5}, count_case{"·········5", k_ok, 5},
                      count_case{"4·2·······", k_ok, 42}, count_case{"+··42·····", k_ok, 42},
                      count_case{"-17·······", k_ok, -17}, count_case{"007·······", k_ok, 7},
                      count_case{"", k_ok, 0}, count_case{"-·········", k_ok, 0},
                      count_case{"·········-", k_ibad, 0},
                      count_case{"2147483647", k_ok, 2147483647},
                      count_case{"2147483648", k_iover, 0}, count_case{"9999999999", k_iover, 0},
                      count_case{"-999999999", k_ok, -999999999},
                      count_case{"12345678901", k_ok, 1234567890},
                      count_case{"1.5·······", k_ibad, 0}, count_case{"1e3·······", k_ibad, 0},
                      count_case{"5·models", k_ibad, 0}, count_case{"--5·······", k_ibad, 0},
                      count_case{"5-········", k_ibad, 0}, count_case{"1,000·····", k_ibad, 0},
                      count_case{"\t5", k_ibad, 0}));

// In "5·········models" the letters begin in column 11 and are never looked at, whereas "5·models"
// above fails. A tab or vertical tab does not count as a blank. The row with a zero byte needs the
// s suffix, since a plain literal would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    further_edges, count_table,
    ::testing::Values(count_case{"5·········models", k_ok, 5},
                      count_case{"5·········\x80\t-", k_ok, 5}, count_case{"·········+", k_ibad, 0},
                      count_case{"+·········", k_ok, 0}, count_case{"-0", k_ok, 0},
                      count_case{"·1·2·3·4·5", k_ok, 12345}, count_case{"-·9·9·9·9·", k_ok, -9999},
                      count_case{"0000000000", k_ok, 0}, count_case{"1000", k_ok, 1000},
                      count_case{"3000000000", k_iover, 0}, count_case{"+-5", k_ibad, 0},
                      count_case{"5\x80", k_ibad, 0}, count_case{"\0"s + "5", k_ibad, 0},
                      count_case{"5·\v", k_ibad, 0}));

// A record shorter than the field gives the field only what remains.
TEST(count_field, record_shorter_than_the_field) {
  struct {
    std::string text;
    cause expected;
    std::int32_t value;
  } const rows[] = {{"", k_ok, 0},     {"-12", k_ok, -12},
                    {"  7", k_ok, 7},  {"12345678", k_ok, 12345678},
                    {"1x", k_ibad, 0}, {"  -", k_ibad, 0}};
  // A field cut short behaves like a narrower one: "  -" fails because its sign is in the last
  // column that exists, and the empty record gives 0. The position stops at the end of the record,
  // not at 10.
  for (const auto& row : rows) {
    auto record = exact_copy(row.text);
    text_record rec(record.get(), static_cast<int>(row.text.size()));
    std::int32_t nmodel = k_count_before;
    EXPECT_EQ(read_decimal(rec, nmodel), row.expected) << '"' << row.text << '"';
    EXPECT_EQ(nmodel, row.expected == k_ok ? row.value : k_count_before) << '"' << row.text << '"';
    EXPECT_EQ(rec.pos, static_cast<int>(row.text.size()));
  }
}

// ---- coordinate fields: 8 characters, 3 implied decimals

struct real_case {
  // Must come to exactly 8 characters once the dots are replaced; the test asserts this.
  std::string field;
  cause expected;
  // Held as bits so that a row can ask for negative zero, an infinity or the one NaN pattern.
  std::uint64_t value;
};

std::ostream& operator<<(std::ostream& os, const real_case& c) {
  return os << '"' << c.field << '"';
}

class coordinate_table : public ::testing::TestWithParam<real_case> {};

TEST_P(coordinate_table, row) {
  const real_case& c = GetParam();
  const std::string text = undot(c.field);
  // A miscounted row stops here instead of silently testing a different field.
  ASSERT_EQ(text.size(), static_cast<std::size_t>(k_real_width));
  auto record = exact_copy(text);
  text_record rec(record.get(), k_real_width);
  double v = std::bit_cast<double>(k_real_before);
  EXPECT_EQ(static_cast<int>(read_real_field(rec, v)), static_cast<int>(c.expected));
  // For a failing row the wanted value is the marker itself, so the check also proves that the
  // output was not touched.
  const std::uint64_t want = c.expected == cause::none ? c.value : k_real_before;
  EXPECT_EQ(bits(v), want) << hex(bits(v)) << " instead of " << hex(want);
  EXPECT_EQ(rec.pos, k_real_width);

  // The general path alone agrees, whichever path the field took above.
  double g = std::bit_cast<double>(k_real_before);
  // The general reader takes the bytes and a width instead of a text_record, so there is no
  // position to check. It must give the same cause and bits as read_real_field did.
  EXPECT_EQ(static_cast<int>(general_real_field(record.get(), k_real_width, g)),
            static_cast<int>(c.expected));
  EXPECT_EQ(bits(g), want) << hex(bits(g)) << " instead of " << hex(want);
}

const cause k_rbad = cause::real_bad;

// The expected value is rounded by the compiler, a route independent of the readers under test.
// ok_bits serves rows where the exact pattern matters, such as signed zeros. bad takes a
// std::string so that a field can contain a zero byte.
real_case ok(const char* field, double v) { return {field, k_ok, bits(v)}; }
real_case ok_bits(const char* field, std::uint64_t b) { return {field, k_ok, b}; }
real_case bad(std::string field) { return {std::move(field), k_rbad, 0}; }

// Without a point the last three digits are decimals: "···12345" is 12.345, and "···15E2·" is
// 0.015 times 100, or 1.5. A written point overrides this, so "·····5.·" is 5. The exponent letter
// may be missing: "1.5+2···" is 150. A lone minus gives plain zero, but "-0.000··" keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    edge_table, coordinate_table,
    ::testing::Values(ok("··12.345", 12.345), ok("···12345", 12.345), ok("·······1", 0.001),
                      ok("99999999", 99999.999), ok("-1234.56", -1234.56), ok("··1·2·3·", 0.123),
                      ok("1·2.3·4·", 12.34), ok("····.5··", 0.5), ok("·····5.·", 5.0),
                      ok_bits("·······.", 0), ok_bits("-0.000··", k_neg_zero),
                      ok_bits("··-·····", 0), ok_bits("········", 0), ok("1.2E+01·", 12.0),
                      ok("··1.5D2·", 150.0), ok("··1.5d-2", 0.015), ok("1.5+2···", 150.0),
                      ok("1.5-2···", 0.015), ok("1.5E·2··", 150.0), ok("···15E2·", 1.5),
                      ok("1.5E+···", 1.5), bad("···1.5E·"), bad("1.5Q2···"), ok_bits("······E5", 0),
                      ok_bits("··--5···", 0), ok_bits("1E9997··", k_inf), ok_bits("1e-330··", 0),
                      ok_bits("·····INF", k_inf), ok_bits("····-Inf", k_minus_inf),
                      ok_bits("Infinity", k_inf), ok_bits("·INF·XY·", k_inf), bad("·inFinIt"),
                      ok_bits("·····NaN", k_quiet_nan), ok_bits("··-NaN··", k_quiet_nan),
                      ok_bits("··NaN(x)", k_quiet_nan), ok_bits("··NaN()·", k_quiet_nan),
                      bad("NaN(·x)·"), bad("··Inf(1)"), bad("··NaNx··"), bad("···NaN(("),
                      bad("··1.2.3·"), bad("12,4····"), bad("1.0+2.0·"), bad("12.34ab·")));

// Covers blanks inside exponents and around special values. "1.5-··2·" is 1.5 times 10^-2, since
// the blanks are skipped, and "12345E+2" is 12.345 times 100, or 1234.5. An exponent sign followed
// by blanks counts as exponent zero, yet the same sign in column 8 is an error, as "··1.5-··" and
// "····1.5-" show. After INF or NaN, a blank ends the part that matters, so "Inf·(x)·" is accepted
// and "Inf!····" is not.
INSTANTIATE_TEST_SUITE_P(
    further_edges, coordinate_table,
    ::testing::Values(
        bad("····1.5E"), bad("··1.5D··"), bad("···1.5e+"), bad("····1.5-"), ok("··1.5-··", 1.5),
        ok("1.5E··-·", 1.5), ok("1.5-··2·", 0.015), ok("1.5E·+2·", 150.0), ok("12345E+2", 1234.5),
        ok("+12.345·", 12.345), ok("+·1.5···", 1.5), ok_bits("-·······", 0), ok_bits("+·······", 0),
        ok_bits("-.······", k_neg_zero), ok_bits("-0······", k_neg_zero), ok_bits("-E5·····", 0),
        ok_bits("·-·E·-·5", 0), ok("-1.25E-1", -0.125), ok("0001.000", 1.0),
        ok("1234.567", 1234.567), ok("-999.999", -999.999), ok("·······0", 0.0),
        ok("9999.999", 9999.999), ok(".1234567", 0.1234567), ok("1234567.", 1234567.0),
        ok("-.000001", -0.000001), ok("······-1", -0.001), bad("1.5E2.··"), bad("1.5E2E··"),
        bad("1.5E+-2·"), bad("1.5E2+··"), bad("··1.5E·x"), bad("1,5·····"), bad("\t1.5····"),
        bad("1.5\t····"), bad("···1.5\x80·"), bad("\xff·······"), bad("\0"s + "1.5····"),
        // special values
        ok_bits("+Inf····", k_inf), ok_bits("inf·····", k_inf), ok_bits("INFINITY", k_inf),
        ok_bits("-··inf··", k_minus_inf), ok_bits("-NaN(1)·", k_quiet_nan),
        ok_bits("nan(abc)", k_quiet_nan), ok_bits("NaN()x··", k_quiet_nan),
        ok_bits("NaN·)(··", k_quiet_nan), ok_bits("Inf·(x)·", k_inf), bad("NaN)····"),
        bad("Na·N····"), bad("N·······"), bad("-I······"), bad("NaN(x·)·"), bad("NaN(x!)·"),
        bad("Inf!····"), bad("Inf\t····"), bad("Inf()···"), bad("NaN(()··"), bad("NaN(x···"),
        bad("·Infinit"), bad("Infinitx"), bad("nana····"), bad("Inf\x80····")));

// Exact rounding where it is hard: ties, the edges of the range, subnormals, and
// exponents far beyond anything a double can hold.
INSTANTIATE_TEST_SUITE_P(
    hard_rounding, coordinate_table,
    ::testing::Values(
        // 1e23 lies exactly halfway between two doubles; ties go to the even one.
        ok_bits("·1.0E23·", 0x44B52D02C7E14AF6), ok_bits("····1E26", 0x44B52D02C7E14AF6),
        ok("1797E308", 1.797e308), ok_bits("1798E308", k_inf), ok_bits("-1.8E308", k_minus_inf),
        ok("2.2E-308", 2.2e-308), ok("·1.E-310", 1e-310), ok("·1.E-320", 1e-320),
        ok("4.9E-324", 4.9e-324), ok_bits("2.5E-324", 1), ok_bits("7.5E-324", 2),
        ok_bits("·25E-322", 1), ok_bits("·24E-322", 0), ok_bits("-24E-322", k_neg_zero),
        ok_bits("248E-323", 1), ok_bits("247E-323", 0), ok_bits("·5E-321·", 1),
        ok("-3.3E-99", -3.3e-99), ok("9.87E300", 9.87e300), ok_bits("1E99999·", k_inf),
        ok_bits("1E+99999", k_inf), ok_bits("-1E99999", k_minus_inf), ok_bits("1E999999", k_inf),
        ok_bits("1E-99999", 0), ok_bits("-1E-9999", k_neg_zero), ok_bits("1E-9997·", 0),
        ok_bits("1E10003·", k_inf), ok_bits("0E999999", 0), ok_bits("-0E99999", k_neg_zero),
        ok_bits("-.0E9999", k_neg_zero), ok_bits(".1E-9999", 0), ok_bits("-1E-9·99", k_neg_zero),
        ok_bits("1.E99·99", k_inf)));

// Checks the constants that the rounding rows rely on, apart from any reader. The row "····1E26"
// expects these same bits because its implied decimals make it 0.001 times 10^26, which is 10^23.
TEST(coordinate_field, ties_to_even_reference) {
  // The literal is rounded by the compiler; the bits are the well-known even neighbour.
  EXPECT_EQ(bits(1e23), 0x44B52D02C7E14AF6u);
  // The smallest subnormal is about 4.94e-324 and has the bit pattern 1. Its half is about
  // 2.47e-324, so "2.5E-324" rounds up to it, while "·24E-322", which means 2.4e-324, rounds to
  // zero.
  EXPECT_EQ(bits(std::numeric_limits<double>::denorm_min()), 1u);
}

// Three fields in one record, x first; then a record that ends inside its third field.
TEST(coordinate_field, consecutive_fields_and_short_records) {
  const std::string full = "··11.104···6.134··-6.504";
  auto record = exact_copy(undot(full));
  text_record rec(record.get(), 24);
  double xyz[3] = {};
  // Each read starts where the last one stopped, so the loop must go through one shared record.
  // The width of 8 alone separates the fields.
  for (double& v : xyz) ASSERT_EQ(read_real_field(rec, v), cause::none);
  EXPECT_EQ(bits(xyz[0]), bits(11.104));
  EXPECT_EQ(bits(xyz[1]), bits(6.134));
  EXPECT_EQ(bits(xyz[2]), bits(-6.504));
  EXPECT_EQ(rec.pos, 24);

  // Twenty characters: two full fields and then "1234". The second field ends right after "2.000",
  // although more digits follow directly.
  const std::string part = "   1.000   2.0001234";
  auto short_record = exact_copy(part);
  text_record rec2(short_record.get(), static_cast<int>(part.size()));
  double v = -1.0;
  ASSERT_EQ(read_real_field(rec2, v), cause::none);
  EXPECT_EQ(bits(v), bits(1.0));
  ASSERT_EQ(read_real_field(rec2, v), cause::none);
  EXPECT_EQ(bits(v), bits(2.0));
  ASSERT_EQ(read_real_field(rec2, v), cause::none);  // only "1234" remains
  // The implied decimals count from the end of what is left, so "1234" is 1.234, as it would be in
  // a full field.
  EXPECT_EQ(bits(v), bits(1.234));
  // Set to a nonzero value again, so that the zero below must have been written by the reader.
  v = -1.0;
  ASSERT_EQ(read_real_field(rec2, v), cause::none);  // nothing remains: zero
  EXPECT_EQ(bits(v), 0u);
  EXPECT_EQ(rec2.pos, static_cast<int>(part.size()));
}

// The fast path takes only its own shape.
TEST(coordinate_field, fast_path_shape) {
  // Accepted rows have leading blanks, an optional minus, at least one digit, the point in column
  // 5 and three digits after it. A refusal does not make a field invalid: "···12345" is refused
  // here, yet the table above reads it as 12.345.
  struct {
    const char* field;
    bool fast;
  } const rows[] = {{"··12.345", true},  {"1234.567", true},  {"-123.456", true},
                    {"·-0.000·", false}, {"···0.000", true},  {"···12345", false},
                    {"+·12.345", false}, {"·12.3456", false}, {"12345.67", false},
                    {"··12.34·", false}, {"··-.345·", false}, {"·1·2.345", false},
                    {"···1.5E2", false}, {"··-12.34", false}, {"···-.123", false}};
  for (const auto& row : rows) {
    const std::string text = undot(row.field);
    auto record = exact_copy(text);
    double v = 0.0;
    EXPECT_EQ(fast_real_field(record.get(), static_cast<int>(text.size()), v), row.fast)
        << row.field;
  }
}

// Many ordinary coordinate fields: the fast and the general path give the same bits.
TEST(coordinate_field, fast_path_matches_general_path) {
  // The fixed seed makes the generator produce the same sequence on each run, so a failing trial
  // can be reproduced.
  std::mt19937 gen(77031);
  int taken = 0;
  for (int trial = 0; trial < 200000; ++trial) {
    const bool negative = gen() % 2 == 0;
    // A minus sign uses up one column, so negative numbers get at most three whole digits and
    // positive ones four. The longest body is then 8 characters either way.
    const int whole = 1 + static_cast<int>(gen() % (negative ? 3u : 4u));
    std::string body = negative ? "-" : "";
    for (int k = 0; k < whole; ++k) body += static_cast<char>('0' + gen() % 10);
    body += '.';
    for (int k = 0; k < 3; ++k) body += static_cast<char>('0' + gen() % 10);
    // Right-aligns the number, which puts the point in column 5. A body longer than 8 would wrap
    // the unsigned subtraction; the limit on whole digits rules that out.
    const std::string text = std::string(8 - body.size(), ' ') + body;
    auto record = exact_copy(text);
    double fast = 0.0;
    double general = 0.0;
    // Acceptance is asserted first, so a field of this shape that falls back to the general path
    // counts as a failure, not as a skipped comparison.
    ASSERT_TRUE(fast_real_field(record.get(), 8, fast)) << text;
    ASSERT_EQ(general_real_field(record.get(), 8, general), cause::none) << text;
    ASSERT_EQ(bits(fast), bits(general))
        << '"' << text << "\" " << hex(bits(fast)) << " vs " << hex(bits(general));
    ++taken;
  }
  EXPECT_EQ(taken, 200000);
}

// Random fields of every byte value and of the characters the readers care about. Each
// record is an exact-size heap block, so the sanitizers catch a read outside it, and the
// scratch text is a stack array they watch as well.
TEST(fixed_fields, random_fields_stay_inside) {
  std::mt19937 gen(5150);
  const std::string real_alphabet = " 0123456789.+-EeDdIiNnAaFfTY()x,";
  const std::string int_alphabet = " 0123456789+-.";
  for (int trial = 0; trial < 6000; ++trial) {
    // Even trials draw from all 256 byte values, odd ones from the alphabet of meaningful
    // characters. Raw bytes rarely form a number, so the alphabet is what gets the readers past
    // the first few characters.
    const bool any_byte = trial % 2 == 0;
    auto draw = [&](const std::string& alphabet) {
      const auto r = static_cast<unsigned>(gen());
      return any_byte ? static_cast<char>(r & 0xFF) : alphabet[r % alphabet.size()];
    };

    // real fields of 8 characters, and shorter records
    const int rn = trial % 4 == 3 ? static_cast<int>(gen() % 8) : 8;
    // Every fourth trial makes a record of 0 to 7 characters. Those trials are odd, so short
    // records are always drawn from the alphabet.
    std::string rtext;
    for (int k = 0; k < rn; ++k) rtext += draw(real_alphabet);
    auto rrec = exact_copy(rtext);
    text_record rec(rrec.get(), rn);
    double v = std::bit_cast<double>(k_real_before);
    const cause rc = read_real_field(rec, v);
    // An overflow is not among the possible causes for reals, since values too large become
    // infinity. Integers have a cause of their own for it, allowed further down.
    ASSERT_TRUE(rc == cause::none || rc == cause::real_bad) << trial;
    ASSERT_EQ(rec.pos, rn);
    if (rc != cause::none) {
      ASSERT_EQ(bits(v), k_real_before) << trial;
    }
    double fast = 0.0;
    double general = 0.0;
    // The implication runs one way: whatever the fast path accepts, the general path must accept
    // with the same bits. A refusal by the fast path requires nothing.
    if (fast_real_field(rrec.get(), rn, fast)) {
      ASSERT_EQ(general_real_field(rrec.get(), rn, general), cause::none) << rtext;
      ASSERT_EQ(bits(fast), bits(general)) << rtext;
    }

    // integer fields of 10 characters, and shorter records
    const int in = trial % 4 == 3 ? static_cast<int>(gen() % 10) : 10;
    std::string itext;
    for (int k = 0; k < in; ++k) itext += draw(int_alphabet);
    auto irec = exact_copy(itext);
    text_record rec2(irec.get(), in);
    std::int32_t n = k_count_before;
    const cause ic = read_decimal(rec2, n);
    ASSERT_TRUE(ic == cause::none || ic == cause::integer_bad || ic == cause::integer_overflow)
        << trial;
    ASSERT_EQ(rec2.pos, in);
    if (ic != cause::none) {
      ASSERT_EQ(n, k_count_before) << trial;
    }
    // Digits and blanks only: the value is the digits read as one decimal number.
    if (std::all_of(itext.begin(), itext.end(),
                    [](char c) { return c == ' ' || (c >= '0' && c <= '9'); })) {
      // Ten digits can reach 9,999,999,999, which does not fit in 32 bits, so the reference sum is
      // kept in 64. An empty or blank field also gets here and expects 0.
      std::int64_t expect = 0;
      for (char c : itext) {
        if (c != ' ') expect = expect * 10 + (c - '0');
      }
      // The limit is the largest 32-bit signed value. No sign can occur in this branch, so the
      // negative limit does not matter.
      if (expect > 2147483647) {
        ASSERT_EQ(ic, cause::integer_overflow) << itext;
      } else {
        ASSERT_EQ(ic, cause::none) << itext;
        ASSERT_EQ(n, expect) << itext;
      }
    }
  }
}

}  // namespace
}  // namespace segdrms
