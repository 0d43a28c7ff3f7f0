// Every kernel path this machine runs, on any number of threads, against the scalar
// reference, bit for bit, on random full-precision ensembles with NaN and infinite
// coordinates; the order of the progress calls against the writes; threads that cannot be
// started; the bands of a count above 1000; and the choice of path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/platform.h"
#include "base/workers.h"
#include "matrix/deviation_matrix.h"
#include "matrix/dispatch.h"
#include "store/coord_store.h"

namespace segdrms {
namespace {

constexpr double k_inf = std::numeric_limits<double>::infinity();
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_unwritten = -1234.5;  // no entry can be negative

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
bool same(double a, double b) { return std::isnan(a) ? std::isnan(b) : bits(a) == bits(b); }
bool unwritten(double v) { return bits(v) == bits(k_unwritten); }

// Models of `atoms` atoms in a store, the segment table the kernels are run with, and the
// matrix they fill (n x n, first index fastest).
struct ensemble {
  coord_store coord;
  segment_table segments;
  int n = 0;
  std::vector<double> dist;

  explicit ensemble(int models, int atoms = k_max_ca) : coord(atoms, models) {
    EXPECT_TRUE(coord.reserve(models));
    EXPECT_EQ(segment_table::builtin(segments), segment_error::none);
  }
  double& x(int m, int p, int k) { return coord.block(m)[(p - 1) * 3 + k]; }
  double at(int i, int j) const { return dist[static_cast<std::size_t>((j - 1) * n + (i - 1))]; }
  void mark_unwritten(int count) {
    n = count;
    dist.assign(static_cast<std::size_t>(std::max(n, 0)) * static_cast<std::size_t>(std::max(n, 0)),
                k_unwritten);
  }
  std::vector<double> reference(int count) {
    mark_unwritten(count);
    EXPECT_TRUE(compute_matrix_scalar(coord.view(), segments, n, dist.data(), {}).ok());
    return dist;
  }
};

// n models of random coordinates at several scales; where n allows, a repeated model, an
// absent one, NaN and infinities of both signs (alone and against each other).
void fill_ensemble(ensemble& e, int n, std::uint64_t seed) {
  const int atoms = e.coord.atoms();
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> spread(-60.0, 60.0);
  const double scales[] = {1.0, 1.0, 1e-3, 1.0, 1e5};
  for (int m = 1; m <= n; ++m) {
    for (int k = 0; k < atoms * 3; ++k) e.coord.block(m)[k] = scales[(m - 1) % 5] * spread(engine);
  }
  const auto put = [&e, n, atoms](int m, int p, int k, double v) {
    if (m <= n && p <= atoms) e.x(m, p, k) = v;
  };
  if (n >= 3) std::copy(e.coord.block(1), e.coord.block(1) + atoms * 3, e.coord.block(3));
  put(4, 150, 1, k_nan);
  put(4, 30, 1, k_nan);
  put(6, 10, 0, k_inf);
  put(7, 10, 0, k_inf);
  put(7, 200, 2, -k_inf);
  put(7, 70, 2, -k_inf);
  put(9, 199, 0, -k_inf);
  if (n >= 11) std::fill(e.coord.block(11), e.coord.block(11) + atoms * 3, 0.0);
  put(12, 140, 0, k_nan);  // outside the built-in segments: no effect there
}

// What the progress calls saw: each must come in order, before any entry of its row that
// no earlier row holds is written, and, on one thread, at most 64 rows ahead of the
// finished ones (several threads may have several groups of 64 in work).
struct progress_log {
  int n = 0;
  int window = 64;
  std::vector<int> calls;
  int early_writes = 0;
  int unfinished_rows = 0;
};
progress_log* progress = nullptr;
ensemble* watched = nullptr;

void record_row(void*, int i) noexcept {
  const ensemble& e = *watched;
  progress->calls.push_back(i);
  for (int j = i; j <= progress->n; ++j) {
    if (!unwritten(e.at(i, j)) || !unwritten(e.at(j, i))) ++progress->early_writes;
  }
  const int done = i - progress->window;
  if (progress->window > 0 && done >= 1) {
    for (int j = 1; j <= progress->n; ++j) {
      if (unwritten(e.at(done, j))) {
        ++progress->unfinished_rows;
        break;
      }
    }
  }
}

void run_logged(ensemble& e, kernel_path path, int n, int threads) {
  progress_log seen;
  seen.n = n;
  seen.window = threads == 1 ? 64 : 0;
  progress = &seen;
  watched = &e;
  e.mark_unwritten(n);
  matrix_context ctx;
  ctx.path = path;
  ctx.threads = threads;
  entry_sink sink;
  sink.data = e.dist.data();
  sink.n = n;
  EXPECT_TRUE(compute_matrix(ctx, e.coord.view(), e.segments, n, sink, {record_row, nullptr}).ok());
  progress = nullptr;
  watched = nullptr;
  std::vector<int> rows(static_cast<std::size_t>(std::max(n, 0)));
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = static_cast<int>(r) + 1;
  EXPECT_EQ(seen.calls, rows) << path_name(path);
  EXPECT_EQ(seen.early_writes, 0) << path_name(path);
  EXPECT_EQ(seen.unfinished_rows, 0) << path_name(path);
}

// Every entry of the ensemble's matrix against the reference's bits.
int mismatches(const ensemble& e, const std::vector<double>& reference, kernel_path path) {
  int count = 0;
  for (int i = 1; i <= e.n; ++i) {
    for (int j = 1; j <= e.n; ++j) {
      const double want = reference[static_cast<std::size_t>((j - 1) * e.n + (i - 1))];
      if (!same(e.at(i, j), want) && count++ < 5) {
        ADD_FAILURE() << path_name(path) << " n=" << e.n << " dist(" << i << "," << j
                      << ") = " << e.at(i, j) << ", reference " << want;
      }
    }
  }
  return count;
}

std::vector<kernel_path> paths() {
  std::vector<kernel_path> out;
  for (kernel_path p : k_kernel_paths) {
    if (available(p)) out.push_back(p);
  }
  return out;
}

// One thread, two, an odd count and the machine's own.
const int k_thread_counts[] = {1, 2, 3, usable_cpus()};

class KernelAgreement : public ::testing::TestWithParam<int> {};

TEST_P(KernelAgreement, EveryPathOnEveryThreadCountGivesTheReferenceBits) {
  const int n = GetParam();
  ensemble e(std::max(n, 1));
  fill_ensemble(e, n, 1000 + static_cast<std::uint64_t>(n));
  const std::vector<double> reference = e.reference(n);
  for (kernel_path path : paths()) {
    for (int threads : k_thread_counts) {
      SCOPED_TRACE(std::string(path_name(path)) + " on " + std::to_string(threads) + " threads");
      run_logged(e, path, n, threads);
      EXPECT_EQ(mismatches(e, reference, path), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, KernelAgreement,
                         ::testing::Values(0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 100,
                                           129, 136),
                         [](const auto& case_info) {
                           return std::to_string(case_info.param).insert(0, "models");
                         });

// Segment tables other than the tool's, for models of other sizes: pair counts that are no
// multiple of the kernels' run of 128 pairs, two segments, runs out of order.
struct table_case {
  const char* name;
  int atoms;
  std::vector<segment> runs;
};

void PrintTo(const table_case& c, std::ostream* out) { *out << c.name; }

class KernelSegments : public ::testing::TestWithParam<table_case> {};

TEST_P(KernelSegments, EveryPathGivesTheReferenceBitsForAnyTable) {
  const table_case& c = GetParam();
  for (int n : {1, 9, 70}) {
    ensemble e(n, c.atoms);
    ASSERT_EQ(
        segment_table::make(c.runs.data(), static_cast<int>(c.runs.size()), c.atoms, e.segments),
        segment_error::none);
    fill_ensemble(e, n, 77 + static_cast<std::uint64_t>(n));
    const std::vector<double> reference = e.reference(n);
    for (kernel_path path : paths()) {
      for (int threads : {1, 3}) {
        SCOPED_TRACE(std::string(path_name(path)) + ", " + std::to_string(n) + " models, " +
                     std::to_string(threads) + " threads");
        run_logged(e, path, n, threads);
        EXPECT_EQ(mismatches(e, reference, path), 0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, KernelSegments,
    ::testing::Values(table_case{"three_runs", 214, {{1, 50}, {60, 120}, {130, 214}}},
                      table_case{"two_runs", 214, {{1, 100}, {101, 214}}},
                      table_case{"few_pairs", 30, {{1, 7}, {20, 25}}},
                      table_case{"out_of_order", 76, {{40, 76}, {1, 12}, {20, 30}}},
                      table_case{"four_runs", 500, {{1, 3}, {100, 250}, {260, 261}, {400, 500}}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Entry (i, j) from the reference's own distances of the models, summed here in pair order.
struct sampled_reference {
  std::vector<double> d;
  sampled_reference(const ensemble& e, int n) : d(static_cast<std::size_t>(n) * k_npair) {
    for (int m = 1; m <= n; ++m) {
      model_distances(e.coord.view(), e.segments, m, &d[static_cast<std::size_t>(m - 1) * k_npair]);
    }
  }
  double entry(int i, int j) const {
    const double* di = &d[static_cast<std::size_t>(i - 1) * k_npair];
    const double* dj = &d[static_cast<std::size_t>(j - 1) * k_npair];
    double sum = 0.0;
    for (int t = 0; t < k_npair; ++t) {
      const double dev = std::fabs(dj[t] - di[t]);
      sum += dev * dev;
    }
    return std::sqrt(sum / 4480.0);
  }
};

// The tool's whole-table count: the last table block and a short last group. Sampled rows
// against the reference's own distances.
TEST(KernelAgreement, FullCapacityOnSampledRows) {
  constexpr int n = 1000;
  ensemble e(n);
  fill_ensemble(e, n, 77);
  const sampled_reference ref(e, n);
  for (kernel_path path : paths()) {
    run_logged(e, path, n, usable_cpus());
    int count = 0;
    for (int i : {1, 4, 6, 7, 64, 65, 511, 960, 993, 1000}) {
      for (int j = 1; j <= n; ++j) {
        const double want = ref.entry(i, j);
        if ((!same(e.at(i, j), want) || !same(e.at(j, i), want)) && count++ < 5) {
          ADD_FAILURE() << path_name(path) << " dist(" << i << "," << j << ") = " << e.at(i, j)
                        << ", dist(" << j << "," << i << ") = " << e.at(j, i) << ", reference "
                        << want;
        }
      }
    }
    EXPECT_EQ(count, 0) << path_name(path);
  }
}

// Threads refused by the platform after the first `allowed` are left out: the workers that
// run take every task, and the bits and the order of the rows stay the same.
int allowed = 0;
int refuse_after_allowed(pthread_t* thread, void* (*body)(void*), void* arg) {
  if (allowed == 0) return EAGAIN;
  --allowed;
  return platform::real().thread_create(thread, body, arg);
}

TEST(KernelThreads, RefusedThreadsLeaveTheSameBits) {
  constexpr int n = 200;
  ensemble e(n);
  fill_ensemble(e, n, 5);
  const std::vector<double> reference = e.reference(n);
  for (int granted : {0, 1, 4}) {
    stop_workers();
    allowed = granted;
    platform::sys().thread_create = refuse_after_allowed;
    run_logged(e, best_path(), n, 8);
    platform::sys().thread_create = platform::real().thread_create;
    EXPECT_EQ(mismatches(e, reference, best_path()), 0) << granted << " threads granted";
  }
  stop_workers();
}

// A count above 1000: every band, a full one and the short last one, against the
// reference on every path, on one thread and on several; nothing written past the band.
TEST(KernelBands, BandsGiveTheReferenceBits) {
  constexpr int n = 1000 + k_band_rows / 2 + 3;
  constexpr auto width = static_cast<std::size_t>(n);
  ensemble e(n);
  fill_ensemble(e, n, 11);
  e.x(n - 1, 4, 1) = k_nan;
  // The sampled rows of each band, from the reference, once for every path.
  const sampled_reference ref(e, n);
  std::vector<std::vector<double>> want;
  std::vector<int> sampled;
  for (int first = 1; first <= n; first += k_band_rows) {
    const int rows = std::min(k_band_rows, n - first + 1);
    for (int i : {first, first + 1, first + 63, first + 64, first + rows - 1}) {
      if (i >= first + rows) continue;
      sampled.push_back(i);
      want.emplace_back();
      for (int j = 1; j <= n; ++j) want.back().push_back(ref.entry(i, j));
    }
  }
  const std::size_t band_size = static_cast<std::size_t>(k_band_rows) * width;
  std::vector<double> band(band_size + 8);
  for (kernel_path path : paths()) {
    for (int threads : {1, 3}) {
      matrix_context ctx;
      ctx.path = path;
      ctx.threads = threads;
      band_plan plan;
      ASSERT_TRUE(plan.begin(ctx, e.coord.view(), e.segments, n).ok());
      int mismatches = 0;
      for (int first = 1; first <= n; first += k_band_rows) {
        const int rows = std::min(k_band_rows, n - first + 1);
        std::fill(band.begin(), band.end(), k_unwritten);
        // Every task of the band, every column, on the threads.
        task_counter tasks(plan.task_count(first, rows, false));
        auto body = [&](int) {
          for (int k; (k = tasks.take()) >= 0;)
            plan.run_task(first, rows, false, k, band.data(), n, 1);
        };
        run_on_threads(threads, body);
        for (std::size_t s = 0; s < sampled.size(); ++s) {
          const int i = sampled[s];
          if (i < first || i >= first + rows) continue;
          for (int j = 1; j <= n; ++j) {
            const double got =
                band[static_cast<std::size_t>(i - first) * width + static_cast<std::size_t>(j - 1)];
            if (!same(got, want[s][static_cast<std::size_t>(j - 1)]) && mismatches++ < 5) {
              ADD_FAILURE() << path_name(path) << " dist(" << i << "," << j << ") = " << got;
            }
          }
        }
        const std::size_t used = static_cast<std::size_t>(rows) * width;
        EXPECT_EQ(std::count_if(band.begin() + static_cast<std::ptrdiff_t>(used), band.end(),
                                [](double v) { return !unwritten(v); }),
                  0)
            << "written past the band at row " << first;
      }
      EXPECT_EQ(mismatches, 0) << path_name(path) << " on " << threads << " threads";
    }
  }
}

TEST(KernelChoice, ForcedPathsFallBackToTheBest) {
  const kernel_path best = best_path();
  EXPECT_TRUE(available(best));
  EXPECT_TRUE(available(kernel_path::lanes));
  const kernel_path widest = available(kernel_path::avx512) ? kernel_path::avx512
                             : available(kernel_path::avx2) ? kernel_path::avx2
                                                            : kernel_path::lanes;
  EXPECT_EQ(best, widest);
  EXPECT_EQ(pick_path(nullptr), best);
  EXPECT_EQ(pick_path(""), best);
  EXPECT_EQ(pick_path("AVX2"), best);
  EXPECT_EQ(pick_path("lanes"), kernel_path::lanes);
  // The older name of the portable kernel.
  EXPECT_EQ(pick_path("scalar"), kernel_path::lanes);
  for (kernel_path p : {kernel_path::avx2, kernel_path::avx512}) {
    EXPECT_EQ(pick_path(path_name(p)), available(p) ? p : best) << path_name(p);
  }
}

// The instruction sets the compiler's own probe reports bound what the paths may claim.
TEST(KernelChoice, PathsNeedTheirInstructions) {
  if (available(kernel_path::avx2)) {
    EXPECT_TRUE(__builtin_cpu_supports("avx2"));
    EXPECT_TRUE(__builtin_cpu_supports("fma"));
  }
  if (available(kernel_path::avx512)) {
    EXPECT_TRUE(available(kernel_path::avx2));
    EXPECT_TRUE(__builtin_cpu_supports("avx512f"));
    EXPECT_TRUE(__builtin_cpu_supports("avx512dq"));
    EXPECT_TRUE(__builtin_cpu_supports("avx512vl"));
  }
}

}  // namespace
}  // namespace segdrms
