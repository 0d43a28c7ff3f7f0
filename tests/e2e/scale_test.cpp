// End-to-end at the capacities: whole runs of the fast build checked against the
// portable lanes kernel of the same binary, with the peak memory of each run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "harness.h"

namespace segdrms::e2e {
namespace {

// A macro rather than a function because GTEST_SKIP returns from the function it stands in: inside
// a helper it would end only the helper, and the test body would go on to the long run.
#define SKIP_WHEN_SANITIZED()                                                 \
  if (k_sanitized) {                                                          \
    GTEST_SKIP() << "capacity runs are part of the release suite; under the " \
                    "sanitizers they would take too long";                    \
  }

const run_options k_fast = [] {
  run_options o;
  o.own_peak = true;
  return o;
}();

// Copied from k_fast so that the two runs differ in the kernel setting alone; k_fast has to stay
// defined above, since objects of one source file are initialized in order.
const run_options k_reference = [] {
  run_options o = k_fast;
  o.env = {"SEGDRMS_KERNEL=lanes"};
  return o;
}();

// The path goes to the shell unquoted, so it must hold no spaces or shell characters. A failed
// command is recorded but does not stop the test, and the path is returned either way.
std::string generate(const std::string& path, const std::string& flags) {
  const std::string cmd = std::string(SEGDRMS_MAKE_ENSEMBLE) + " " + flags + " > " + path;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return path;
}

// Runs the default and the reference kernels on the input and checks they agree
// byte for byte; returns the default run's table.
std::string both_kernels_agree(const std::string& input, int n) {
  const std::string dir = temp_dir();
  run_result fast = run_tool({input, dir + "/fast.tab", std::to_string(n)}, k_fast);
  run_result ref = run_tool({input, dir + "/ref.tab", std::to_string(n)}, k_reference);
  EXPECT_EQ(fast.status, 0);
  EXPECT_EQ(ref.status, 0);
  EXPECT_EQ(fast.err, "");
  EXPECT_EQ(fast.out, progress_lines(n));
  EXPECT_EQ(ref.out, fast.out);
  const std::string table = read_file(dir + "/fast.tab");
  // Each entry is one 25-byte line: two 6-wide indices, a 12-wide value and the newline, so N =
  // 1000 gives 25,000,000 bytes.
  EXPECT_EQ(table.size(), static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 25u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both tables, megabytes of them, on a
  // mismatch.
  EXPECT_TRUE(table == read_file(dir + "/ref.tab")) << "tables differ";
  std::printf("[ peak memory ] N = %d: %.1f MiB (reference kernel %.1f MiB)\n", n,
              static_cast<double>(fast.max_rss_kb) / 1024.0,
              static_cast<double>(ref.max_rss_kb) / 1024.0);
  ::testing::Test::RecordProperty("peak_kib", std::to_string(fast.max_rss_kb));
  EXPECT_LT(fast.max_rss_kb, 64L * 1024L);
  return table;
}

// Cuts the value out of row i, column j, both counted from 1. For n = 4, i = 2, j = 3 the line
// starts at (4 + 2) * 25 = 150 and the value at 162, past the two indices.
std::string value_at(const std::string& table, int n, int i, int j) {
  return table.substr(static_cast<std::size_t>(((i - 1) * n + (j - 1)) * 25 + 12), 12);
}

TEST(Scale, AThousandFullAtomModels) {
  SKIP_WHEN_SANITIZED();
  const std::string input =
      generate(temp_dir() + "/big.pdb", "--models 1000 --residues 214 --seed 3");
  both_kernels_agree(input, 1000);
}

TEST(Scale, ModelsOfThreeHundredCaRecords) {
  SKIP_WHEN_SANITIZED();
  const std::string input =
      generate(temp_dir() + "/long.pdb", "--models 12 --residues 300 --seed 5");
  both_kernels_agree(input, 12);
}

TEST(Scale, FiveThousandModelRecordsReusingSerials) {
  std::vector<model_spec> models;
  // Indexed by serial: slot 0 stays unused and 1 to 7 are filled. The run asks for 8 models, so
  // serial 8 is one that never occurs.
  std::vector<std::vector<std::array<double, 3>>> by_serial(8);
  for (int k = 0; k < 5000; ++k) {
    // Serials cycle 1 to 7, so k = 0 and k = 7 both give 1. The last model, k = 4999, is serial 2,
    // which leaves serial 3 with k = 4993.
    const int serial = k % 7 + 1;
    auto chain = random_chain(214, static_cast<unsigned>(k) + 11u);
    models.push_back({serial, chain});
    by_serial[static_cast<std::size_t>(serial)] = chain;  // the last model of a serial stands
  }
  const std::string dir = temp_dir();
  write_file(dir + "/reuse.pdb", pdb_text(models, false));
  run_result r = run_tool({dir + "/reuse.pdb", dir + "/out.tab", "8"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir + "/out.tab"), expected_table(by_serial, 8));
}

TEST(Scale, NotANumberInfiniteAndHugeCoordinates) {
  std::vector<model_spec> models;
  for (int s = 1; s <= 4; ++s) models.push_back({s, random_chain(214, static_cast<unsigned>(s))});
  // Index 1 is serial 2, so the special values land in models 2, 3 and 4 while model 1 stays
  // finite. The odd numbers are markers to search for in the printed text.
  models[1].ca[4][0] = 777.771;    // becomes NaN
  models[2].ca[149][1] = 777.772;  // becomes infinity
  models[3].ca[199][2] = 777.773;  // becomes 1e300
  std::string text = pdb_text(models, false);
  for (auto [mark, field] : {std::pair{" 777.771", "     NaN"}, std::pair{" 777.772", "    -Inf"},
                             std::pair{" 777.773", " 1.0E300"}}) {
    const std::size_t at = text.find(mark);
    ASSERT_NE(at, std::string::npos);
    // Each replacement is 8 characters like its marker, so the later columns of the record do not
    // shift.
    text.replace(at, 8, field);
  }
  const std::string dir = temp_dir();
  write_file(dir + "/special.pdb", text);
  const std::string table = both_kernels_agree(dir + "/special.pdb", 4);
  EXPECT_EQ(value_at(table, 4, 1, 1), "    0.000000");
  EXPECT_EQ(value_at(table, 4, 1, 2), "         NaN");
  // Even a model against itself gives NaN here, so the diagonal cannot be filled in as zero
  // without computing it.
  EXPECT_EQ(value_at(table, 4, 2, 2), "         NaN");
  EXPECT_EQ(value_at(table, 4, 1, 3), "    Infinity");
  // 1e300 is finite as read, but its square exceeds the range of a double and becomes infinity.
  EXPECT_EQ(value_at(table, 4, 4, 1), "    Infinity");
  // Infinite distances in both models of an entry give inf - inf.
  EXPECT_EQ(value_at(table, 4, 3, 4), "         NaN");
  EXPECT_EQ(value_at(table, 4, 3, 3), "         NaN");
}

TEST(Scale, AThousandRowsFromThreeModels) {
  SKIP_WHEN_SANITIZED();
  std::vector<model_spec> models;
  for (int s = 1; s <= 3; ++s)
    models.push_back({s, random_chain(214, static_cast<unsigned>(s) + 40u)});
  const std::string dir = temp_dir();
  write_file(dir + "/three.pdb", pdb_text(models));
  const std::string table = both_kernels_agree(dir + "/three.pdb", 1000);
  // Models 4..1000 never occur: all alike, all zero.
  for (int j : {1, 2, 3, 4, 500, 1000})
    EXPECT_EQ(value_at(table, 1000, 999, j), value_at(table, 1000, 4, j));
  // Two absent models have the same all-zero coordinates, so their entry is zero; the next check
  // shows that a real model against an absent one is not.
  EXPECT_EQ(value_at(table, 1000, 1000, 4), "    0.000000");
  EXPECT_NE(value_at(table, 1000, 1000, 1), "    0.000000");
}

}  // namespace
}  // namespace segdrms::e2e
