// The scan in pieces against the line-by-line scan: the same store, bit for bit, and the same
// failure, for files whose edges fall at and around every cut, for piece sizes from one byte
// and for one to all threads; refused reads; which connections are scanned in pieces.
#include "input/piece_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/platform.h"
#include "base/workers.h"
#include "store/coord_store.h"

namespace segdrms {
namespace {

// What every entry of the store holds before a scan, so an entry left alone shows.
constexpr double k_unwritten = -7.25;

// The store the scans fill: serials 1..1000 unless a test gives it more.
struct test_store {
  coord_store coord{k_max_ca, 1000};
  // Reserves up to the limit at once, because begin() and count() treat the blocks of all models
  // as one run of doubles.
  test_store() { EXPECT_TRUE(coord.reserve(coord.limit())); }
  std::size_t count() const {
    return static_cast<std::size_t>(coord.models()) * static_cast<std::size_t>(coord.atoms()) * 3;
  }
  // Model serials start at 1, so the run begins at block(1). Filling, copying and comparing all
  // walk count() doubles from here.
  double* begin() { return coord.block(1); }
};

// The helpers below reach the store through this pointer. SetUp points it at the fixture's own
// store, and a test that needs a larger one redirects it.
test_store* store = nullptr;

// Runs before each scan. Without it, values left by the previous scan could hide an entry that the
// next one failed to write.
void mark_store() { std::fill_n(store->begin(), store->count(), k_unwritten); }

std::vector<double> copy_store() {
  return std::vector<double>(store->begin(), store->begin() + store->count());
}

// The whole store against a copy, bit for bit; the first entry that differs, in hexfloat.
::testing::AssertionResult store_is(const std::vector<double>& want) {
  // The sizes must agree before the loop, which runs over want and would otherwise read past the
  // end of a smaller store.
  if (want.size() != store->count()) {
    return ::testing::AssertionFailure() << "the store changed its size";
  }
  for (std::size_t k = 0; k < want.size(); ++k) {
    const double got = store->begin()[k];
    if (std::bit_cast<std::uint64_t>(want[k]) != std::bit_cast<std::uint64_t>(got)) {
      char text[96];
      std::snprintf(text, sizeof text, "%a, not %a", got, want[k]);
      // Turns the flat index back into 1-based positions. With 214 atoms a model takes 642
      // doubles, so k = 650 is model 2, CA 3, component 3.
      return ::testing::AssertionFailure()
             << "model " << k / (3 * k_max_ca) + 1 << ", CA " << k / 3 % k_max_ca + 1
             << ", component " << k % 3 + 1 << ": " << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- generated files

std::string ca_line(int ordinal, const std::string& xyz) {
  // The head fills columns 1 to 30, so xyz, three fields of 8 characters, lands in columns 31 to
  // 54, where a PDB atom record has its coordinates. With the tail the line is 80 characters long.
  char head[48];
  std::snprintf(head, sizeof head, "ATOM  %5d  CA  ARG A%4d    ", ordinal, ordinal);
  return head + xyz + "  1.00 10.00           C  ";
}

// The name must be four characters wide to keep the later columns in place. The coordinates are
// fixed and readable, so a scan that took such a line for a CA record would change the store.
std::string other_atom(int ordinal, const char* name) {
  char line[96];
  std::snprintf(line, sizeof line,
                "ATOM  %5d %s ARG A%4d      11.000  -2.500   0.125  1.00 10.00           C  ",
                ordinal, name, ordinal);
  return line;
}

// Reproducible coordinates of every width the fields take, signs and magnitudes mixed.
std::string coordinates(unsigned& state) {
  std::string xyz;
  for (int k = 0; k < 3; ++k) {
    // A linear congruential step that relies on unsigned wraparound. The state belongs to the
    // caller and runs on from call to call, so a given seed reproduces the whole file.
    state = state * 1103515245u + 12345u;
    const double scale[] = {0.001, 0.1, 1.0, 1.9};  // up to 950 keeps 8 columns
    // Bits 8 to 23 give 0 to 65535, which maps to -500 up to about 499.98; bits 28 and 29 choose
    // the scale. At most this is 950 in magnitude, and -950.000 just fills 8 columns.
    const double v =
        (static_cast<double>(state >> 8 & 0xFFFFu) / 65.536 - 500.0) * scale[state >> 28 & 3u];
    char field[16];
    std::snprintf(field, sizeof field, "%8.3f", v);
    xyz += field;
  }
  return xyz;
}

// The serial begins at column 11. It is passed as text so that malformed and list-style serials
// can be written as well.
std::string model_line(const std::string& serial) { return "MODEL     " + serial; }

// Lines with their line ends; `end` picks the end of line k.
struct file_text {
  std::vector<std::string> lines;
  // Receives the index of the line, so a file can mix its line ends. The default is a line feed
  // everywhere.
  std::function<std::string(std::size_t)> end = [](std::size_t) { return std::string("\n"); };

  std::string bytes() const {
    std::string b;
    // The last line gets an end too. Cases that need a file without one remove the final byte or
    // append text after this.
    for (std::size_t k = 0; k < lines.size(); ++k) b += lines[k] + end(k);
    return b;
  }
};

// An ensemble of `models` models of `residues` residues: N, CA and C of each, under a header.
file_text ensemble(int models, int residues, unsigned seed) {
  // Two header lines, then per model a MODEL line, three lines per residue, TER and ENDMDL, and
  // END at the close. Four models of 20 residues make 2 + 4 * 63 + 1 = 255 lines.
  file_text f;
  f.lines = {"HEADER    DE NOVO PROTEIN", "REMARK   1 PIECES"};
  unsigned state = seed;
  for (int m = 1; m <= models; ++m) {
    f.lines.push_back(model_line(std::to_string(m)));
    for (int r = 1; r <= residues; ++r) {
      f.lines.push_back(other_atom(r, " N  "));
      f.lines.push_back(ca_line(r, coordinates(state)));
      f.lines.push_back(other_atom(r, " C  "));
    }
    f.lines.push_back("TER");
    f.lines.push_back("ENDMDL");
  }
  f.lines.push_back("END");
  return f;
}

// The index of the n-th line (from 0) that starts with the prefix.
std::size_t nth_line(const file_text& f, const std::string& prefix, int n) {
  for (std::size_t k = 0; k < f.lines.size(); ++k) {
    // n is decremented only for lines that match, because && evaluates it after the prefix test.
    // It reaches zero at the wanted match.
    if (f.lines[k].compare(0, prefix.size(), prefix) == 0 && n-- == 0) return k;
  }
  ADD_FAILURE() << "no such line";
  return 0;
}

std::size_t nth_ca(const file_text& f, int n) { return nth_line(f, "ATOM  ", 3 * n + 1); }

// Three fields of 8 characters like any others, but the second holds a letter among its digits.
const std::string k_bad_xyz = "  12.500  1x.250   3.000";

// ---------------------------------------------------------------- the scans over a file

const std::vector<std::size_t> k_piece_sizes = {1, 7, 64, 300, 4096, k_piece_bytes};

// The last count depends on the machine and may equal one of the others, in which case the same
// scan is only repeated.
std::vector<int> thread_counts() { return {1, 2, 3, usable_cpus()}; }

class PieceScan : public ::testing::Test {
 protected:
  void SetUp() override {
    store = &default_store;
    ASSERT_TRUE(units.connect_standard().ok());
    // A writable array, since mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/segdrms-piece-scan-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
    path = dir + "/structure.pdb";
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT can leave its substitute calls installed. The real ones
    // are put back first, so that the clean-up after this cannot run into them.
    platform::sys() = platform::real();
    units.release_all();
    store = nullptr;
    // The file goes before its directory, because rmdir removes only an empty one.
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
  }

  void write(const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    // Buffered bytes may reach the file only on closing, so a failed close means an incomplete
    // file and is checked like the write.
    ASSERT_EQ(std::fclose(f), 0);
  }

  byte_stream& connect_structure() {
    // The name is handed over as a blank-padded field of fixed length without a terminator; the
    // path must fit into k_text_length.
    unsigned char text[k_text_length];
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, path.data(), path.size());
    EXPECT_TRUE(units.connect(k_unit_structure, text, disposition::must_exist).ok());
    return units.find(k_unit_structure)->stream;
  }

  // One scan of the file from a marked store; piece_bytes 0 for the line-by-line scan.
  scan_result scan(std::size_t piece_bytes, int threads) {
    // Connects anew for each scan, so that the stream stands at the first byte with nothing
    // fetched. The release at the end frees the unit for the next connection.
    byte_stream& in = connect_structure();
    EXPECT_TRUE(scans_in_pieces(in));
    mark_store();
    const scan_result f = piece_bytes == 0
                              ? scan_models(in, store->coord)
                              : scan_models_in_pieces(in, store->coord, threads, piece_bytes);
    units.release(k_unit_structure);
    return f;
  }

  // The line-by-line scan gives `expected`; every scan in pieces gives what it gives.
  void expect_same_scans(const std::string& bytes, scan_result expected,
                         const std::vector<std::size_t>& sizes = k_piece_sizes,
                         const std::vector<int>& threads = thread_counts()) {
    write(bytes);
    // The line-by-line scan runs first and sets the standard. If it does not give the expected
    // outcome, the ASSERTs stop here, since comparing the pieces with a wrong standard would say
    // nothing.
    const scan_result want = scan(0, 1);
    ASSERT_EQ(static_cast<int>(want.field), static_cast<int>(expected.field));
    ASSERT_EQ(static_cast<int>(want.why), static_cast<int>(expected.why));
    // A copy is needed because every later scan marks and refills the same store.
    const std::vector<double> want_store = copy_store();
    for (std::size_t piece_bytes : sizes) {
      // With the defaults this makes six sizes times four thread counts, 24 scans for each file.
      for (int t : threads) {
        SCOPED_TRACE(::testing::Message() << piece_bytes << "-byte pieces, " << t << " threads");
        const scan_result got = scan(piece_bytes, t);
        EXPECT_EQ(static_cast<int>(got.field), static_cast<int>(want.field));
        EXPECT_EQ(static_cast<int>(got.why), static_cast<int>(want.why));
        EXPECT_TRUE(store_is(want_store));
      }
    }
  }

  std::string dir, path;
  connection_table units;
  test_store default_store;
};

// ---------------------------------------------------------------- files of every shape

struct file_case {
  const char* name;
  // A function rather than the bytes themselves, so the contents are built when the case runs and
  // not when the tests are registered.
  std::function<std::string()> bytes;
  // States only the kind of outcome. What the store should hold is taken from the line-by-line
  // scan at run time.
  scan_result expected;  // of the line-by-line scan
};

std::ostream& operator<<(std::ostream& os, const file_case& c) { return os << c.name; }

const scan_result k_clean{};
const scan_result k_bad_coordinate{cause::real_bad, record_field::coordinates};
const scan_result k_lost_model{cause::ca_before_model, record_field::coordinates};
const scan_result k_bad_serial{cause::list_bad_integer, record_field::model_serial};

// Takes the file by value, so the base shared by many cases stays unchanged.
std::string with_line(file_text f, std::size_t at, const std::string& line) {
  f.lines[at] = line;
  return f.bytes();
}

file_text ends_cycling(file_text f, std::vector<std::string> ends) {
  f.end = [ends](std::size_t k) { return ends[k % ends.size()]; };
  return f;
}

// A CA line as long as n, its tail of the filler, with a CR at column `cr` when non-zero.
std::string long_ca(std::size_t n, std::size_t cr) {
  // The line starts out 80 characters long and the resize extends it; a smaller n would cut it.
  // The column counts from 1, and any CR past column 54 leaves the coordinates alone.
  std::string l = ca_line(7, "   1.000   2.000   3.000");
  l.resize(n, 'z');
  if (cr > 0) l[cr - 1] = '\r';
  return l;
}

std::vector<file_case> file_cases() {
  // The cases below capture copies, since they are called long after this function has returned.
  const file_text base = ensemble(4, 20, 1);
  const std::string lf = base.bytes();
  const std::size_t ca_5 = nth_ca(base, 5);
  return {
      {"clean LF", [=] { return lf; }, k_clean},
      {"CR LF", [=] { return ends_cycling(base, {"\r\n"}).bytes(); }, k_clean},
      {"lone CR only", [=] { return ends_cycling(base, {"\r"}).bytes(); }, k_clean},
      {"line ends mixed",
       [=] {
         return ends_cycling(base, {"\n", "\r\n", "\r", "\r\n", "\r"}).bytes();
       },
       k_clean},
      {"MODEL in the first line",
       [=] {
         file_text f = base;
         f.lines.erase(f.lines.begin(), f.lines.begin() + 2);
         return f.bytes();
       },
       k_clean},
      {"a CA record in the first line",
       [=] { return ca_line(1, "   1.000   2.000   3.000") + "\n" + lf; }, k_lost_model},
      {"empty file", [] { return std::string(); }, k_clean},
      {"only line feeds", [] { return std::string(5000, '\n'); }, k_clean},
      {"last CA line without line end",
       [=] {
         file_text f = base;
         // Cuts the file just after CA 70, in the middle of model 4; removing the line feed then
         // leaves a complete record that only the end of the file closes.
         f.lines.resize(nth_ca(f, 70) + 1);
         std::string b = f.bytes();
         b.pop_back();
         return b;
       },
       k_clean},
      {"a lone CR at the very end", [=] { return lf.substr(0, lf.size() - 1) + "\r"; }, k_clean},
      {"serials outside the store, null, repeated, ordinals past 214",
       [] {
         file_text f;
         unsigned state = 9;
         // Serial 2 comes up twice, the second time with other coordinates as the state runs on.
         // Pieces scanned side by side must leave the same values there as reading the file in
         // order does.
         for (const char* serial : {"0", "-3", "1001", "2", ",9", "4", "2", "3*", "2*5"}) {
           f.lines.push_back(model_line(serial));
           for (int r = 1; r <= (serial[0] == '4' ? 230 : 20); ++r) {
             f.lines.push_back(ca_line(r, coordinates(state)));
           }
         }
         return f.bytes();
       },
       k_clean},
      {"short CA lines read blanks past their data",
       [=] {
         file_text f = base;
         // Cuts the lines at 40, 45, 50 and 55 characters: twice inside the second coordinate,
         // once inside the third and once just past it.
         for (int n : {0, 1, 2, 3})
           f.lines[nth_ca(f, n)].resize(static_cast<std::size_t>(40 + n * 5));
         // Column 15 is the last of the atom name, so the record is still recognised as a CA but
         // has no coordinates at all.
         f.lines[nth_ca(f, 4)].resize(15);
         return f.bytes();
       },
       k_clean},
      {"NUL and high bytes in other lines",
       [=] { return with_line(base, 3, std::string("REMARK \0\xff\x80 \0", 13)); }, k_clean},
      {"bad coordinate", [=] { return with_line(base, ca_5, ca_line(6, k_bad_xyz)); },
       k_bad_coordinate},
      {"bad coordinate in the last line, without line end",
       [=] {
         file_text f = base;
         // CA 60 is the first of model 4, whose MODEL line stays in the file, so the bad record
         // counts as a bad coordinate and not as a lost model.
         f.lines.resize(nth_ca(f, 60));
         return f.bytes() + ca_line(1, k_bad_xyz);
       },
       k_bad_coordinate},
      {"bad serial", [=] { return with_line(base, nth_line(base, "MODEL", 3), "MODEL     3x"); },
       k_bad_serial},
      {"MODEL without a serial",
       [=] { return with_line(base, nth_line(base, "MODEL", 2), "MODEL"); },
       {cause::end_of_file, record_field::model_serial}},
      {"CA records before the first MODEL, far into the file",
       [=] {
         file_text f = base;
         f.lines.erase(f.lines.begin() + static_cast<long>(nth_line(f, "MODEL", 0)));
         // These 200 lines of 39 bytes, line feed included, put 7800 bytes before the first CA
         // record, more than a whole 4096-byte piece. Whether a MODEL line came earlier cannot be
         // told from the bytes around the record.
         f.lines.insert(f.lines.begin(), 200, "REMARK   2 A LONG HEADER OF MANY LINES");
         return f.bytes();
       },
       k_lost_model},
      {"a bad CA record before the first MODEL is a lost model",
       [=] {
         file_text f = base;
         // The record is both malformed and without a model. The expected result fixes which is
         // reported: the missing model takes precedence over the contents.
         f.lines.insert(f.lines.begin() + 1, ca_line(1, k_bad_xyz));
         return f.bytes();
       },
       k_lost_model},
      {"two bad records, the serial first",
       [=] {
         file_text f = base;
         f.lines[nth_line(f, "MODEL", 1)] = "MODEL     2.0";
         // CA 70 belongs to model 4, far behind the bad serial of model 2. With small pieces
         // another thread may meet it first, yet the failure earlier in the file must be reported.
         f.lines[nth_ca(f, 70)] = ca_line(1, k_bad_xyz);
         return f.bytes();
       },
       k_bad_serial},
      {"two bad records, the coordinate first",
       [=] {
         file_text f = base;
         f.lines[nth_ca(f, 2)] = ca_line(3, k_bad_xyz);
         f.lines[nth_line(f, "MODEL", 3)] = "MODEL     four";
         return f.bytes();
       },
       k_bad_coordinate},
      {"bad records in every model, far apart",
       [=] {
         file_text f = base;
         // Spoils CA 67, 47 and 27, the eighth residue of models 4, 3 and 2. All give the same
         // failure, so only the store shows whether the scan stopped at the first of them.
         for (int m = 3; m >= 1; --m) f.lines[nth_ca(f, 20 * m + 7)] = ca_line(8, k_bad_xyz);
         return f.bytes();
       },
       k_bad_coordinate},
      {"long CA lines: 254, 255, 256, 300 and 5000 bytes",
       [=] {
         file_text f = base;
         // The cases after this one show why 255 matters: a CR at column 255 still ends the line,
         // while one at column 256 is skipped over with the rest.
         const std::size_t lengths[] = {254, 255, 256, 300, 5000};
         for (int k = 0; k < 5; ++k) f.lines[nth_ca(f, 10 + k)] = long_ca(lengths[k], 0);
         return f.bytes();
       },
       k_clean},
      {"a CR in a skip hides the bad record after it",
       [=] {
         file_text f = base;
         // In all three lines the CR is byte 256 or later, so it does not end the line, and the
         // bad record behind it is passed over up to the line feed.
         f.lines[nth_ca(f, 10)] = long_ca(256, 256) + ca_line(1, k_bad_xyz);
         f.lines[nth_ca(f, 11)] = long_ca(2000, 300) + ca_line(1, k_bad_xyz) + "\r\r";
         f.lines[nth_ca(f, 12)] = long_ca(255, 0) + "\r" + ca_line(1, k_bad_xyz);
         return f.bytes();
       },
       k_clean},
      {"a CR at column 255 ends the line, the bad record after it counts",
       [=] { return with_line(base, nth_ca(base, 10), long_ca(255, 255) + ca_line(1, k_bad_xyz)); },
       k_bad_coordinate},
      {"a 3000-byte line of CR-ended records without an LF",
       [=] {
         // A record with its CR takes 81 bytes, so the loop stops after 38 records and 3078 bytes.
         // Each CR comes within the first 255 columns of its own line, so each record counts, and
         // the bad one at the end is reached.
         std::string run;
         unsigned state = 3;
         while (run.size() < 3000) run += ca_line(1, coordinates(state)) + "\r";
         run += ca_line(2, k_bad_xyz);
         return with_line(base, nth_ca(base, 40), run);
       },
       k_bad_coordinate},
  };
}

class PieceScanFiles : public PieceScan, public ::testing::WithParamInterface<file_case> {};

TEST_P(PieceScanFiles, SameStoreAndFailureForEveryPieceSizeAndThreadCount) {
  expect_same_scans(GetParam().bytes(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Files, PieceScanFiles, ::testing::ValuesIn(file_cases()),
                         [](const ::testing::TestParamInfo<file_case>& row) {
                           std::string name;
                           for (const char* p = row.param.name; *p != '\0'; ++p) {
                             // Parameter names allow only letters, digits and underscores, so "CR
                             // LF" becomes CR_LF; case names must remain distinct after this. The
                             // cast matters because isalnum is undefined for negative char values.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// Each edge in turn, shifted byte by byte past the cuts of 64- and 300-byte pieces.
TEST_F(PieceScan, EdgesShiftedAcrossTheCuts) {
  const file_text base = ends_cycling(ensemble(2, 12, 5), {"\n", "\r\n", "\r"});
  const std::size_t ca = nth_ca(base, 3);
  struct edge {
    const char* name;
    std::string line;
    scan_result expected;
  };
  const edge edges[] = {
      {"bad coordinate", ca_line(1, k_bad_xyz), k_bad_coordinate},
      {"lone CR then a bad record",
       ca_line(1, "   1.000   2.000   3.000") + "\r" + ca_line(1, k_bad_xyz), k_bad_coordinate},
      {"CR in a skip", long_ca(300, 260) + ca_line(1, k_bad_xyz), k_clean},
      {"bad serial", "MODEL     1-", k_bad_serial},
  };
  for (const edge& e : edges) {
    // With 7-byte pieces the first seven shifts already put the edge at every offset from a cut.
    // For the larger sizes the 24 shifts move it through a stretch of offsets.
    for (std::size_t shift = 0; shift < 24; ++shift) {
      SCOPED_TRACE(::testing::Message() << e.name << ", shifted by " << shift);
      file_text f = base;
      // Lengthening the first line moves all later bytes by the same amount and changes nothing
      // else that the scan reads.
      f.lines[0] += std::string(shift, '-');
      f.lines[ca] = e.line;
      expect_same_scans(f.bytes(), e.expected, {7, 64, 300}, {1, 3});
    }
  }
}

TEST_F(PieceScan, SerialsPastAThousandInReservedBlocks) {
  test_store larger;
  larger.coord = coord_store(k_max_ca, 1205);
  // The assignment replaced the store that the constructor had reserved, so the new one must be
  // reserved before the pointer is switched to it.
  ASSERT_TRUE(larger.coord.reserve(1205));
  store = &larger;
  file_text f;
  unsigned state = 11;
  // 1205 is the last serial with a block and 1206 the first without; neither is a failure. 1001
  // returns at the end with new coordinates, so the order of writing matters here too.
  for (int serial : {999, 1000, 1001, 1204, 1205, 1206, 1001}) {
    f.lines.push_back(model_line(std::to_string(serial)));
    for (int r = 1; r <= 40; ++r) f.lines.push_back(ca_line(r, coordinates(state)));
  }
  expect_same_scans(f.bytes(), k_clean);
  // The larger store is destroyed when this function returns, so the pointer must not be left on
  // it.
  store = &default_store;
}

// ---------------------------------------------------------------- refused reads

constexpr int k_fake_fd = 91;

// The file's bytes up to a limit, served by read and pread alike; past the limit every read
// is refused. Every other call on each thread is interrupted first.
struct limited_file {
  std::string bytes;
  std::size_t limit = 0;
  // The file position of the sequential reads. pread brings its own offset and leaves this alone,
  // so threads that use pread share no changing state here.
  std::size_t served = 0;  // by read
};

// The substitute calls have the plain signatures of read and pread and take no context, so they
// find their file through this pointer.
limited_file* limited = nullptr;

ssize_t serve(void* buf, std::size_t n, std::size_t at) {
  const limited_file& f = *limited;
  // One flag per thread, so the interruptions alternate on each thread regardless of the others.
  // The first call on a thread fails with EINTR, the second is served, and a caller that does not
  // retry loses data.
  thread_local bool interrupt = false;
  if ((interrupt = !interrupt)) {
    errno = EINTR;
    return -1;
  }
  // The end is reported as an error and never as a count of zero, even when the limit is the full
  // length of the file; the scans meet a refused read here and not an end of file.
  if (at >= f.limit) {
    errno = EIO;
    return -1;
  }
  // The last read before the limit comes back short. The limit must not exceed the length of
  // bytes, or the copy would run past them.
  const std::size_t k = std::min(n, f.limit - at);
  std::memcpy(buf, f.bytes.data() + at, k);
  return static_cast<ssize_t>(k);
}

ssize_t limited_read(int fd, void* buf, size_t n) {
  EXPECT_EQ(fd, k_fake_fd);
  const ssize_t k = serve(buf, n, limited->served);
  // Advances only on success, so an interrupted call can be repeated from the same position.
  if (k > 0) limited->served += static_cast<std::size_t>(k);
  return k;
}

ssize_t limited_pread(int fd, void* buf, size_t n, off_t offset) {
  EXPECT_EQ(fd, k_fake_fd);
  return serve(buf, n, static_cast<std::size_t>(offset));
}

// A buffered input stream over the faked descriptor, as connecting leaves it.
struct fake_connection {
  byte_stream c;
  fake_connection() {
    c.fd = k_fake_fd;
    c.access = access_mode::read_only;
    c.buffered = true;
    c.seekable = true;
    EXPECT_TRUE(obtain_stream_storage(c));
  }
};

// Wherever the reads are refused, the lines whose end was read stand, in both scans.
TEST_F(PieceScan, ARefusedReadEndsBothScansAfterTheLinesItCompleted) {
  file_text f = ends_cycling(ensemble(2, 5, 7), {"\n", "\r", "\r\n"});
  // Puts a CR into the skipped part of a long line, so some limits refuse the read inside a skip
  // as well.
  f.lines[nth_ca(f, 2)] = long_ca(300, 270);
  f.lines[nth_ca(f, 4)] = ca_line(5, k_bad_xyz);
  limited_file file;
  file.bytes = f.bytes();
  limited = &file;
  platform::sys().read = limited_read;
  platform::sys().pread = limited_pread;
  // Limits at and around every line end, and at every 29th byte.
  std::vector<std::size_t> limits;
  for (std::size_t k = 0; k <= file.bytes.size(); ++k) {
    bool near_end = k % 29 == 0;
    // Looks at bytes k - 2 to k + 1, so a line end at byte 100 selects the limits 99 to 102. The
    // start is held at 0 for small k, where the unsigned subtraction would wrap around.
    for (std::size_t d = k < 2 ? 0 : k - 2; d < std::min(k + 2, file.bytes.size()); ++d) {
      near_end = near_end || file.bytes[d] == '\n' || file.bytes[d] == '\r';
    }
    if (near_end) limits.push_back(k);
  }
  int failures = 0;
  for (std::size_t limit : limits) {
    file.limit = limit;
    fake_connection sequential;
    mark_store();
    // The position is kept outside the connection, so a new connection alone would go on reading
    // where the last scan stopped.
    file.served = 0;
    const scan_result want = scan_models(sequential.c, store->coord);
    const std::vector<double> want_store = copy_store();
    failures += want.why != cause::none;
    for (std::size_t piece_bytes : {std::size_t{1}, std::size_t{7}, std::size_t{300}}) {
      SCOPED_TRACE(::testing::Message()
                   << "refused from byte " << file.limit << ", " << piece_bytes << "-byte pieces");
      fake_connection pieces;
      mark_store();
      const scan_result got = scan_models_in_pieces(pieces.c, store->coord, 2, piece_bytes);
      // ASSERT instead of EXPECT ends the test at the first limit that differs, instead of
      // repeating the message for many limits.
      ASSERT_EQ(static_cast<int>(got.field), static_cast<int>(want.field));
      ASSERT_EQ(static_cast<int>(got.why), static_cast<int>(want.why));
      ASSERT_TRUE(store_is(want_store));
    }
  }
  // Limits past the bad record's line end reach it.
  EXPECT_GT(failures, 0);
  // The file is a local variable, so the pointer must not outlive this function.
  limited = nullptr;
}

// ---------------------------------------------------------------- which connections

TEST_F(PieceScan, OnlyARegularFileAtItsStartReadThroughTheRealCallsIsScannedInPieces) {
  // These 12 bytes are enough, because the test asks only whether the connection qualifies and
  // never scans it.
  write("MODEL     1\n");
  struct change {
    const char* name;
    std::function<void(byte_stream&)> make;
  };
  // A pipe, FIFO, character device or block device is a special stream; a terminal is an
  // unbuffered one.
  const change changes[] = {
      {"not a regular file", [](byte_stream& c) { c.special = true; }},
      {"a terminal: unbuffered", [](byte_stream& c) { c.buffered = false; }},
      {"write-only", [](byte_stream& c) { c.access = access_mode::write_only; }},
      {"bytes fetched", [](byte_stream& c) { c.rfill = 12; }},
      {"the descriptor moved on", [](byte_stream& c) { ::lseek(c.fd, 3, SEEK_SET); }},
      {"an injected read", [](byte_stream&) { platform::sys().read = limited_read; }},
      {"an injected pread", [](byte_stream&) { platform::sys().pread = limited_pread; }},
  };
  // The unchanged connection must qualify first. Only then does a refusal below show the effect of
  // the one change made.
  EXPECT_TRUE(scans_in_pieces(connect_structure()));
  units.release(k_unit_structure);
  for (const change& ch : changes) {
    // A fresh connection for each change, so that no two changes add up.
    byte_stream& c = connect_structure();
    ch.make(c);
    EXPECT_FALSE(scans_in_pieces(c)) << ch.name;
    // Two of the changes replace a system call for the whole process. It is restored before the
    // release, and before the next change is tried on its own.
    platform::sys() = platform::real();
    units.release(k_unit_structure);
  }
}

}  // namespace
}  // namespace segdrms
