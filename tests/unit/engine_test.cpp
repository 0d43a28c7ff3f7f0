// The engine library: a PDB file read and its matrix edited give the tool's own table byte
// for byte; any segment table; the table read back; and every argument it refuses.
#include "segdrms/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace segdrms::engine {
namespace {

const std::string k_example = std::string(SEGDRMS_SOURCE_DIR) + "/examples/ensemble.pdb";

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct temp_file {
  std::string path;
  temp_file() {
    char templ[] = "/tmp/segdrms-engine-XXXXXX";
    const int fd = ::mkstemp(templ);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path = templ;
  }
  ~temp_file() { std::remove(path.c_str()); }
};

// The tool's table of the file for n models.
std::string tool_table(const std::string& input, int n) {
  temp_file table;
  const std::string command = std::string(SEGDRMS_BINARY) + " " + input + " " + table.path + " " +
                              std::to_string(n) + " > /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_bytes(table.path);
}

std::string edited(const std::vector<double>& values, int n) {
  std::string text(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * k_table_line_bytes,
                   '\0');
  EXPECT_TRUE(edit_table(values.data(), n, 3, text.data()).ok());
  return text;
}

TEST(Engine, AFileReadAndItsMatrixEditedGiveTheToolsTable) {
  // 12 models of a 10-model file: serials 11 and 12 are all zeros, as in the tool.
  for (int n : {10, 12}) {
    pdb_models models;
    ASSERT_TRUE(models.read(k_example.c_str(), n, 0).ok());
    ASSERT_EQ(models.models(), n);
    std::vector<double> matrix(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    const engine_status s =
        compute_matrix(models.data(), n, pdb_models::atoms_per_model, k_builtin_segments,
                       k_builtin_segment_count, 0, matrix.data());
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(edited(matrix, n), tool_table(k_example, n)) << n << " models";
  }
}

TEST(Engine, WithoutACountTheFileGivesItsHighestSerial) {
  temp_file f;
  std::ofstream(f.path) << "MODEL        3\n"
                           "ATOM      1  CA  ALA A   1       1.000   2.000   3.000\n"
                           "MODEL        7\n"
                           "ENDMDL\n";
  pdb_models models;
  ASSERT_TRUE(models.read(f.path.c_str(), 0, 1).ok());
  // Serial 7 holds no CA record: the highest serial stored is 3.
  ASSERT_EQ(models.models(), 3);
  const double* third = models.data() + 2 * pdb_models::atoms_per_model * 3;
  EXPECT_EQ(third[0], 1.0);
  EXPECT_EQ(third[2], 3.0);
  EXPECT_EQ(models.data()[0], 0.0);
}

TEST(Engine, InputFailuresSayWhy) {
  pdb_models models;
  engine_status s = models.read("/nonexistent/x.pdb", 0, 1);
  EXPECT_EQ(s.what, engine_status::kind::input);
  EXPECT_STREQ(s.message, "File '/nonexistent/x.pdb' does not exist");
  temp_file f;
  std::ofstream(f.path)
      << "MODEL        1\nATOM      1  CA  ALA A   1       1.0x0   2.000   3.000\n";
  s = models.read(f.path.c_str(), 0, 1);
  EXPECT_EQ(s.what, engine_status::kind::input);
  EXPECT_STREQ(s.message,
               "Bad value during floating point read (in the coordinates of a CA record)");
  EXPECT_EQ(models.models(), 0);
}

TEST(Engine, ArgumentsItRefuses) {
  const std::vector<double> coords(2 * 10 * 3, 1.0);
  std::vector<double> out(4);
  struct refused {
    const char* what;
    int models;
    int atoms;
    std::vector<segment_run> runs;
    const char* message;
  };
  const refused cases[] = {
      {"no models", 0, 10, {{1, 2}, {3, 4}}, "there are no models (N = 0)"},
      {"no atoms", 2, 0, {{1, 2}, {3, 4}}, "the models have no atoms"},
      {"one segment", 2, 10, {{1, 10}}, "a segment table needs at least two segments"},
      {"past the atoms",
       2,
       10,
       {{1, 5}, {6, 11}},
       "segment 2 (6-11) lies outside the atoms of a model (1-10)"},
      {"before the first atom",
       2,
       10,
       {{0, 5}, {6, 10}},
       "segment 1 (0-5) lies outside the atoms of a model (1-10)"},
      {"overlapping",
       2,
       10,
       {{1, 5}, {8, 10}, {5, 6}},
       "segment 3 (5-6) overlaps an earlier segment"},
      {"backwards", 2, 10, {{1, 5}, {9, 7}}, "segment 2 (9-7) ends before it starts"},
  };
  for (const refused& c : cases) {
    const engine_status s = compute_matrix(coords.data(), c.models, c.atoms, c.runs.data(),
                                           static_cast<int>(c.runs.size()), 1, out.data());
    EXPECT_EQ(s.what, engine_status::kind::invalid_argument) << c.what;
    EXPECT_STREQ(s.message, c.message) << c.what;
  }
}

TEST(Engine, AnyTableOfTwoOrMoreSegments) {
  // Two models of four atoms on a line; segments {1, 2} and {4}: pairs (1, 4) and (2, 4).
  const std::vector<double> coords = {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0,
                                      0, 0, 0, 1, 0, 0, 2, 0, 0, 5, 0, 0};
  const segment_run runs[] = {{1, 2}, {4, 4}};
  std::vector<double> out(4);
  ASSERT_TRUE(compute_matrix(coords.data(), 2, 4, runs, 2, 1, out.data()).ok());
  // Distances 3 and 2 against 5 and 4: both deviate by 2.
  EXPECT_EQ(out[1], 2.0);
  EXPECT_EQ(out[2], 2.0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(out[0]), std::bit_cast<std::uint64_t>(0.0));
}

TEST(Engine, ATableIsReadBack) {
  constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double k_inf = std::numeric_limits<double>::infinity();
  // Values of every form the table prints: plain, rounded, NaN, infinities, asterisks.
  const std::vector<double> values = {0.0,      1.2345675, k_nan,        k_inf, -k_inf,
                                      123456.7, -0.0,      99999.999999, 7.5};
  const std::string text = edited(values, 3);
  temp_file f;
  std::ofstream(f.path, std::ios::binary) << text;
  int n = 0;
  ASSERT_TRUE(table_models(f.path.c_str(), n).ok());
  ASSERT_EQ(n, 3);
  std::vector<double> back(9);
  const engine_status s = read_table(f.path.c_str(), 3, back.data());
  ASSERT_TRUE(s.ok()) << s.message;
  const std::vector<double> want = {0.0,   1.234568, k_nan,        k_inf, -k_inf,
                                    k_nan, -0.0,     99999.999999, 7.5};
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (std::isnan(want[k])) {
      EXPECT_TRUE(std::isnan(back[k])) << k;
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(back[k]), std::bit_cast<std::uint64_t>(want[k])) << k;
    }
  }
  // A file of the wrong size, and a line out of place, are no table.
  std::ofstream(f.path, std::ios::binary) << text.substr(0, 200);
  EXPECT_EQ(table_models(f.path.c_str(), n).what, engine_status::kind::input);
  std::string swapped = text;
  swapped.replace(25, 25, text.substr(50, 25));
  std::ofstream(f.path, std::ios::binary) << swapped;
  const engine_status bad = read_table(f.path.c_str(), 3, back.data());
  EXPECT_EQ(bad.what, engine_status::kind::input);
  EXPECT_NE(std::string(bad.message).find("line 2 is no table line"), std::string::npos)
      << bad.message;
}

}  // namespace
}  // namespace segdrms::engine
