// End-to-end: a table that is a pipe, a FIFO, or the file standard output writes to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include "harness.h"

namespace segdrms::e2e {
namespace {

class TableKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir();
    input = dir + "/in.pdb";
    std::vector<model_spec> models;
    for (int s = 1; s <= 3; ++s) models.push_back({s, random_chain(214, static_cast<unsigned>(s))});
    write_file(input, pdb_text(models));
  }

  // The table of n models as a run into a new regular file writes it.
  std::string reference_table(int n) {
    const std::string path = dir + "/reference.tab";
    run_result r = run_tool({input, path, std::to_string(n)});
    EXPECT_EQ(r.status, 0);
    return read_file(path);
  }

  std::string dir, input;
};

// Where two byte strings first differ, for a message that does not print megabytes.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t k = 0;
  while (k < got.size() && k < want.size() && got[k] == want[k]) ++k;
  return ::testing::AssertionFailure()
         << got.size() << " bytes against " << want.size() << ", first difference at byte " << k
         << ": \"" << got.substr(k, 40) << "\" where \"" << want.substr(k, 40) << "\" belongs";
}

// A table larger than a pipe's buffer, so a writer that never sees its reader go blocks.
constexpr int k_count = 100;

TEST_F(TableKinds, AFifoReadToItsEndGetsTheWholeTable) {
  const std::string expected = reference_table(k_count);
  const std::string fifo = dir + "/t.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  fifo_reader reader(fifo, 0);
  run_options opt;
  opt.time_limit = 30;
  run_result r = run_tool({input, fifo, std::to_string(k_count)}, opt);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress_lines(k_count));
  EXPECT_TRUE(same_bytes(reader.bytes(), expected));
}

// The reader stops after 100 bytes: the next write ends the run by the broken-pipe signal,
// as it does for standard output, instead of blocking for ever.
TEST_F(TableKinds, AFifoWhoseReaderStopsEndsTheRunByTheBrokenPipeSignal) {
  const std::string expected = reference_table(k_count);
  const std::string fifo = dir + "/t.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  fifo_reader reader(fifo, 100);
  run_options opt;
  opt.time_limit = 30;
  run_result r = run_tool({input, fifo, std::to_string(k_count)}, opt);
  EXPECT_EQ(r.signal, SIGPIPE) << "SIGALRM (14) means the run hung";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress_lines(k_count));
  EXPECT_EQ(reader.bytes(), expected.substr(0, 100));
}

TEST_F(TableKinds, StandardOutputAsTheTableOnAPipeWhoseReaderStops) {
  const std::string expected = reference_table(k_count);
  const std::string progress = progress_lines(k_count);
  run_options opt;
  opt.time_limit = 30;
  opt.stdout_limit = progress.size() + 100;
  run_result r = run_tool({input, "/dev/stdout", std::to_string(k_count)}, opt);
  EXPECT_EQ(r.signal, SIGPIPE) << "SIGALRM (14) means the run hung";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress + expected.substr(0, 100));
}

// Two streams into one regular file share one offset: each keeps its order and no byte
// overwrites another. Progress lines go out 910 at a time and the rest at the end of the
// run, so they stand before and after the table as their write-outs fall.
TEST_F(TableKinds, StandardOutputsOwnFileHoldsEveryTableAndProgressByte) {
  struct row {
    int n;
    std::string table_path;  // the name the table is given
  };
  const std::string so = dir + "/so.tab";
  for (const row& c :
       {row{2, "/dev/stdout"}, row{10, "/dev/stdout"}, row{10, so}, row{1000, "/dev/stdout"}}) {
    SCOPED_TRACE("N = " + std::to_string(c.n) + ", table " + c.table_path);
    const std::string expected = reference_table(c.n);
    run_options opt;
    opt.stdout_to = out_to::file;
    opt.stdout_file = so;
    run_result r = run_tool({input, c.table_path, std::to_string(c.n)}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string progress = progress_lines(c.n);
    const std::size_t early = c.n > 910 ? 910 * 9 : 0;
    EXPECT_TRUE(same_bytes(r.out, progress.substr(0, early) + expected + progress.substr(early)));
  }
}

// Opened for appending, standard output's older bytes stay: the table is never cut there.
TEST_F(TableKinds, StandardOutputsOwnFileOpenedForAppendingIsNotCut) {
  const std::string expected = reference_table(10);
  const std::string so = dir + "/so.tab";
  write_file(so, "older bytes\n");
  run_options opt;
  opt.stdout_to = out_to::file;
  opt.stdout_file = so;
  opt.stdout_append = true;
  run_result r = run_tool({input, so, "10"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(same_bytes(r.out, "older bytes\n" + expected + progress_lines(10)));
}

}  // namespace
}  // namespace segdrms::e2e
