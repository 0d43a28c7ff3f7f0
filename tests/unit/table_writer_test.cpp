// The table writer: lines edited on the threads and written in pieces give, for any piece
// size and thread count, the lines the reference editing gives, in row order; a table opened
// for reading only is refused before a byte is written; a terminal gets a line a write.
#include "output/table_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/platform.h"
#include "output/numeric_edit.h"

namespace segdrms {
namespace {

std::string written;
std::vector<std::size_t> write_sizes;

ssize_t keep_write(int, const void* p, size_t n) {
  written.append(static_cast<const char*>(p), n);
  write_sizes.push_back(n);
  return static_cast<ssize_t>(n);
}

class TableWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    written.clear();
    write_sizes.clear();
    platform::sys().write = keep_write;
  }
  void TearDown() override { platform::sys() = platform::real(); }

  // A stream as connecting a new regular file (or a terminal) leaves it.
  static byte_stream stream(bool terminal = false) {
    byte_stream s;
    s.fd = 99;
    s.buffered = !terminal;
    s.special = terminal;
    s.seekable = !terminal;
    s.terminal = terminal;
    s.at_end = true;
    s.refusal_is_failure = true;
    EXPECT_TRUE(obtain_stream_storage(s));
    return s;
  }
};

// Values of every kind the table shows, row i at values[(i - 1) * n].
std::vector<double> matrix_of(int n) {
  std::mt19937_64 engine(static_cast<std::uint64_t>(n));
  std::uniform_real_distribution<double> spread(0.0, 40.0);
  std::vector<double> values(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (double& v : values) v = spread(engine);
  if (n > 2) {
    values[1] = std::numeric_limits<double>::quiet_NaN();
    values[2] = std::numeric_limits<double>::infinity();
    values[static_cast<std::size_t>(n)] = 123456.7;
  }
  return values;
}

// The lines by the reference editing, one field at a time.
std::string reference_lines(const std::vector<double>& values, int n) {
  std::string text;
  char line[k_table_line];
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= n; ++j) {
      edit_integer(i, 6, line);
      edit_integer(j, 6, line + 6);
      write_float(values[static_cast<std::size_t>((i - 1) * n + (j - 1))], 12, 6, line + 12);
      line[24] = '\n';
      text.append(line, k_table_line);
    }
  }
  return text;
}

TEST_F(TableWriter, AnyPieceSizeAndThreadCountGivesTheLinesInRowOrder) {
  for (int n : {1, 7, 40}) {
    const std::vector<double> values = matrix_of(n);
    const std::string want = reference_lines(values, n);
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{3 * 25}, std::size_t{1000}, k_table_write_bytes}) {
      for (int threads : {1, 3}) {
        SCOPED_TRACE(::testing::Message()
                     << n << " models, pieces of " << piece << " bytes, " << threads << " threads");
        written.clear();
        byte_stream s = stream();
        ASSERT_TRUE(write_table(s, values.data(), n, n, threads, piece).ok());
        ASSERT_TRUE(write_out(s).ok());
        EXPECT_EQ(written, want);
      }
    }
  }
}

TEST_F(TableWriter, ATableForReadingOnlyIsRefusedBeforeAnyByte) {
  const std::vector<double> values = matrix_of(5);
  byte_stream s = stream();
  s.access = access_mode::read_only;
  EXPECT_EQ(write_table(s, values.data(), 5, 5, 2).why, cause::write_to_read_only);
  EXPECT_EQ(written, "");
}

TEST_F(TableWriter, ATerminalGetsEachLineAsItsOwnWrite) {
  const std::vector<double> values = matrix_of(6);
  byte_stream s = stream(true);
  ASSERT_TRUE(write_table(s, values.data(), 6, 6, 2).ok());
  EXPECT_EQ(written, reference_lines(values, 6));
  EXPECT_EQ(write_sizes, std::vector<std::size_t>(36, k_table_line));
}

}  // namespace
}  // namespace segdrms
