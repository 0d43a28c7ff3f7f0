// End-to-end: well-formed runs, their progress lines, table layout and values.
#include <gtest/gtest.h>

#include "harness.h"

namespace segdrms::e2e {
namespace {

using chain = std::vector<std::array<double, 3>>;

// Ties the paths of one run to the coordinates behind its input, so that a test can hand by_serial
// to expected_table and compare the result with the tool's output.
struct ensemble {
  std::string dir, input, table;
  std::vector<chain> by_serial;  // index = serial
};

// Models are written in the order given, while by_serial is indexed by serial, so serials must not
// be negative. The seed depends on the serial alone: serial 1 uses 10 and serial 2 uses 17,
// whatever their position. The default length reaches ordinal 214, the end of the last segment.
ensemble make_ensemble(const std::vector<int>& serials, int length = 214) {
  ensemble e;
  e.dir = temp_dir();
  e.input = e.dir + "/in.pdb";
  e.table = e.dir + "/out.tab";
  std::vector<model_spec> models;
  for (int s : serials) {
    chain c = random_chain(length, static_cast<unsigned>(s) * 7u + 3u);
    models.push_back({s, c});
    // Grows only, so a lower serial after a higher one drops nothing. For 4, 2, 5 the size goes 5,
    // 5, 6, and slots 0, 1 and 3 stay empty chains.
    if (static_cast<int>(e.by_serial.size()) <= s)
      e.by_serial.resize(static_cast<std::size_t>(s) + 1);
    e.by_serial[static_cast<std::size_t>(s)] = c;
  }
  write_file(e.input, pdb_text(models));
  return e;
}

TEST(Run, ThreeModelsGiveThreeProgressLinesAndNineTableLines) {
  ensemble e = make_ensemble({1, 2, 3});
  run_result r = run_tool({e.input, e.table, "3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "       1\n       2\n       3\n");
  const std::string table = read_file(e.table);
  EXPECT_EQ(table, expected_table(e.by_serial, 3));
  // Fatal on purpose: substr below throws if its offset lies past the end of a short table.
  ASSERT_EQ(table.size(), 9u * 25u);
  // Diagonal entries print as zero; both triangles print identically.
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 3; ++j) {
      // A line is 25 bytes: two 6-wide serials, a 12-wide value and the newline. For i = 2, j = 3
      // the line index is 5, so the value starts at 5 * 25 + 12 = 137.
      std::string ij = table.substr(static_cast<std::size_t>(((i - 1) * 3 + j - 1) * 25 + 12), 12);
      std::string ji = table.substr(static_cast<std::size_t>(((j - 1) * 3 + i - 1) * 25 + 12), 12);
      EXPECT_EQ(ij, ji);
      if (i == j) {
        EXPECT_EQ(ij, "    0.000000");
      }
    }
  }
}

TEST(Run, ModelsInAnyOrderAndMissingSerialsCountAsZero) {
  // Serials 4, 2, 5 in that order; 1 and 3 never occur and stay all zero.
  ensemble e = make_ensemble({4, 2, 5});
  // A count of 6 also covers a serial past the end of by_serial, not just the gaps inside it.
  run_result r = run_tool({e.input, e.table, "6"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress_lines(6));
  EXPECT_EQ(read_file(e.table), expected_table(e.by_serial, 6));
}

TEST(Run, ACountOfZeroOrLessRunsNoLoop) {
  // The empty string marks the run in which the count argument is left out altogether.
  for (const char* count : {"0", "-5", ""}) {
    ensemble e = make_ensemble({1, 2});
    std::vector<std::string> args = {e.input, e.table};
    if (*count != '\0') args.emplace_back(count);
    run_result r = run_tool(args);
    EXPECT_EQ(r.status, 0) << count;
    EXPECT_EQ(r.out, "") << count;
    EXPECT_EQ(r.err, "") << count;
    EXPECT_TRUE(file_exists(e.table)) << count;
    EXPECT_EQ(read_file(e.table), "") << count;
  }
}

// With 150 atoms the first segment (1 to 132) is complete, the second (149 to 164) has only its
// first two atoms, and the third (199 to 214) has none.
TEST(Run, ShortModelsKeepTheirHigherOrdinalsAtZero) {
  ensemble e = make_ensemble({1, 2}, 150);
  run_result r = run_tool({e.input, e.table, "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(e.table), expected_table(e.by_serial, 2));
}

TEST(Run, StandardOutputToARegularFileGetsTheSameBytes) {
  ensemble e = make_ensemble({1, 2, 3});
  run_options opt;
  opt.stdout_to = out_to::file;
  opt.stdout_file = e.dir + "/progress.txt";
  run_result r = run_tool({e.input, e.table, "3"}, opt);
  EXPECT_EQ(r.status, 0);
  // The progress text must come back in r.out even though standard output went to a file.
  EXPECT_EQ(r.out, progress_lines(3));
  EXPECT_EQ(read_file(e.table), expected_table(e.by_serial, 3));
}

// Checks layout only; the distance values are not compared here.
TEST(Run, TheBundledExampleGivesOneHundredLines) {
  const std::string dir = temp_dir();
  const std::string table = dir + "/ensemble.tab";
  run_result r =
      run_tool({std::string(SEGDRMS_SOURCE_DIR) + "/examples/ensemble.pdb", table, "10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress_lines(10));
  const std::string t = read_file(table);
  ASSERT_EQ(t.size(), 100u * 25u);
  for (std::size_t k = 0; k < 100; ++k) {
    EXPECT_EQ(t[k * 25 + 24], '\n');
    char head[13];
    // Row and column follow from the line index: k = 37 gives row 4, column 8.
    std::snprintf(head, sizeof head, "%6zu%6zu", k / 10 + 1, k % 10 + 1);
    EXPECT_EQ(t.substr(k * 25, 12), head);
  }
}

}  // namespace
}  // namespace segdrms::e2e
