// End-to-end: the structure input as the built tool reads it: refused counts, serials and
// coordinates, what the scan stores, and files of any shape, length and kind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace segdrms::e2e {
namespace {

using namespace std::string_literals;
using chain = std::vector<std::array<double, 3>>;

std::string cause_line(const std::string& text) { return "Runtime error: " + text + "\n"; }

std::string model_line(int serial) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "MODEL     %4d\n", serial);
  return buf;
}

// Columns 1-30 of an atom record; the alternate-location indicator is column 17.
std::string atom_head(const char* name, int serial, int residue, char altloc = ' ') {
  // The widths are 6 + 5 + 1 + 4 + 1 + 5 + 4 + 4 = 30, so the coordinates that follow begin in
  // column 31 as long as serial and residue fit their widths.
  char buf[96];
  std::snprintf(buf, sizeof buf, "ATOM  %5d %-4s%cALA A%4d    ", serial, name, altloc, residue);
  return buf;
}

std::string fields(const std::array<double, 3>& a) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%8.3f%8.3f%8.3f", a[0], a[1], a[2]);
  return buf;
}

std::string ca_record(const std::string& fields24, int residue = 1, char altloc = ' ') {
  // The 24 characters go in as given, so a test can place malformed fields. The residue number
  // serves as atom serial as well.
  return atom_head(" CA ", residue, residue, altloc) + fields24 + "  1.00  0.00           C\n";
}

// A model record and its CA records, with an N atom before each (which the scan ignores).
std::string model_block(const std::string& model_record, const chain& c) {
  // The model record is passed as text, so that a test can spell it in its own way or leave the
  // serial out.
  std::string s = model_record;
  int residue = 1;
  for (const auto& a : c) {
    s += atom_head(" N  ", residue, residue) + fields({a[0] + 1.0, a[1], a[2]}) + "\n";
    s += ca_record(fields(a), residue);
    ++residue;
  }
  return s + "TER\nENDMDL\n";
}

chain first(const chain& c, std::size_t n) {
  return chain(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
}

// The later chain over the earlier one, ordinal by ordinal.
chain overlay(const chain& earlier, const chain& later) {
  chain c = earlier;
  if (c.size() < later.size()) c.resize(later.size());
  for (std::size_t p = 0; p < later.size(); ++p) c[p] = later[p];
  return c;
}

const std::string k_older_table = "an older table\n   1   1   keep me\n";

// Each test gets a fresh directory and the names of two files in it; neither file exists until a
// test or the tool makes it. expect_table does one whole run and may be called repeatedly: a later
// call finds the table of the one before at the same path and must end with its own.
class Input : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir();
    input = dir + "/in.pdb";
    table = dir + "/out.tab";
  }
  // A run that must succeed with the table of the models as stored under their serials.
  void expect_table(const std::string& text, int n, const std::vector<chain>& by_serial,
                    run_options opt = {}) {
    write_file(input, text);
    // A tool that hangs is ended by SIGALRM and shows up in r.signal rather than holding up the
    // whole test program.
    if (opt.time_limit == 0) opt.time_limit = 20;
    run_result r = run_tool({input, table, std::to_string(n)}, opt);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, progress_lines(n));
    // by_serial is indexed by serial, so its entry 0 is a filler that no pair (i, j) reads.
    EXPECT_EQ(read_file(table), expected_table(by_serial, n));
  }
  std::string dir, input, table;
};

// ---------------------------------------------------------------- refused input

struct failure_case {
  const char* name;
  std::string text;   // the structure file; "" with missing_input: no file at all
  std::string count;  // argument 3
  // A refusal is told in two lines: this is the number in the first, and cause is the text of the
  // second.
  int place;
  std::string cause;
  bool missing_input = false;
};

std::ostream& operator<<(std::ostream& os, const failure_case& c) { return os << c.name; }

// A gtest name from a case's description.
std::string case_name(const ::testing::TestParamInfo<failure_case>& param) {
  std::string name;
  for (const char* p = param.param.name; *p != '\0'; ++p) {
    // gtest needs each name once and accepts no blanks or signs. "serial 2147483648" and "serial
    // -2147483648" stay apart by having one and two underscores. The cast matters because isalnum
    // is undefined for negative values other than EOF.
    name += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
  }
  return name;
}

class Refused : public Input, public ::testing::WithParamInterface<failure_case> {};

// Each case runs twice with the same arguments, first with no table and then over an older one, so
// that both a table created by the refused run and one that was already there are checked.
TEST_P(Refused, TwoLinesStatusTwoAndTheTableAsConnectingLeftIt) {
  const failure_case& fc = GetParam();
  if (!fc.missing_input) write_file(input, fc.text);
  const std::string expected_err = short_locator(fc.place) + cause_line(fc.cause);
  run_options opt;
  opt.time_limit = 20;

  run_result fresh = run_tool({input, table, fc.count}, opt);
  EXPECT_EQ(fresh.signal, 0);
  EXPECT_EQ(fresh.status, 2);
  EXPECT_EQ(fresh.out, "");
  EXPECT_EQ(fresh.err, expected_err);
  // The count is refused before either file is connected; later refusals find the table created.
  if (fc.place == 32) {
    EXPECT_FALSE(file_exists(table));
  } else {
    EXPECT_TRUE(file_exists(table));
    EXPECT_EQ(read_file(table), "");
  }

  write_file(table, k_older_table);
  run_result older = run_tool({input, table, fc.count}, opt);
  EXPECT_EQ(older.status, 2);
  EXPECT_EQ(older.out, "");
  EXPECT_EQ(older.err, expected_err);
  EXPECT_EQ(read_file(table), k_older_table);
}

// Built during static initialisation, in the order written, so k_good must follow the chains it is
// made from. random_chain uses no global object of harness.cpp, which makes it usable this early.
const chain k_a = random_chain(214, 11);
const chain k_b = random_chain(214, 12);
const std::string k_good = model_block(model_line(1), k_a) + model_block(model_line(2), k_b);

const std::string k_bad_int = "Bad value during integer read";
const std::string k_bad_real = "Bad value during floating point read";
const std::string k_list_bad = "Bad integer for item 1 in list input";
const std::string k_no_model = "CA atom record before the first MODEL record";

std::string model_of_215_ending_in(const std::string& last_fields) {
  chain c = random_chain(214, 13);
  std::string s = model_block(model_line(3), c);
  // Cuts off the closing 11 bytes, TER and ENDMDL with their line feeds, so that the added record
  // is CA number 215 of the same model.
  s.resize(s.size() - std::string("TER\nENDMDL\n").size());
  // The last record lies past the 214 stored places, so the case shows that its fields are read
  // all the same.
  return s + ca_record(last_fields, 215) + "ENDMDL\n";
}

// The place tells the group: 32 for the count, 42 for the serial, 48 for coordinates and for CA
// records without a model. Some cases sit just past a bound: 100000 is one over 99999, and the
// repeat count 200000001 is one over the 200000000 that a later test expects to be accepted. The
// count 12345678901 is reported as 1234567890 because only its first ten characters are read. The
// s suffix on the NUL case keeps the byte, where a plain literal would end at it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        // The model count.
        failure_case{"count with words", k_good, "5 models", 32, k_bad_int},
        failure_case{"count 2147483648", k_good, "2147483648", 32,
                     "Value overflowed during integer read"},
        failure_case{"count with a point", k_good, "1.5", 32, k_bad_int},
        failure_case{"count after a tab", k_good, "\t5", 32, k_bad_int},
        failure_case{"count sign last", k_good, "         -", 32, k_bad_int},
        failure_case{"count 100000", k_good, "100000", 32,
                     "Model count 100000 exceeds the capacity of 99999 models"},
        failure_case{"count of 11 digits", k_good, "12345678901", 32,
                     "Model count 1234567890 exceeds the capacity of 99999 models"},
        failure_case{"count 2147483647", k_good, "2147483647", 32,
                     "Model count 2147483647 exceeds the capacity of 99999 models"},
        failure_case{"count refused before the input is looked for", "", "100000", 32,
                     "Model count 100000 exceeds the capacity of 99999 models", true},
        // The model serial.
        failure_case{"MODEL alone", k_good + "MODEL\n", "2", 42, "End of file"},
        failure_case{"MODEL with blanks and tabs", k_good + "MODEL \t \t\n", "2", 42,
                     "End of file"},
        failure_case{"serial beyond column 255", k_good + "MODEL" + std::string(250, ' ') + "7\n",
                     "2", 42, "End of file"},
        failure_case{"MODELS 1", k_good + "MODELS 1\n", "2", 42, k_list_bad},
        failure_case{"serial 12ab", k_good + "MODEL 12ab\n", "2", 42, k_list_bad},
        failure_case{"serial 1.0", model_line(1) + "MODEL 1.0\n", "2", 42, k_list_bad},
        failure_case{"serial high byte", k_good + "MODEL \x80\n", "2", 42, k_list_bad},
        failure_case{"serial NUL", k_good + "MODEL \0\n"s, "2", 42, k_list_bad},
        failure_case{"serial 2147483648", k_good + "MODEL 2147483648\n", "2", 42,
                     "Integer overflow while reading item 1"},
        failure_case{"serial -2147483648", k_good + "MODEL -2147483648\n", "2", 42,
                     "Integer overflow while reading item 1"},
        failure_case{"serial 0*5", k_good + "MODEL 0*5\n", "2", 42,
                     "Zero repeat count in item 1 of list input"},
        failure_case{"serial 200000001*5", k_good + "MODEL 200000001*5\n", "2", 42,
                     "Repeat count overflow in item 1 of list input"},
        // The coordinates.
        failure_case{"CA before any MODEL", "HEADER    X\n" + ca_record(fields(k_a[0])) + k_good,
                     "2", 48, k_no_model},
        failure_case{"CA after a null serial only", "MODEL ,5\n" + ca_record(fields(k_a[0])), "2",
                     48, k_no_model},
        failure_case{"CA after a null repeat only", "MODEL 2*\n" + ca_record(fields(k_a[0])), "2",
                     48, k_no_model},
        failure_case{"bad y after a good x", k_good + ca_record("   1.000   1.2.3   3.000"), "2",
                     48, k_bad_real},
        failure_case{"comma in x", k_good + ca_record("12,4       2.000   3.000"), "2", 48,
                     k_bad_real},
        failure_case{"unknown exponent letter in z", k_good + ca_record("   1.000   2.0001.5Q2   "),
                     "2", 48, k_bad_real},
        failure_case{"exponent letter and blanks in y",
                     k_good + ca_record("   1.000   1.5E    3.000"), "2", 48, k_bad_real},
        failure_case{"blank in a NaN group", k_good + ca_record("NaN( x)    2.000   3.000"), "2",
                     48, k_bad_real},
        failure_case{"tab in x", k_good + ca_record("\t  1.000   2.000   3.000"), "2", 48,
                     k_bad_real},
        failure_case{
            "bad z in a model of serial 1001",
            model_block(model_line(1001), first(k_a, 3)) + ca_record("   1.000   2.000   x.000"),
            "2", 48, k_bad_real},
        failure_case{
            "bad x in a model of serial 0",
            model_block(model_line(0), first(k_a, 3)) + ca_record("   1,000   2.000   3.000"), "2",
            48, k_bad_real},
        failure_case{"bad y at ordinal 215",
                     k_good + model_of_215_ending_in("   1.000   2.0.0   3.000"), "3", 48,
                     k_bad_real}),
    case_name);

TEST_F(Input, CountsThatReadAsNumbers) {
  const std::vector<chain> by_serial = {{}, k_a, k_b};
  // The first has its digit, nine blanks and then the words, so they begin at column 11, outside
  // the ten that are read. The second has blanks between the sign and the digit.
  for (const char* count : {"2         and words after column 10", "+  2", "0002"}) {
    SCOPED_TRACE(count);
    write_file(input, k_good);
    run_result r = run_tool({input, table, count});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, progress_lines(2));
    EXPECT_EQ(read_file(table), expected_table(by_serial, 2));
  }
  run_result negative = run_tool({input, table, "-999999999"});
  EXPECT_EQ(negative.status, 0);
  EXPECT_EQ(negative.out, "");
  EXPECT_EQ(negative.err, "");
}

// ---------------------------------------------------------------- what the scan stores

TEST_F(Input, ASerialSeenTwiceOverwritesOrdinalByOrdinal) {
  const chain a = random_chain(214, 21), b = random_chain(214, 22);
  const chain c = random_chain(214, 23), d = random_chain(150, 24);
  const std::string text = model_block(model_line(1), a) + model_block(model_line(2), b) +
                           model_block(model_line(1), c) + model_block(model_line(2), d);
  // Serial 2's later model is short: ordinals 151-214 keep the earlier model's values.
  expect_table(text, 2, {{}, c, overlay(b, d)});
}

TEST_F(Input, AlternateLocationsCountAsOrdinalsAndShiftTheRest) {
  const chain a = random_chain(215, 31), b = random_chain(214, 32);
  std::string text = model_line(1);
  for (std::size_t p = 0; p < a.size(); ++p) {
    // Records 10 and 11 are locations A and B of residue 10.
    const int residue = p < 10 ? static_cast<int>(p) + 1 : static_cast<int>(p);
    // p = 9 and p = 10 both get residue 10, p = 11 gets 11, and so on to p = 214 with residue 214.
    const char altloc = p == 9 ? 'A' : p == 10 ? 'B' : ' ';
    text += ca_record(fields(a[p]), residue, altloc);
  }
  text += "ENDMDL\n" + model_block(model_line(2), b);
  // Both locations take a place, so 214 residues fill 215 and the last record, residue 214, falls
  // off the end.
  expect_table(text, 2, {{}, first(a, 214), b});
}

TEST_F(Input, ModelsInAnyOrderAndSerialsOutsideTheStoreAreNotStored) {
  const chain s1 = random_chain(214, 41), s2 = random_chain(214, 42), s3 = random_chain(214, 43);
  const chain other = random_chain(214, 44);
  // The good models stand in the order 3, 1, 2, with the chain other placed around them under
  // serials 0, 1001, -4, 2000000 and 1000. If one of those were written into the places of 1 to 3,
  // the table would change; s2 after four of them shows that the scan stores again.
  const std::string text = model_block(model_line(3), s3) + model_block(model_line(1), s1) +
                           model_block(model_line(0), other) +
                           model_block(model_line(1001), other) + model_block("MODEL -4\n", other) +
                           model_block("MODEL 2000000\n", other) + model_block(model_line(2), s2) +
                           model_block(model_line(1000), other);
  expect_table(text, 3, {{}, s1, s2, s3});
}

TEST_F(Input, OrdinalsPast214AreNotStored) {
  // Serial 2 comes first, so ordinals 215 and 216 of serial 1 would land on its first atoms
  // if they were stored past the end of serial 1's block.
  const chain s2 = random_chain(214, 51), s1 = random_chain(216, 52), s3 = random_chain(214, 53);
  const std::string text = model_block(model_line(2), s2) + model_block(model_line(1), s1) +
                           model_block(model_line(3), s3);
  expect_table(text, 3, {{}, first(s1, 214), s2, s3});
}

TEST_F(Input, ANullSerialKeepsThePreviousModelAndRestartsItsOrdinals) {
  const chain a = random_chain(214, 61), b = random_chain(214, 62), c = random_chain(100, 63);
  // Each of these is a null item in list input: nothing before a separator, a slash, or a repeat
  // count without a value. In " 2* 9" the blank ends the item, so 9 is not the serial.
  for (const char* spelling : {" ,5", " ;5", " /", " 2*", " 2* 9"}) {
    SCOPED_TRACE(spelling);
    const std::string text = model_block(model_line(1), a) + model_block(model_line(2), b) +
                             model_block("MODEL" + std::string(spelling) + "\n", c);
    // The serial in force is still 2, and c starts again at ordinal 1, so it covers the first 100
    // places of b.
    expect_table(text, 2, {{}, a, overlay(b, c)});
  }
}

TEST_F(Input, SerialsWrittenAnyWayTheFreeFormAllows) {
  const chain a = random_chain(214, 71), b = random_chain(214, 72);
  // All of these mean 3. In the last, MODEL and 249 blanks fill 254 columns and put the digit in
  // column 255, the last one that is read; one blank more gives the end-of-file refusal among the
  // cases above. The s suffixes give the list one element type, std::string, to match the closing
  // concatenation.
  for (const std::string& spelling :
       {"        3"s, "3"s, " +3"s, " 003"s, " 3 is the model"s, " 3,2"s, " 3;2"s, " 3/"s, "\t3"s,
        " 3,\t6"s, " 2*3"s, " 200000000*3"s, std::string(249, ' ') + "3"}) {
    SCOPED_TRACE("MODEL" + spelling);
    const std::string text =
        model_block(model_line(1), a) + model_block("MODEL" + spelling + "\n", b);
    expect_table(text, 3, {{}, a, {}, b});
  }
}

// A coordinate written without its point (3 implied decimals), or signed and blank-padded.
std::string implied(double v) {
  char buf[16];
  // Adding half a unit away from zero before the cast rounds to the nearest integer: 1.5 gives
  // 1500, and a product a hair below 1001 still gives 1001. The width of 8 fills the field.
  std::snprintf(buf, sizeof buf, "%8lld",
                static_cast<long long>(v * 1000.0 + (v < 0 ? -0.5 : 0.5)));
  return buf;
}
std::string signed_padded(double v) {
  char buf[16];
  // The sign takes the first column and the number the other seven, so 1.5 becomes "+  1.500" with
  // blanks between.
  std::snprintf(buf, sizeof buf, "%c%7.3f", v < 0 ? '-' : '+', v < 0 ? -v : v);
  return buf;
}

TEST_F(Input, CoordinatesWrittenAnyWayTheFieldsAllowGiveTheSameTable) {
  const chain a = random_chain(214, 81), b = random_chain(214, 82);
  std::string text = model_line(1);
  for (std::size_t p = 0; p < a.size(); ++p) {
    text +=
        ca_record(implied(a[p][0]) + implied(a[p][1]) + implied(a[p][2]), static_cast<int>(p) + 1);
  }
  text += model_line(2);
  for (std::size_t p = 0; p < b.size(); ++p) {
    text += ca_record(signed_padded(b[p][0]) + signed_padded(b[p][1]) + signed_padded(b[p][2]),
                      static_cast<int>(p) + 1);
  }
  // The first model went in without points and the second with detached signs. The expected table
  // comes from a and b themselves, so both spellings must read back as the same values.
  expect_table(text, 2, {{}, a, b});
}

TEST_F(Input, ShortLinesReadTheirMissingFieldsAsBlank) {
  const chain a = random_chain(214, 91), b = random_chain(214, 92);
  chain stored = a;
  std::string text = model_line(1);
  for (std::size_t p = 0; p < a.size(); ++p) {
    std::string rec = ca_record(fields(a[p]), static_cast<int>(p) + 1);
    // Some records end after x, some after y, some in the middle of z.
    if (p % 5 == 1) {
      // Column 38 is the last of x, so y and z are missing and count as 0, not as an error.
      rec = rec.substr(0, 38) + "\n";
      stored[p] = {a[p][0], 0.0, 0.0};
    } else if (p % 5 == 2) {
      rec = rec.substr(0, 46) + "\n";
      stored[p] = {a[p][0], a[p][1], 0.0};
    }
    text += rec;
  }
  expect_table(text + model_block(model_line(2), b), 2, {{}, stored, b});
}

// ---------------------------------------------------------------- files of any shape

const std::string k_place_causes[] = {"End of file",
                                      k_list_bad,
                                      "Integer overflow while reading item 1",
                                      "Repeat count overflow in item 1 of list input",
                                      "Zero repeat count in item 1 of list input",
                                      k_no_model,
                                      k_bad_real};

// Random lines: raw bytes of every value (line ends included), well-formed records, and,
// when garbled, a few records whose fields are random. Without garbling the result is known.
struct random_file {
  std::string text;
  std::vector<chain> by_serial = std::vector<chain>(4);
};

random_file make_random_file(unsigned seed, bool garbled) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  auto next = [&](std::uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % n;
  };
  random_file f;
  const chain pool = random_chain(300, seed + 1000);
  const int serials[] = {1, 2, 3, 0, 1001, -7};
  // model and nca follow the scan's state while the text is written: the serial in force and the
  // CA records since its MODEL record.
  int model = 1;
  std::size_t nca = 0;
  f.text = model_line(1);
  const std::string field_alphabet = "0123456789 .+-eEdDINnaf()*,";
  for (int k = 0; k < 1500; ++k) {
    // Out of 1000: 400 raw lines, 350 CA records, 100 MODEL records, and TER lines for the rest,
    // from which garbled files give 3 to random coordinates and 2 to random MODEL lines.
    const std::uint64_t kind = next(1000);
    if (kind < 400) {
      std::string raw;
      for (std::uint64_t n = next(400); n > 0; --n) raw += static_cast<char>(next(256));
      // A raw line starts with neither a model nor an atom record.
      if (!raw.empty() && (raw[0] == 'M' || raw[0] == 'A')) raw[0] = '#';
      f.text += raw + "\n";
    } else if (kind < 750) {
      const auto& a = pool[next(pool.size())];
      f.text += ca_record(fields(a), static_cast<int>(nca) + 1);
      ++nca;
      // CA 215 and later go into the text but not into the expectation, and so do atoms under 0,
      // 1001 or -7. A serial met again overwrites from ordinal 1 and keeps what lies beyond.
      if (model >= 1 && model <= 3 && nca <= 214) {
        chain& c = f.by_serial[static_cast<std::size_t>(model)];
        if (c.size() < nca) c.resize(nca);
        c[nca - 1] = a;
      }
    } else if (kind < 850) {
      model = serials[next(6)];
      nca = 0;
      f.text += model_line(model);
    } else if (garbled && kind < 853) {
      std::string g;
      for (int n = 0; n < 24; ++n) g += field_alphabet[next(field_alphabet.size())];
      // The expectation is not brought up to date here, so by_serial holds only for files made
      // without garbling.
      f.text += ca_record(g);
    } else if (garbled && kind < 855) {
      std::string g = "MODEL";
      for (std::uint64_t n = next(12); n > 0; --n) g += field_alphabet[next(field_alphabet.size())];
      f.text += g + (next(2) == 0 ? "\n" : "\r\n");
    } else {
      f.text += std::string(next(3), '\r') + "TER\r\n";
    }
  }
  // The file ends in a line with no line end, up to 299 small letters that cannot form a record
  // name.
  for (std::uint64_t n = next(300); n > 0; --n) f.text += static_cast<char>('a' + next(26));
  return f;
}

TEST_F(Input, RandomFilesEndCleanlyAndCleanOnesGiveTheirTable) {
  run_options opt;
  opt.time_limit = 20;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    // Odd seeds up to 19 have known tables, even ones up to 20 are garbled, and 21 to 24 are
    // replaced by plain bytes; the last two groups get only the looser checks below.
    const bool garbled = seed % 2 == 0;
    random_file f = make_random_file(seed, garbled);
    if (seed > 20) {
      // Nothing but random bytes.
      std::uint32_t x = seed;
      f.text.clear();
      for (int k = 0; k < 256 * 1024; ++k) {
        x = x * 1664525u + 1013904223u;
        f.text += static_cast<char>(x >> 24);
      }
      f.by_serial.clear();
    }
    write_file(input, f.text);
    run_result r = run_tool({input, table, "3"}, opt);
    ASSERT_EQ(r.signal, 0);
    if (!garbled && seed <= 20) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, progress_lines(3));
      EXPECT_EQ(read_file(table), expected_table(f.by_serial, 3));
      continue;
    }
    // A random field may happen to be readable, so two outcomes are allowed and nothing between: a
    // whole table with no error text, or a refusal with no progress lines.
    ASSERT_TRUE(r.status == 0 || r.status == 2) << r.status;
    if (r.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(read_file(table).size(), 9u * 25u);
      continue;
    }
    EXPECT_EQ(r.out, "");
    const std::size_t first_end = r.err.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    const std::string locator = r.err.substr(0, first_end + 1);
    // Place 32 cannot occur, since the count 3 is good.
    EXPECT_TRUE(locator == short_locator(42) || locator == short_locator(48)) << locator;
    bool known = false;
    for (const std::string& c : k_place_causes)
      known = known || r.err.substr(first_end + 1) == cause_line(c);
    EXPECT_TRUE(known) << r.err;
  }
}

TEST_F(Input, NulBytesAreOrdinaryBytes) {
  const chain a = random_chain(214, 101), b = random_chain(214, 102);
  std::string text = "\0\0\0\0\n"s + model_line(1);
  for (std::size_t p = 0; p < a.size(); ++p) {
    std::string rec = ca_record(fields(a[p]), static_cast<int>(p) + 1);
    rec[20] = '\0';  // in the residue name, which nothing reads
    rec[60] = '\0';  // in the occupancy
    // The record ends its own line, so the NULs make a line of their own: none for p = 0, six for
    // p = 6, then none again.
    text += rec + std::string(p % 7, '\0') + "\n";
  }
  text += model_block(model_line(2), b);
  expect_table(text, 2, {{}, a, b});

  // Here the NUL takes the first column of y, where a blank would be accepted; it is not read as a
  // blank, and the field is refused.
  write_file(input, text + ca_record("   1.000\0  2.000   3.000"s));
  run_result r = run_tool({input, table, "2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, short_locator(48) + cause_line(k_bad_real));
}

// Appends n bytes of c, cut into lines of `line_length` bytes with their line ends when
// `line_length` is not 0, then `after`.
void append_repeated(const std::string& path, char c, std::size_t n, std::size_t line_length,
                     const std::string& after) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  std::string block(1 << 20, c);
  if (line_length != 0) {
    // With 80, line feeds replace bytes 79, 159 and so on. A block of 1048576 bytes does not
    // divide by 80, so 16 bytes are left over and the line across a join of two blocks is 96 bytes
    // long.
    for (std::size_t at = line_length - 1; at < block.size(); at += line_length) block[at] = '\n';
  }
  for (std::size_t done = 0; done < n; done += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), n - done)));
  }
  out << after;
}

TEST_F(Input, FiftyMegabyteLinesCostNoMoreMemoryThanShortOnes) {
  const chain a = random_chain(214, 111), b = random_chain(214, 112);
  const std::string first_model = model_block(model_line(1), a);
  const std::string second_model = model_block(model_line(2), b);
  const std::string expected = expected_table({{}, a, b}, 2);
  run_options opt;
  opt.time_limit = 30;

  // Two files of the same size, read through the same windows on the same threads: one of
  // 80-byte lines, one with a 5 MB line between the models and a 50 MB last line without a
  // line end. Each is written in pieces so that this process never holds it (a child's peak
  // counts its parent's memory at the fork).
  const auto run_with_lines = [&](std::size_t line_length) {
    write_file(input, first_model);
    // The line feed in front ends the run of x bytes, so the second MODEL record starts a line.
    append_repeated(input, 'x', 5u << 20, line_length, "\n" + second_model);
    append_repeated(input, 'y', 50u << 20, line_length, "");
    run_result r = run_tool({input, table, "2"}, opt);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, progress_lines(2));
    EXPECT_EQ(read_file(table), expected);
    return r;
  };
  const run_result short_run = run_with_lines(80);
  const run_result long_run = run_with_lines(0);
  std::printf("peak resident set: short lines %ld KiB, 50 MB line %ld KiB\n", short_run.max_rss_kb,
              long_run.max_rss_kb);
  EXPECT_GT(short_run.max_rss_kb, 0);
  // 8 MiB leaves room for noise between runs and is far below the 50 MiB a tool would need to hold
  // the last line whole.
  EXPECT_LT(long_run.max_rss_kb, short_run.max_rss_kb + 8 * 1024);
}

TEST_F(Input, AFifoFedByAnotherWriter) {
  const chain a = random_chain(214, 121), b = random_chain(214, 122);
  const std::string text = model_block(model_line(1), a) + model_block(model_line(2), b);
  const std::string fifo = dir + "/in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  run_options opt;
  opt.time_limit = 10;
  // The thread waits for the tool to open the FIFO for reading, so it has to be started before
  // run_tool, which returns only when the tool has ended.
  fifo_writer writer(fifo, text);
  run_result r = run_tool({fifo, table, "2"}, opt);
  // delivered() may be read only after the join. The join ends even if the tool fails: the writer
  // gives up without a reader, and gets EPIPE when one leaves.
  writer.join();
  EXPECT_TRUE(writer.delivered());
  EXPECT_EQ(r.signal, 0) << "the run did not end after the writer closed the FIFO";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress_lines(2));
  EXPECT_EQ(read_file(table), expected_table({{}, a, b}, 2));
}

TEST_F(Input, StandardInputFromAPipe) {
  const chain a = random_chain(214, 131), b = random_chain(214, 132);
  run_options opt;
  opt.stdin_pipe = true;
  opt.stdin_bytes = model_block(model_line(1), a) + model_block(model_line(2), b);
  opt.time_limit = 10;
  run_result r = run_tool({"/dev/stdin", table, "2"}, opt);
  EXPECT_EQ(r.signal, 0) << "the run did not end after the pipe's writer closed it";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress_lines(2));
  EXPECT_EQ(read_file(table), expected_table({{}, a, b}, 2));
}

std::string with_line_ends(const std::string& text, const std::string& end) {
  std::string s;
  for (char c : text) s += c == '\n' ? end : std::string(1, c);
  return s;
}

TEST_F(Input, CrLfAndLoneCrFilesGiveTheTableOfTheirLfTwin) {
  const chain a = random_chain(214, 141), b = random_chain(214, 142), c = random_chain(120, 143);
  const std::string text =
      model_block(model_line(1), a) + model_block(model_line(2), b) + model_block(model_line(3), c);
  for (const char* end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(end[1] == '\n' ? "CR LF" : end[0] == '\r' ? "CR" : "LF");
    expect_table(with_line_ends(text, end), 3, {{}, a, b, c});
  }
}

TEST_F(Input, TheNmrEnsembleAndItsCrLfCopyGiveTheSameTable) {
  const std::string data = SEGDRMS_SHARED_DATA;
  const std::string lf = data + "/nmr_neopetrosiamide.pdb";
  const std::string crlf = data + "/WIN_nmr_neopetrosiamide.pdb";
  if (!file_exists(lf) || !file_exists(crlf)) {
    GTEST_SKIP() << "the shared data folder " << data
                 << " with the NMR ensemble and its CR LF copy is absent";
  }
  const std::string lf_table = dir + "/lf.tab", crlf_table = dir + "/crlf.tab";
  run_result from_lf = run_tool({lf, lf_table, "24"});
  run_result from_crlf = run_tool({crlf, crlf_table, "24"});
  for (const run_result* r : {&from_lf, &from_crlf}) {
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(r->out, progress_lines(24));
  }
  const std::string t = read_file(lf_table);
  EXPECT_EQ(t.size(), 24u * 24u * 25u);
  // Two tables of zeros would be equal as well, so one entry is looked at below. Offset 25 + 12
  // skips the line of (1, 1) and the two indices of (1, 2), leaving that pair's value.
  EXPECT_EQ(read_file(crlf_table), t);
  // The models differ, so an off-diagonal entry is not zero.
  EXPECT_NE(t.substr(25 + 12, 12), "    0.000000");
}

TEST_F(Input, AnEmptyInputAndAHeaderOnlyInputStoreNothing) {
  // Missing models count as zeros, so the entries are 0.000000 and the run still succeeds.
  expect_table("", 2, {});
  // Near misses of the records that matter: a lower-case model, ATOMS, HETATM, Ca and ANISOU. No
  // MODEL record comes before them, so an atom line taken for a CA record would end the run with a
  // refusal instead of a table of zeros.
  const std::string headers =
      "HEADER    NOTHING TO SEE\nTITLE     NO MODELS\nREMARK   2 RESOLUTION.\n"
      "model     1\nATOMS     1  CA  ALA A   1       1.000   2.000   3.000\n"
      "HETATM    2 CA    CA A 480       1.000   2.000   3.000  1.00  0.00          CA\n"
      "ATOM      3  Ca  ALA A   1       1.000   2.000   3.000\n"
      "ANISOU    4  CA  ALA A   1     1000   2000   3000\nTER\nENDMDL\nEND";
  expect_table(headers, 2, {});
}

TEST_F(Input, AnInputThatMayBeWrittenButNotReadStoresNothing) {
  write_file(input, model_block(model_line(1), random_chain(214, 151)));
  ::chmod(input.c_str(), 0222);
  run_options opt;
  // Mode 0222 stops only an ordinary user, so a run as root has to switch. The table can still be
  // created, as temp_dir opens its directory to everyone.
  opt.unprivileged = true;
  run_result r = run_tool({input, table, "1"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress_lines(1));
  EXPECT_EQ(read_file(table), expected_table({}, 1));
}

}  // namespace
}  // namespace segdrms::e2e
