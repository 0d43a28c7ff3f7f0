// The forms a matrix can take, on every kernel path, against the scalar reference bit for
// bit: the condensed upper triangle, floats rounded from the doubles, the cross matrix of two
// sets of models, each segment pair's matrix beside the whole one, a table built a chunk of its
// pairs at a time when the storage allows no more, and a computation stopped between tasks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "matrix/deviation_matrix.h"
#include "matrix/dispatch.h"
#include "matrix/distance_table.h"
#include "store/coord_store.h"

namespace segdrms {
namespace {

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_inf = std::numeric_limits<double>::infinity();

bool same(double a, double b) {
  return std::isnan(a) ? std::isnan(b)
                       : std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// n models of `atoms` random atoms, a NaN and an infinity among them.
coord_store random_models(int n, int atoms, std::uint64_t seed) {
  coord_store coord(atoms, n);
  EXPECT_TRUE(coord.reserve(n));
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> spread(-40.0, 40.0);
  for (int m = 1; m <= n; ++m) {
    for (int k = 0; k < atoms * 3; ++k) coord.block(m)[k] = spread(engine);
  }
  if (n >= 4) coord.block(3)[4] = k_nan;
  if (n >= 6) coord.block(5)[7] = k_inf;
  return coord;
}

std::vector<kernel_path> paths() {
  std::vector<kernel_path> out;
  for (kernel_path p : k_kernel_paths) {
    if (available(p)) out.push_back(p);
  }
  return out;
}

segment_table table_of(const std::vector<segment>& runs, int atoms, int align = 1) {
  segment_table t;
  EXPECT_EQ(
      segment_table::make(runs.data(), static_cast<int>(runs.size()), atoms, t, nullptr, align),
      segment_error::none);
  return t;
}

// The reference's n x n square (row-major; it is symmetric).
std::vector<double> reference(const coord_store& coord, const segment_table& segments, int n) {
  std::vector<double> out(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  EXPECT_TRUE(compute_matrix_scalar(coord.view(), segments, n, out.data(), {}).ok());
  return out;
}

entry_sink square(void* data, int n, bool single = false) {
  entry_sink s;
  s.data = data;
  s.n = n;
  s.single = single;
  return s;
}

const std::vector<segment> k_runs = {{1, 9}, {12, 30}, {31, 33}, {40, 57}};
constexpr int k_atoms = 60;

TEST(MatrixForms, CondensedAndFloatEntriesAreTheSquaresOwn) {
  for (int n : {1, 2, 9, 70}) {
    const coord_store coord = random_models(n, k_atoms, 3 + static_cast<std::uint64_t>(n));
    const segment_table segments = table_of(k_runs, k_atoms);
    const std::vector<double> want = reference(coord, segments, n);
    for (kernel_path path : paths()) {
      SCOPED_TRACE(std::string(path_name(path)) + ", " + std::to_string(n) + " models");
      matrix_context ctx;
      ctx.path = path;
      ctx.threads = 3;
      std::vector<double> condensed(static_cast<std::size_t>(n * (n - 1) / 2), -1.0);
      entry_sink c = square(condensed.data(), n);
      c.shape = entry_sink::form::condensed;
      ASSERT_TRUE(compute_matrix(ctx, coord.view(), segments, n, c).ok());
      std::vector<float> single(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
      ASSERT_TRUE(
          compute_matrix(ctx, coord.view(), segments, n, square(single.data(), n, true)).ok());
      std::size_t at = 0;
      int bad = 0;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          const double w = want[static_cast<std::size_t>(i * n + j)];
          const float f = single[static_cast<std::size_t>(i * n + j)];
          if (!(std::isnan(w) ? std::isnan(f) : f == static_cast<float>(w))) ++bad;
          if (j > i && !same(condensed[at++], w)) ++bad;
        }
      }
      EXPECT_EQ(bad, 0);
      EXPECT_EQ(at, condensed.size());
    }
  }
}

// Models of a against models of b: each entry has the bits of the same pair's entry in the
// square of both sets together, on every path and thread count.
TEST(MatrixForms, TheCrossMatrixIsTheBlockOfTheWholeOne) {
  for (auto [rows, cols] : {std::pair{1, 1}, std::pair{3, 70}, std::pair{65, 9}}) {
    const int n = rows + cols;
    const coord_store coord = random_models(n, k_atoms, 40 + static_cast<std::uint64_t>(n));
    const segment_table segments = table_of(k_runs, k_atoms);
    const std::vector<double> want = reference(coord, segments, n);
    const coord_view all = coord.view();
    const coord_view b{all.model(rows + 1), cols, k_atoms};
    for (kernel_path path : paths()) {
      for (int threads : {1, 4}) {
        SCOPED_TRACE(std::string(path_name(path)) + ", " + std::to_string(rows) + " x " +
                     std::to_string(cols) + " on " + std::to_string(threads));
        matrix_context ctx;
        ctx.path = path;
        ctx.threads = threads;
        std::vector<double> out(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
        entry_sink s;
        s.data = out.data();
        s.shape = entry_sink::form::block;
        s.stride = cols;
        s.rows = rows;
        s.cols = cols;
        ASSERT_TRUE(compute_cross(ctx, all, rows, b, cols, segments, s).ok());
        int bad = 0;
        for (int i = 0; i < rows; ++i) {
          for (int j = 0; j < cols; ++j) {
            if (!same(out[static_cast<std::size_t>(i * cols + j)],
                      want[static_cast<std::size_t>(i * n + rows + j)]))
              ++bad;
          }
        }
        EXPECT_EQ(bad, 0);
      }
    }
  }
}

// Each segment pair's matrix, computed beside the whole one from one aligned table, is the
// matrix of that pair of segments alone; the whole one is unchanged by the alignment's gaps.
TEST(MatrixForms, EachSegmentPairsMatrixBesideTheWholeOne) {
  constexpr int n = 21;
  const coord_store coord = random_models(n, k_atoms, 9);
  const segment_table aligned = table_of(k_runs, k_atoms, k_pair_block);
  const std::vector<double> whole = reference(coord, table_of(k_runs, k_atoms), n);
  const int spans = aligned.spans();
  ASSERT_EQ(spans, 6);
  for (kernel_path path : paths()) {
    SCOPED_TRACE(path_name(path));
    matrix_context ctx;
    ctx.path = path;
    ctx.threads = 2;
    std::vector<std::vector<double>> pairs(static_cast<std::size_t>(spans),
                                           std::vector<double>(static_cast<std::size_t>(n * n)));
    std::vector<entry_sink> sinks;
    for (auto& p : pairs) sinks.push_back(square(p.data(), n));
    std::vector<double> out(static_cast<std::size_t>(n * n));
    ASSERT_TRUE(
        compute_matrix(ctx, coord.view(), aligned, n, square(out.data(), n), {}, sinks.data())
            .ok());
    int bad = 0;
    for (std::size_t k = 0; k < out.size(); ++k) bad += !same(out[k], whole[k]);
    int k = 0;
    for (std::size_t a = 0; a < k_runs.size(); ++a) {
      for (std::size_t b = a + 1; b < k_runs.size(); ++b, ++k) {
        const std::vector<double> alone =
            reference(coord, table_of({k_runs[a], k_runs[b]}, k_atoms), n);
        for (std::size_t e = 0; e < alone.size(); ++e) {
          bad += !same(pairs[static_cast<std::size_t>(k)][e], alone[e]);
        }
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

// With no storage beyond one distance per pair for each model, a table of padded blocks does
// not fit whole: it is built a chunk of runs at a time, each task's sums carried, and every
// form comes out with the same bits.
TEST(MatrixForms, ATableBuiltAChunkAtATimeGivesTheSameBits) {
  constexpr int atoms = 300;
  const std::vector<segment> runs = {{1, 40}, {41, 180}, {200, 300}};
  for (int n : {2, 9, 67}) {
    const coord_store coord = random_models(n, atoms, 70 + static_cast<std::uint64_t>(n));
    const segment_table segments = table_of(runs, atoms);
    const segment_table aligned = table_of(runs, atoms, k_pair_block);
    ASSERT_GT(run_count(segments), 3);
    const std::vector<double> want = reference(coord, segments, n);
    for (kernel_path path : paths()) {
      SCOPED_TRACE(std::string(path_name(path)) + ", " + std::to_string(n) + " models");
      matrix_context ctx;
      ctx.path = path;
      ctx.threads = 3;
      ctx.extra_storage = 0;
      std::vector<double> out(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
      ASSERT_TRUE(compute_matrix(ctx, coord.view(), segments, n, square(out.data(), n)).ok());
      EXPECT_LT(ctx.space.table_size, static_cast<std::size_t>(n * segments.npair()));
      int bad = 0;
      for (std::size_t k = 0; k < out.size(); ++k) bad += !same(out[k], want[k]);
      // The cross matrix of the first model against the rest, and the pairs' matrices.
      if (n > 2) {
        std::vector<double> cross(static_cast<std::size_t>(n - 1));
        entry_sink s;
        s.data = cross.data();
        s.shape = entry_sink::form::block;
        s.stride = n - 1;
        s.rows = 1;
        s.cols = n - 1;
        const coord_view all = coord.view();
        ASSERT_TRUE(
            compute_cross(ctx, all, 1, {all.model(2), n - 1, atoms}, n - 1, segments, s).ok());
        for (int j = 0; j < n - 1; ++j) {
          bad += !same(cross[static_cast<std::size_t>(j)], want[static_cast<std::size_t>(j + 1)]);
        }
      }
      std::vector<std::vector<double>> pairs(3, std::vector<double>(out.size()));
      std::vector<entry_sink> sinks;
      for (auto& p : pairs) sinks.push_back(square(p.data(), n));
      ASSERT_TRUE(
          compute_matrix(ctx, coord.view(), aligned, n, square(out.data(), n), {}, sinks.data())
              .ok());
      for (std::size_t k = 0; k < out.size(); ++k) bad += !same(out[k], want[k]);
      const std::vector<double> first_pair =
          reference(coord, table_of({runs[0], runs[1]}, atoms), n);
      for (std::size_t k = 0; k < out.size(); ++k) bad += !same(pairs[0][k], first_pair[k]);
      EXPECT_EQ(bad, 0);
    }
  }
}

// A stop asked before the computation skips every task; one asked as a row is announced
// skips the tasks not yet begun.
void stop_at_row_70(void* ctx, int row) noexcept {
  if (row == 70) static_cast<matrix_context*>(ctx)->watch.stop.store(true);
}

TEST(MatrixForms, AStopIsTakenBetweenTasks) {
  constexpr int n = 300;
  const coord_store coord = random_models(n, k_atoms, 12);
  const segment_table segments = table_of(k_runs, k_atoms);
  std::vector<double> out(static_cast<std::size_t>(n * n), -1.0);
  matrix_context ctx;
  ctx.path = best_path();
  ctx.threads = 1;
  ctx.watch.stop.store(true);
  ASSERT_TRUE(compute_matrix(ctx, coord.view(), segments, n, square(out.data(), n)).ok());
  EXPECT_EQ(ctx.watch.done.load(), 0);
  EXPECT_GT(ctx.watch.total.load(), 0);
  EXPECT_EQ(out.back(), -1.0);
  ctx.watch.stop.store(false);
  ASSERT_TRUE(
      compute_matrix(ctx, coord.view(), segments, n, square(out.data(), n), {stop_at_row_70, &ctx})
          .ok());
  EXPECT_GT(ctx.watch.done.load(), 0);
  EXPECT_LT(ctx.watch.done.load(), ctx.watch.total.load());
  ctx.watch.stop.store(false);
  ASSERT_TRUE(compute_matrix(ctx, coord.view(), segments, n, square(out.data(), n)).ok());
  EXPECT_EQ(ctx.watch.done.load(), ctx.watch.total.load());
}

}  // namespace
}  // namespace segdrms
