// End-to-end: when the bytes of each output reach their descriptor, seen with strace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace segdrms::e2e {
namespace {

struct sys_write {
  int fd;
  long bytes;
};

struct trace {
  std::vector<sys_write> writes;  // in order; fd -1 marks the close of the table
  bool ok = false;
};

enum class destination { file, pipe, terminal };

// Runs the tool under strace, standard output to a regular file, through a pipe or on a
// terminal (a pseudo-terminal made by script(1)), recording every write and the close of
// the table's descriptor, on every thread (progress lines may come from a worker).
// The table is dir/out.tab, which a test may make a link to a device, or a FIFO.
trace traced_run(const std::string& dir, int n, destination to = destination::file,
                 const std::string& before = "") {
  std::vector<model_spec> models;
  for (int s = 1; s <= 3; ++s) models.push_back({s, random_chain(214, static_cast<unsigned>(s))});
  write_file(dir + "/in.pdb", pdb_text(models));
  const std::string traced = "strace -qq -f -e trace=openat,write,close -o " + dir + "/trace " +
                             tool_path() + " " + dir + "/in.pdb " + dir + "/out.tab " +
                             std::to_string(n);
  std::string cmd;
  switch (to) {
    case destination::file:
      cmd = traced + " > " + dir + "/progress";
      break;
    case destination::pipe:
      cmd = traced + " | cat > " + dir + "/progress";
      break;
    case destination::terminal:
      cmd = "script -qfec '" + before + traced + "' /dev/null < /dev/null > " + dir + "/progress";
      break;
  }
  if (to != destination::terminal) cmd = before + cmd;
  trace t;
  if (std::system(cmd.c_str()) != 0) return t;
  std::ifstream in(dir + "/trace");
  // strace lines: "write(1, \"...\", 9)   = 9", "openat(AT_FDCWD, \".../out.tab\", ...) = 4".
  auto result = [](const std::string& l) {
    const std::size_t eq = l.rfind('=');
    return eq == std::string::npos ? -1L : std::strtol(l.c_str() + eq + 1, nullptr, 10);
  };
  auto first_arg = [](const std::string& l) { return std::atoi(l.c_str() + l.find('(') + 1); };
  int table_fd = -2;
  std::string line;
  while (std::getline(in, line)) {
    // With -f each line starts with the thread's id.
    line.erase(0, line.find_first_not_of("0123456789 "));
    if (line.rfind("openat(", 0) == 0 && line.find("out.tab\"") != std::string::npos) {
      table_fd = static_cast<int>(result(line));
    } else if (line.rfind("write(", 0) == 0) {
      t.writes.push_back({first_arg(line), result(line)});
    } else if (line.rfind("close(", 0) == 0 && first_arg(line) == table_fd) {
      t.writes.push_back({-1, 0});
    }
  }
  for (auto& w : t.writes) {
    if (w.fd == table_fd) w.fd = 50;  // the table, whatever its descriptor
  }
  t.ok = table_fd >= 0;
  return t;
}

TEST(WriteTiming, StandardOutputOnAFileGets910LinesAWriteAndTheRestAfterTheTable) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) {
    GTEST_FAIL() << "strace is needed for this test (Debian package strace)";
  }
  const std::string dir = temp_dir();
  trace t = traced_run(dir, 911);
  ASSERT_TRUE(t.ok);
  std::vector<long> progress;
  std::size_t first_table = 0, close_at = 0, last_progress = 0;
  for (std::size_t k = 0; k < t.writes.size(); ++k) {
    if (t.writes[k].fd == 1) {
      progress.push_back(t.writes[k].bytes);
      last_progress = k;
    }
    if (t.writes[k].fd == 50 && first_table == 0) first_table = k;
    if (t.writes[k].fd == -1) close_at = k;
  }
  // One write-out of 910 lines while the rows are computed, the last line at the end.
  ASSERT_EQ(progress, (std::vector<long>{8190, 9}));
  EXPECT_GT(first_table, 0u);
  EXPECT_GT(last_progress, close_at);
  EXPECT_GT(close_at, first_table);
  // The table in a few large writes of whole write-outs of 327 lines, the rest (at most one
  // write-out) at the release.
  std::vector<long> table;
  long table_bytes = 0;
  for (const auto& w : t.writes) {
    if (w.fd != 50) continue;
    table.push_back(w.bytes);
    table_bytes += w.bytes;
  }
  EXPECT_EQ(table_bytes, 911L * 911L * 25L);
  ASSERT_GE(table.size(), 2u);
  EXPECT_LE(table.size(), 64u);
  for (std::size_t k = 0; k + 1 < table.size(); ++k) EXPECT_EQ(table[k] % 8175, 0) << k;
  EXPECT_GT(table.back(), 0);
  EXPECT_LE(table.back(), 8175);
  EXPECT_EQ(read_file(dir + "/progress"), progress_lines(911));
}

TEST(WriteTiming, APipeGetsEachProgressLineAsItsOwnWriteBeforeItsRow) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) {
    GTEST_FAIL() << "strace is needed for this test (Debian package strace)";
  }
  const std::string dir = temp_dir();
  trace t = traced_run(dir, 5, destination::pipe);
  ASSERT_TRUE(t.ok);
  std::vector<long> progress;
  for (const auto& w : t.writes) {
    if (w.fd == 1) progress.push_back(w.bytes);
    if (w.fd == 50) {
      EXPECT_EQ(progress.size(), 5u) << "a table line before the last progress line";
    }
  }
  EXPECT_EQ(progress, (std::vector<long>{9, 9, 9, 9, 9}));
  EXPECT_EQ(read_file(dir + "/progress"), progress_lines(5));
}

TEST(WriteTiming, ATerminalGetsEachProgressLineAsItsOwnWrite) {
  if (std::system("strace -V > /dev/null 2>&1") != 0 ||
      std::system("script -V > /dev/null 2>&1") != 0) {
    GTEST_FAIL() << "strace and script are needed for this test (Debian strace, bsdutils)";
  }
  const std::string dir = temp_dir();
  trace t = traced_run(dir, 4, destination::terminal);
  ASSERT_TRUE(t.ok);
  std::vector<long> progress;
  for (const auto& w : t.writes) {
    if (w.fd == 1) progress.push_back(w.bytes);
  }
  EXPECT_EQ(progress, (std::vector<long>{9, 9, 9, 9}));
  // The terminal shows each line as the tool wrote it (its driver adds the CR).
  EXPECT_EQ(read_file(dir + "/progress"), "       1\r\n       2\r\n       3\r\n       4\r\n");
}

TEST(WriteTiming, AnOlderTableGetsItsFirstLineAloneBeforeTheCut) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) {
    GTEST_FAIL() << "strace is needed for this test (Debian package strace)";
  }
  const std::string dir = temp_dir();
  write_file(dir + "/out.tab", std::string(100000, 'z'));
  trace t = traced_run(dir, 30);
  ASSERT_TRUE(t.ok);
  std::vector<long> table;
  for (const auto& w : t.writes) {
    if (w.fd == 50) table.push_back(w.bytes);
  }
  ASSERT_GE(table.size(), 2u);
  EXPECT_EQ(table[0], 25);
  // Then whole write-outs of 327 lines from byte 25 on, the rest at the release.
  for (std::size_t k = 1; k + 1 < table.size(); ++k) EXPECT_EQ(table[k] % 8175, 0) << k;
  EXPECT_EQ(read_file(dir + "/out.tab").size(), 900u * 25u);
}

// The table leaves in large writes on every kind of file but a terminal.
TEST(WriteTiming, TheNullDeviceAndAFifoGetTheTableInLargeWrites) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) {
    GTEST_FAIL() << "strace is needed for this test (Debian package strace)";
  }
  constexpr int n = 200;  // a 1 MB table
  const std::string dir = temp_dir();
  trace null = traced_run(dir, n, destination::file, "ln -sf /dev/null " + dir + "/out.tab && ");
  ASSERT_TRUE(null.ok);
  long bytes = 0;
  int calls = 0;
  for (const auto& w : null.writes) {
    if (w.fd != 50) continue;
    bytes += w.bytes;
    ++calls;
  }
  EXPECT_EQ(bytes, 25L * n * n);
  EXPECT_LE(calls, 3);
  ::unlink((dir + "/out.tab").c_str());
  trace fifo = traced_run(
      dir, n, destination::file,
      "mkfifo " + dir + "/out.tab && (cat " + dir + "/out.tab > " + dir + "/copy &) && ");
  ASSERT_TRUE(fifo.ok);
  calls = 0;
  for (const auto& w : fifo.writes) calls += w.fd == 50 ? 1 : 0;
  EXPECT_LE(calls, 3);
  // cat may still be copying the last bytes: wait for it (a few seconds at most).
  std::string copy;
  for (int tries = 0; tries < 100 && copy.size() < 25u * n * n; ++tries) {
    ::usleep(50000);
    copy = read_file(dir + "/copy");
  }
  EXPECT_EQ(copy.size(), 25u * n * n);
  EXPECT_EQ(copy.substr(0, 25), "     1     1    0.000000\n");
}

TEST(WriteTiming, ATerminalGetsEachTableLineAsItsOwnWrite) {
  if (std::system("strace -V > /dev/null 2>&1") != 0 ||
      std::system("script -V > /dev/null 2>&1") != 0) {
    GTEST_FAIL() << "strace and script are needed for this test (Debian strace, bsdutils)";
  }
  const std::string dir = temp_dir();
  trace t = traced_run(dir, 4, destination::terminal, "ln -sf /dev/tty " + dir + "/out.tab && ");
  ASSERT_TRUE(t.ok);
  std::vector<long> table;
  for (const auto& w : t.writes) {
    if (w.fd == 50) table.push_back(w.bytes);
  }
  EXPECT_EQ(table, std::vector<long>(16, 25));
}

}  // namespace
}  // namespace segdrms::e2e
