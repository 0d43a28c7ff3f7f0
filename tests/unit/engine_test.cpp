// The engine library: a PDB file read and its matrix edited give the tool's own table byte
// for byte; any segment table; the table read back; and every argument it refuses.
#include "segdrms/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/platform.h"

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
  context ctx(3, nullptr);
  EXPECT_TRUE(edit_table(ctx, values.data(), n, text.data()).ok());
  return text;
}

engine_status matrix_of(const double* coords, int models, int atoms, const segment_run* runs,
                        int run_count, double* out) {
  context ctx(1, nullptr);
  matrix_output o;
  o.data = out;
  return compute_matrix(ctx, coords, models, atoms, runs, run_count, o);
}

TEST(Engine, AFileReadAndItsMatrixEditedOrWrittenGiveTheToolsTable) {
  // 12 models of a 10-model file: serials 11 and 12 are all zeros, as in the tool.
  context ctx(4, nullptr);
  for (int n : {10, 12}) {
    pdb_models models;
    ASSERT_TRUE(models.read(ctx, k_example.c_str(), n).ok());
    ASSERT_EQ(models.models(), n);
    std::vector<double> matrix(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    const engine_status s = matrix_of(models.data(), n, pdb_models::atoms_per_model,
                                      k_builtin_segments, k_builtin_segment_count, matrix.data());
    ASSERT_TRUE(s.ok()) << s.message;
    const std::string want = tool_table(k_example, n);
    EXPECT_EQ(edited(matrix, n), want) << n << " models";
    // The table written to a descriptor, from the coordinates and from the matrix.
    for (bool from_values : {false, true}) {
      temp_file out;
      const int fd = ::open(out.path.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      const engine_status w =
          from_values ? write_table_values(ctx, fd, matrix.data(), n)
                      : write_table(ctx, fd, models.data(), n, pdb_models::atoms_per_model,
                                    k_builtin_segments, k_builtin_segment_count);
      ::close(fd);
      ASSERT_TRUE(w.ok()) << w.message;
      EXPECT_EQ(read_bytes(out.path), want) << n << " models, from values " << from_values;
    }
  }
}

// The matrix's values written to a descriptor, in every form, are the bytes compute_matrix
// puts in memory: whole up to 1000 models, in row bands beyond.
TEST(Engine, TheValuesWrittenAreTheMatrixBytes) {
  context ctx(3, nullptr);
  const segment_run runs[] = {{1, 20}, {30, 48}};
  for (int n : {7, 1300}) {
    std::vector<double> coords(static_cast<std::size_t>(n) * 50 * 3);
    for (std::size_t k = 0; k < coords.size(); ++k) {
      coords[k] = std::cos(static_cast<double>(k) * 1.3) * 9.0 + static_cast<double>(k % 11);
    }
    coords[100] = std::numeric_limits<double>::quiet_NaN();
    for (bool single : {false, true}) {
      for (bool condensed : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << n << " models, single " << single << ", condensed " << condensed);
        const auto un = static_cast<std::size_t>(n);
        const std::size_t entries = condensed ? un * (un - 1) / 2 : un * un;
        std::string want(entries * (single ? sizeof(float) : sizeof(double)), '\0');
        matrix_output o;
        o.data = want.data();
        o.single = single;
        o.condensed = condensed;
        ASSERT_TRUE(compute_matrix(ctx, coords.data(), n, 50, runs, 2, o).ok());
        temp_file out;
        const int fd = ::open(out.path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        const engine_status s =
            write_values(ctx, fd, coords.data(), n, 50, runs, 2, single, condensed);
        ::close(fd);
        ASSERT_TRUE(s.ok()) << s.message;
        EXPECT_TRUE(read_bytes(out.path) == want);
      }
    }
  }
}

TEST(Engine, ATableRefusedByItsDescriptorKeepsTheErrorNumber) {
  context ctx(1, nullptr);
  const std::vector<double> values(4, 1.0);
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  engine_status s = write_table_values(ctx, full, values.data(), 2);
  ::close(full);
  EXPECT_EQ(s.what, engine_status::kind::os);
  EXPECT_EQ(s.error_number, ENOSPC);
  const int read_only = ::open(k_example.c_str(), O_RDONLY);
  s = write_table_values(ctx, read_only, values.data(), 2);
  ::close(read_only);
  EXPECT_EQ(s.what, engine_status::kind::os);
  EXPECT_EQ(s.error_number, EBADF);
}

TEST(Engine, WithoutACountTheFileGivesItsHighestSerial) {
  temp_file f;
  std::ofstream(f.path) << "MODEL        3\n"
                           "ATOM      1  CA  ALA A   1       1.000   2.000   3.000\n"
                           "MODEL        7\n"
                           "ENDMDL\n";
  pdb_models models;
  context ctx(1, nullptr);
  ASSERT_TRUE(models.read(ctx, f.path.c_str(), 0).ok());
  // Serial 7 holds no CA record: the highest serial stored is 3.
  ASSERT_EQ(models.models(), 3);
  const double* third = models.data() + 2 * pdb_models::atoms_per_model * 3;
  EXPECT_EQ(third[0], 1.0);
  EXPECT_EQ(third[2], 3.0);
  EXPECT_EQ(models.data()[0], 0.0);
}

TEST(Engine, InputFailuresSayWhyAndKeepTheErrorNumber) {
  pdb_models models;
  context ctx(1, nullptr);
  engine_status s = models.read(ctx, "/nonexistent/x.pdb", 0);
  EXPECT_EQ(s.what, engine_status::kind::os);
  EXPECT_EQ(s.error_number, ENOENT);
  EXPECT_STREQ(s.message, std::strerror(ENOENT));
  s = models.read(ctx, SEGDRMS_SOURCE_DIR, 0);
  EXPECT_EQ(s.what, engine_status::kind::os);
  EXPECT_EQ(s.error_number, EISDIR);
  temp_file f;
  std::ofstream(f.path)
      << "MODEL        1\nATOM      1  CA  ALA A   1       1.0x0   2.000   3.000\n";
  s = models.read(ctx, f.path.c_str(), 0);
  EXPECT_EQ(s.what, engine_status::kind::input);
  EXPECT_STREQ(s.message,
               "Bad value during floating point read (in the coordinates of a CA record)");
  EXPECT_EQ(models.models(), 0);
}

// The engine's reads go through the platform's calls: a refused one reaches the caller with
// its error number (the tool's own scan takes it as the end of the file).
TEST(Engine, ARefusedReadReachesTheCaller) {
  pdb_models models;
  context ctx(1, nullptr);
  platform::sys().read = [](int, void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  const engine_status s = models.read(ctx, k_example.c_str(), 0);
  table_file table;
  temp_file f;
  std::ofstream(f.path, std::ios::binary) << edited({0.0}, 1);
  const engine_status opened = table.open(f.path.c_str());
  std::vector<double> back(1);
  const engine_status t = table.read(ctx, back.data());
  platform::sys().read = platform::real().read;
  EXPECT_EQ(s.what, engine_status::kind::os);
  EXPECT_EQ(s.error_number, EIO);
  ASSERT_TRUE(opened.ok()) << opened.message;
  EXPECT_EQ(t.what, engine_status::kind::os);
  EXPECT_EQ(t.error_number, EIO);
}

// A path longer than the tool's 255 bytes is read whole.
TEST(Engine, PathsOfAnyLength) {
  std::string dir = "/tmp/segdrms-engine-long";
  std::string path = dir;
  ::mkdir(dir.c_str(), 0700);
  std::vector<std::string> made;
  while (path.size() < 400) {
    path += "/" + std::string(60, 'd');
    ::mkdir(path.c_str(), 0700);
    made.push_back(path);
  }
  const std::string file = path + "/models.pdb";
  std::ofstream(file) << read_bytes(k_example);
  context ctx(2, nullptr);
  pdb_models models;
  const engine_status s = models.read(ctx, file.c_str(), 0);
  std::remove(file.c_str());
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
  ::rmdir(dir.c_str());
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(models.models(), 10);
}

// The MODEL serials a file gives that are not stored, and those it gives twice, are named.
TEST(Engine, SerialsNotStoredOrGivenTwiceAreNoted) {
  temp_file f;
  std::ofstream(f.path) << "MODEL        0\n"
                           "MODEL        1\n"
                           "ATOM      1  CA  ALA A   1       1.000   2.000   3.000\n"
                           "MODEL        2\n"
                           "MODEL        1\n"
                           "MODEL       -4\n"
                           "MODEL        3\n"
                           "MODEL        2\n";
  context ctx(1, nullptr);
  pdb_models models;
  ASSERT_TRUE(models.read(ctx, f.path.c_str(), 2).ok());
  ASSERT_EQ(models.unstored_count(), 3);
  EXPECT_EQ(std::vector<int>(models.unstored(), models.unstored() + 3),
            (std::vector<int>{0, -4, 3}));
  ASSERT_EQ(models.repeated_count(), 2);
  EXPECT_EQ(std::vector<int>(models.repeated(), models.repeated() + 2), (std::vector<int>{1, 2}));
  // Without a count, serials up to the capacity are stored.
  ASSERT_TRUE(models.read(ctx, f.path.c_str(), 0).ok());
  EXPECT_EQ(models.unstored_count(), 2);
  EXPECT_EQ(models.models(), 1);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

// The address space this process holds now, in bytes.
long address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7) * 1024L;
  }
  return -1;
}

// The matrix of the models in a child process whose address space may grow by `allowed`
// bytes at most; true when it succeeds and gives `want`'s bits.
bool matrix_within(const std::vector<double>& coords, int models, int atoms,
                   const std::vector<segment_run>& runs, long allowed,
                   const std::vector<double>& want) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // One thread: the pool's threads of the parent do not exist here.
    context ctx(1, nullptr);
    std::vector<double> out(static_cast<std::size_t>(models * models), -1.0);
    const rlimit limit{static_cast<rlim_t>(address_space() + allowed),
                       static_cast<rlim_t>(address_space() + allowed)};
    ::setrlimit(RLIMIT_AS, &limit);
    matrix_output o;
    o.data = out.data();
    const engine_status s = compute_matrix(ctx, coords.data(), models, atoms, runs.data(),
                                           static_cast<int>(runs.size()), o);
    const bool same = std::memcmp(out.data(), want.data(), out.size() * sizeof(double)) == 0;
    ::_exit(s.ok() ? (same ? 0 : 3) : 2);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  EXPECT_TRUE(WIFEXITED(raw)) << "ended by a signal";
  EXPECT_EQ(WEXITSTATUS(raw), 0) << "2: refused, 3: other bits";
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

// Two models of 14,000 atoms in two segments of 7000: 49 million pairs. Beyond the result and
// the coordinates the engine takes at most one distance per pair for each model and 256 MB,
// and where even that is refused, it takes the pairs a chunk at a time within 256 MB: the
// same bits every time.
TEST(Engine, StorageGrowsWithTheModelsGivenNotWithTheirPadding) {
  if (k_sanitized) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  constexpr int models = 2;
  constexpr int atoms = 14000;
  std::vector<double> coords(static_cast<std::size_t>(models) * atoms * 3);
  for (std::size_t k = 0; k < coords.size(); ++k) {
    coords[k] = std::sin(static_cast<double>(k) * 0.7) * 20.0 + static_cast<double>(k % 7);
  }
  const std::vector<segment_run> runs = {{1, 7000}, {7001, 14000}};
  std::vector<double> want(4);
  ASSERT_TRUE(matrix_of(coords.data(), models, atoms, runs.data(), 2, want.data()).ok());
  EXPECT_GT(want[1], 0.0);
  constexpr long k_slack = 32L << 20;  // the allocator's own bookkeeping
  const long pairs = 7000L * 7000L;
  EXPECT_TRUE(matrix_within(coords, models, atoms, runs,
                            models * pairs * 8 + (256L << 20) + k_slack, want));
  EXPECT_TRUE(matrix_within(coords, models, atoms, runs, (256L << 20) + k_slack, want));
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
    const engine_status s = matrix_of(coords.data(), c.models, c.atoms, c.runs.data(),
                                      static_cast<int>(c.runs.size()), out.data());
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
  ASSERT_TRUE(matrix_of(coords.data(), 2, 4, runs, 2, out.data()).ok());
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
  context ctx(2, nullptr);
  table_file table;
  ASSERT_TRUE(table.open(f.path.c_str()).ok());
  ASSERT_EQ(table.models(), 3);
  std::vector<double> back(9);
  const engine_status s = table.read(ctx, back.data());
  ASSERT_TRUE(s.ok()) << s.message;
  // Asterisks, a value too large for the field, read as +Infinity.
  const std::vector<double> want = {0.0,   1.234568, k_nan,        k_inf, -k_inf,
                                    k_inf, -0.0,     99999.999999, 7.5};
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (std::isnan(want[k])) {
      EXPECT_TRUE(std::isnan(back[k])) << k;
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(back[k]), std::bit_cast<std::uint64_t>(want[k])) << k;
    }
  }
  // A file of the wrong size, and a line out of place, are no table.
  std::ofstream(f.path, std::ios::binary) << text.substr(0, 200);
  EXPECT_EQ(table.open(f.path.c_str()).what, engine_status::kind::input);
  std::string swapped = text;
  swapped.replace(25, 25, text.substr(50, 25));
  std::ofstream(f.path, std::ios::binary) << swapped;
  ASSERT_TRUE(table.open(f.path.c_str()).ok());
  const engine_status bad = table.read(ctx, back.data());
  EXPECT_EQ(bad.what, engine_status::kind::input);
  EXPECT_NE(std::string(bad.message).find("line 2 is no table line"), std::string::npos)
      << bad.message;
  EXPECT_EQ(table.open("/nonexistent/t.tab").error_number, ENOENT);
}

}  // namespace
}  // namespace segdrms::engine
