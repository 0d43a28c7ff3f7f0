// The bands of a count above 1000: entries computed once and read back mirrored give the
// same table, byte for byte, as every band computing all its columns, on any thread count;
// the choice between them follows the storage bound.
#include "engine/band_run.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <random>
#include <string>

#include "base/byte_stream.h"

namespace segdrms {
namespace {

// A stream into a memory file, as connecting a new regular file leaves it.
struct memory_table {
  byte_stream s;
  memory_table() {
    s.fd = ::memfd_create("segdrms-bands", 0);
    s.buffered = true;
    s.seekable = true;
    s.at_end = true;
    s.refusal_is_failure = true;
    EXPECT_GE(s.fd, 0);
    EXPECT_TRUE(obtain_stream_storage(s));
  }
  ~memory_table() { ::close(s.fd); }
  std::string bytes() {
    EXPECT_TRUE(write_out(s).ok());
    const off_t size = ::lseek(s.fd, 0, SEEK_END);
    std::string out(static_cast<std::size_t>(size), '\0');
    EXPECT_EQ(::pread(s.fd, out.data(), out.size(), 0), size);
    return out;
  }
};

// The rows announced, in order.
void count_row(void* seen, int row) noexcept {
  int& last = *static_cast<int*>(seen);
  if (row == last + 1) last = row;
}

std::string table_of(const coord_store& coord, const segment_table& segments, int n, int threads,
                     band_mode mode, const row_output& out = {}) {
  memory_table table;
  matrix_context ctx;
  ctx.path = kernel_path::avx512;
  ctx.threads = threads;
  int announced = 0;
  EXPECT_TRUE(
      write_bands(ctx, table.s, {count_row, &announced}, coord.view(), segments, n, out, mode)
          .ok());
  EXPECT_EQ(announced, n);
  return table.bytes();
}

TEST(BandRun, MirroredBandsGiveTheTableOfBandsOfAllColumns) {
  for (int n : {1001, 1300}) {
    coord_store coord(k_max_ca, n);
    ASSERT_TRUE(coord.reserve(n));
    std::mt19937_64 engine(static_cast<std::uint64_t>(n));
    std::uniform_real_distribution<double> spread(-30.0, 30.0);
    for (int m = 1; m <= n; ++m) {
      for (int k = 0; k < k_max_ca * 3; ++k) coord.block(m)[k] = spread(engine);
    }
    coord.block(n - 2)[7] = std::numeric_limits<double>::quiet_NaN();
    segment_table segments;
    ASSERT_EQ(segment_table::builtin(segments), segment_error::none);
    const std::string all = table_of(coord, segments, n, 3, band_mode::all_columns);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 25);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << n << " models, " << threads << " threads");
      EXPECT_TRUE(table_of(coord, segments, n, threads, band_mode::mirrored) == all);
    }
    // The values of the rows, as doubles or floats, whole or right of the diagonal.
    if (n != 1300) continue;
    for (bool single : {false, true}) {
      for (bool condensed : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << n << " models, single " << single << ", condensed " << condensed);
        const row_output values{row_output::form::values, single, condensed};
        const std::string every = table_of(coord, segments, n, 2, band_mode::all_columns, values);
        const auto un = static_cast<std::size_t>(n);
        EXPECT_EQ(every.size(), (condensed ? un * (un - 1) / 2 : un * un) *
                                    (single ? sizeof(float) : sizeof(double)));
        EXPECT_TRUE(table_of(coord, segments, n, 3, band_mode::mirrored, values) == every);
      }
    }
  }
}

// The bound holds for the address space the bands take, which is never less than the
// resident memory: mirrored where their storage fits it, every column (which always fits it)
// beyond.
TEST(BandRun, TheStorageBoundChoosesMirroredBandsWhereTheirAddressSpaceFitsIt) {
  segment_table segments;
  ASSERT_EQ(segment_table::builtin(segments), segment_error::none);
  int last_mirrored = 0;
  for (int n = 1001; n <= 99999; n += 1 + n / 50) {
    const bool mirrored = bands_are_mirrored(n, segments, 16);
    EXPECT_EQ(mirrored, band_storage(n, segments, 16, true) <= band_storage_bound(n)) << n;
    EXPECT_LE(band_storage(n, segments, 16, false), band_storage_bound(n)) << n;
    if (mirrored) last_mirrored = n;
  }
  EXPECT_TRUE(bands_are_mirrored(1001, segments, 16));
  EXPECT_GT(last_mirrored, 8000);
  EXPECT_LT(last_mirrored, 10000);
  EXPECT_FALSE(bands_are_mirrored(99999, segments, 16));
}

}  // namespace
}  // namespace segdrms
