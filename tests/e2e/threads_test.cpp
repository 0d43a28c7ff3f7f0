// End-to-end: the same bytes for every thread count and kernel path, counts above 1000 in
// bands, storage that cannot be obtained, and failures met with several threads at work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace segdrms::e2e {
namespace {

using chain = std::vector<std::array<double, 3>>;

// One thread, two, an odd count, and the default (every usable CPU).
const char* const k_thread_settings[] = {"SEGDRMS_THREADS=1", "SEGDRMS_THREADS=2",
                                         "SEGDRMS_THREADS=3", "SEGDRMS_THREADS="};
// "scalar" is the older name of the portable "lanes" kernel.
const char* const k_kernel_settings[] = {"SEGDRMS_KERNEL=lanes", "SEGDRMS_KERNEL=scalar",
                                         "SEGDRMS_KERNEL=avx2", "SEGDRMS_KERNEL=avx512"};

run_options with_env(std::vector<std::string> env) {
  run_options o;
  o.env = std::move(env);
  return o;
}

// Models 1..count of random chains (as the tool reads them back), written as one file.
struct ensemble {
  std::string path;
  std::vector<chain> by_serial;
};

ensemble make_ensemble(const std::string& dir, int count, unsigned seed) {
  ensemble e;
  e.path = dir + "/in.pdb";
  e.by_serial.resize(static_cast<std::size_t>(count) + 1);
  std::vector<model_spec> models;
  for (int s = 1; s <= count; ++s) {
    chain c = random_chain(214, seed + static_cast<unsigned>(s));
    for (auto& atom : c) {
      for (double& x : atom) x = as_printed(x);
    }
    e.by_serial[static_cast<std::size_t>(s)] = c;
    models.push_back({s, std::move(c)});
  }
  write_file(e.path, pdb_text(models, false));
  return e;
}

std::string line_of(const std::string& table, int n, int i, int j) {
  return table.substr(static_cast<std::size_t>((i - 1) * n + (j - 1)) * 25, 25);
}

TEST(Threads, EveryThreadCountAndKernelPathWritesTheSameBytes) {
  constexpr int n = 150;  // three row groups, the last one short
  const std::string dir = temp_dir();
  const ensemble e = make_ensemble(dir, n, 100);
  const std::string want = expected_table(e.by_serial, n);
  for (const char* kernel : k_kernel_settings) {
    for (const char* threads : k_thread_settings) {
      SCOPED_TRACE(std::string(kernel) + " " + threads);
      run_result r =
          run_tool({e.path, dir + "/out.tab", std::to_string(n)}, with_env({kernel, threads}));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, progress_lines(n));
      EXPECT_TRUE(read_file(dir + "/out.tab") == want) << "tables differ";
    }
  }
}

// A count above 1000 goes in bands of 256 rows: a full band, a short last one; serials
// 1..N are stored (1001 here), one beyond N is read and not stored.
TEST(Threads, ACountAboveAThousandStoresItsSerialsAndGivesTheSameBytesOnEveryThreadCount) {
  constexpr int n = 1001;
  const std::string dir = temp_dir();
  std::vector<chain> by_serial(n + 1);
  std::vector<model_spec> models;
  for (int s : {1, 2, 1001, 1500, 700}) {
    chain c = random_chain(214, static_cast<unsigned>(s));
    for (auto& atom : c) {
      for (double& x : atom) x = as_printed(x);
    }
    if (s <= n) by_serial[static_cast<std::size_t>(s)] = c;
    models.push_back({s, std::move(c)});
  }
  write_file(dir + "/in.pdb", pdb_text(models));
  std::string first;
  for (const char* threads : {"SEGDRMS_THREADS=1", "SEGDRMS_THREADS=3", "SEGDRMS_THREADS="}) {
    SCOPED_TRACE(threads);
    run_result r =
        run_tool({dir + "/in.pdb", dir + "/out.tab", std::to_string(n)}, with_env({threads}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, progress_lines(n));
    const std::string table = read_file(dir + "/out.tab");
    ASSERT_EQ(table.size(), static_cast<std::size_t>(n) * n * 25);
    if (first.empty()) {
      first = table;
      for (int i : {1, 2, 3, 256, 257, 700, 1000, 1001}) {
        for (int j : {1, 2, 3, 700, 999, 1001}) {
          EXPECT_EQ(line_of(table, n, i, j), expected_line(by_serial, i, j));
        }
      }
      // Serial 1500 is past the count: model 1000 stays all zeros like model 3.
      EXPECT_EQ(line_of(table, n, 1000, 1001).substr(12), line_of(table, n, 3, 1001).substr(12));
    } else {
      EXPECT_TRUE(table == first) << "tables differ between thread counts";
    }
  }
}

// 5000 models: sampled rows against the formula, and the peak memory within 64 MB and
// 64 kB for each model beyond 1000.
TEST(Threads, FiveThousandModels) {
  if (k_sanitized) GTEST_SKIP() << "a 625 MB table is part of the release suite";
  constexpr int n = 5000;
  const std::string dir = temp_dir();
  const ensemble e = make_ensemble(dir, n, 7);
  run_options o;
  o.own_peak = true;
  o.stdout_to = out_to::dev_null;
  run_result r = run_tool({e.path, dir + "/out.tab", std::to_string(n)}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::ifstream table(dir + "/out.tab", std::ios::binary);
  table.seekg(0, std::ios::end);
  EXPECT_EQ(static_cast<long long>(table.tellg()), 25LL * n * n);
  for (int i : {1, 256, 257, 2500, 4999, 5000}) {
    for (int j : {1, 2, 1000, 1001, 4096, 5000}) {
      table.seekg(static_cast<std::streamoff>((i - 1) * n + (j - 1)) * 25);
      std::string line(25, '\0');
      table.read(line.data(), 25);
      EXPECT_EQ(line, expected_line(e.by_serial, i, j));
    }
  }
  std::printf("[ peak memory ] N = %d: %.1f MiB\n", n, static_cast<double>(r.max_rss_kb) / 1024.0);
  EXPECT_LT(r.max_rss_kb, 64L * 1024L + 64L * (n - 1000));
}

// Runs the tool under a limit on its address space; fills the result from the shell.
run_result run_limited(const std::vector<std::string>& args, long limit_kb) {
  const std::string dir = temp_dir();
  std::string cmd = "ulimit -v " + std::to_string(limit_kb) + "; exec '" + tool_path() + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " > " + dir + "/stdout 2> " + dir + "/stderr";
  const int raw = std::system(("bash -c \"" + cmd + "\"").c_str());
  run_result r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(dir + "/stdout");
  r.err = read_file(dir + "/stderr");
  return r;
}

// Storage that cannot be obtained ends the run with the exhaustion report and status 1
// before any progress line or table byte; an existing table is left as it was.
TEST(Threads, StorageThatCannotBeObtainedEndsTheRunBeforeTheTable) {
  if (k_sanitized) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  const std::string dir = temp_dir();
  const ensemble e = make_ensemble(dir, 3, 1);
  write_file(dir + "/old.tab", "an older table\n");
  // 10000 models need about 400 MB; the tool itself runs in far less than 250 MB.
  for (const char* count : {"10000", "99999"}) {
    SCOPED_TRACE(count);
    run_result r = run_limited({e.path, dir + "/old.tab", count}, 250 * 1024);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Operating system error: Cannot allocate memory\nMemory allocation failed\n");
    EXPECT_EQ(read_file(dir + "/old.tab"), "an older table\n");
  }
  // The same limit leaves room for a count of 1000.
  run_result r = run_limited({e.path, dir + "/new.tab", "1000"}, 250 * 1024);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Storage grows with the run: a small run needs little address space, and a run that cannot
// get its storage ends with the storage lines, never by a signal.
TEST(Threads, StorageIsObtainedInProportionToTheRun) {
  if (k_sanitized) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  const std::string dir = temp_dir();
  const std::string example = std::string(SEGDRMS_SOURCE_DIR) + "/examples/ensemble.pdb";
  const run_result free_run = run_limited({example, dir + "/free.tab", "10"}, 1L << 30);
  ASSERT_EQ(free_run.status, 0);
  run_result r = run_limited({example, dir + "/small.tab", "10"}, 20 * 1024);
  EXPECT_EQ(r.status, 0) << "-1 means a signal ended it";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress_lines(10));
  EXPECT_EQ(read_file(dir + "/small.tab"), read_file(dir + "/free.tab"));
  // The coordinates of 5000 models alone need 26 MB.
  const ensemble e = make_ensemble(dir, 3, 1);
  r = run_limited({e.path, dir + "/large.tab", "5000"}, 20 * 1024);
  EXPECT_EQ(r.status, 1) << "-1 means a signal ended it";
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Operating system error: Cannot allocate memory\nMemory allocation failed\n");
}

// The address space of a run of n models once its storage is obtained: its peak when the
// first progress line comes (for a count above 1000 every piece of storage is obtained by
// then), the table a FIFO that is read only afterwards, so the run waits there. The run is
// then read to its end; -1 when it ends otherwise.
long address_space_at_first_row(const std::string& input, int n, const char* threads) {
  const std::string dir = temp_dir();
  const std::string fifo = dir + "/table.fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return -1;
  // Open for reading first (without waiting), so the tool's open of the table returns.
  const int table = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  int out[2];
  if (table < 0 || ::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("SEGDRMS_THREADS", threads, 1);
    ::execl(tool_path().c_str(), "segdrms", input.c_str(), fifo.c_str(), std::to_string(n).c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char first[9];
  long peak = -1;
  if (::read(out[0], first, sizeof first) == static_cast<ssize_t>(sizeof first)) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmPeak:", 0) == 0) peak = std::atol(line.c_str() + 7);
    }
  }
  // Drained to the end, both of them, so the run finishes.
  ::fcntl(table, F_SETFL, 0);
  std::thread progress([fd = out[0]] {
    char b[4096];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
  char b[1 << 16];
  while (::read(table, b, sizeof b) > 0) {
  }
  progress.join();
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ::close(table);
  ::close(out[0]);
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0 ? peak : -1;
}

// Above 1000 models the bands compute each entry once, reading earlier bands' blocks, where
// their storage fits; when the system refuses it, the bands of all columns (about 24 MB less
// at 4000 models: two 8 MB bands of values against a pool of 80 blocks of 512 KB) write the
// same table, and only when those cannot have their storage either is the run exhausted.
TEST(Threads, RefusedStorageOfMirroredBandsFallsBackToBandsOfAllColumns) {
  if (k_sanitized) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  const std::string dir = temp_dir();
  const int n = 4000;
  const ensemble e = make_ensemble(dir, n, 7);
  const long mirrored = address_space_at_first_row(e.path, n, "2");
  ASSERT_GT(mirrored, 0);
  run_result free_run = run_limited({e.path, dir + "/free.tab", std::to_string(n)}, 1L << 30);
  ASSERT_EQ(free_run.status, 0);
  // 12 MB below what the mirrored bands took: room for the bands of all columns alone.
  ::setenv("SEGDRMS_THREADS", "2", 1);
  run_result r =
      run_limited({e.path, dir + "/limited.tab", std::to_string(n)}, mirrored - 12 * 1024);
  ::unsetenv("SEGDRMS_THREADS");
  EXPECT_EQ(r.status, 0) << "1: no fall-back to the bands of all columns";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress_lines(n));
  EXPECT_TRUE(read_file(dir + "/limited.tab") == read_file(dir + "/free.tab"));
}

// A failure met with several threads at work is reported once, with the lines, status and
// files of a run on one thread.
TEST(Threads, FailuresAreTheSameOnEveryThreadCount) {
  const std::string dir = temp_dir();
  const ensemble e = make_ensemble(dir, 40, 3);
  std::string bad = read_file(e.path);
  const std::size_t at = bad.rfind("ATOM  ");
  bad.replace(at + 30, 8, "  x.000 ");
  write_file(dir + "/bad.pdb", bad);
  write_file(dir + "/readonly.tab", "old\n");
  ::chmod((dir + "/readonly.tab").c_str(), 0444);
  ::chmod(e.path.c_str(), 0644);
  struct failure_case {
    const char* what;
    std::vector<std::string> args;
    bool unprivileged;
  };
  const failure_case cases[] = {
      {"bad coordinate in the last record", {dir + "/bad.pdb", dir + "/t1.tab", "40"}, false},
      {"full device, whole table", {e.path, "/dev/full", "40"}, false},
      {"full device, bands", {e.path, "/dev/full", "1001"}, false},
      {"table for reading only", {e.path, dir + "/readonly.tab", "40"}, true},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    run_options one = with_env({"SEGDRMS_THREADS=1"});
    run_options many = with_env({"SEGDRMS_THREADS="});
    one.unprivileged = many.unprivileged = c.unprivileged;
    const run_result a = run_tool(c.args, one);
    const run_result b = run_tool(c.args, many);
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.err, a.err);
    EXPECT_EQ(std::count(a.err.begin(), a.err.end(), '\n'), 2) << a.err;
  }
  EXPECT_EQ(read_file(dir + "/readonly.tab"), "old\n");
}

}  // namespace
}  // namespace segdrms::e2e
