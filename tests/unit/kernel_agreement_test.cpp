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

void mark_unwritten() { std::fill(dist, dist + sizeof dist / sizeof(double), k_unwritten); }

// n models of random coordinates at several scales; where n allows, a repeated model, an
// absent one, NaN and infinities of both signs (alone and against each other).
void fill_ensemble(int n, std::uint64_t seed) {
  std::fill(&coord[0][0][0], &coord[0][0][0] + sizeof coord / sizeof(double), 0.0);
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> spread(-60.0, 60.0);
  const double scales[] = {1.0, 1.0, 1e-3, 1.0, 1e5};
  for (int m = 0; m < n; ++m) {
    for (auto& atom : coord[m]) {
      for (double& x : atom) x = scales[m % 5] * spread(engine);
    }
  }
  const auto put = [n](int m, int p, int k, double v) {
    if (m <= n) coord[m - 1][p - 1][k] = v;
  };
  if (n >= 3) std::copy(&coord[0][0][0], &coord[0][0][0] + k_max_ca * 3, &coord[2][0][0]);
  put(4, 150, 1, k_nan);
  put(6, 10, 0, k_inf);
  put(7, 10, 0, k_inf);
  put(7, 200, 2, -k_inf);
  put(9, 199, 0, -k_inf);
  if (n >= 11) std::fill(&coord[10][0][0], &coord[10][0][0] + k_max_ca * 3, 0.0);
  put(12, 140, 0, k_nan);  // outside the segments: no effect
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

void record_row(int i) {
  progress->calls.push_back(i);
  for (int j = i; j <= progress->n; ++j) {
    if (!unwritten(dist_at(i, j)) || !unwritten(dist_at(j, i))) ++progress->early_writes;
  }
  const int done = i - progress->window;
  if (progress->window > 0 && done >= 1) {
    for (int j = 1; j <= progress->n; ++j) {
      if (unwritten(dist_at(done, j))) {
        ++progress->unfinished_rows;
        break;
      }
    }
  }
}

void run_logged(kernel_path path, int n, int threads) {
  progress_log seen;
  seen.n = n;
  seen.window = threads == 1 ? 64 : 0;
  progress = &seen;
  mark_unwritten();
  EXPECT_TRUE(compute_matrix_with(path, n, record_row, threads));
  progress = nullptr;
  std::vector<int> rows(static_cast<std::size_t>(std::max(n, 0)));
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = static_cast<int>(r) + 1;
  EXPECT_EQ(seen.calls, rows) << path_name(path);
  EXPECT_EQ(seen.early_writes, 0) << path_name(path);
  EXPECT_EQ(seen.unfinished_rows, 0) << path_name(path);
  int outside = 0;
  for (int j = 1; j <= k_max_models; ++j) {
    for (int i = j <= n ? n + 1 : 1; i <= k_max_models; ++i)
      outside += unwritten(dist_at(i, j)) ? 0 : 1;
  }
  EXPECT_EQ(outside, 0) << path_name(path) << ": entries beyond row or column " << n << " written";
}

std::vector<kernel_path> paths() {
  std::vector<kernel_path> out;
  for (kernel_path p : k_kernel_paths) {
    if (available(p)) out.push_back(p);
  }
  return out;
}

// One thread, two, an odd count and the machine's own.
const int k_thread_counts[] = {1, 2, 3, thread_count()};

void no_progress(int) {}

class KernelAgreement : public ::testing::TestWithParam<int> {};

TEST_P(KernelAgreement, EveryPathOnEveryThreadCountGivesTheReferenceBits) {
  const int n = GetParam();
  fill_ensemble(n, 1000 + static_cast<std::uint64_t>(n));
  mark_unwritten();
  compute_matrix_scalar(n, no_progress);
  const std::vector<double> reference(dist, dist + sizeof dist / sizeof(double));
  for (kernel_path path : paths()) {
    for (int threads : k_thread_counts) {
      SCOPED_TRACE(std::string(path_name(path)) + " on " + std::to_string(threads) + " threads");
      run_logged(path, n, threads);
      int mismatches = 0;
      for (int i = 1; i <= k_max_models; ++i) {
        for (int j = 1; j <= k_max_models; ++j) {
          const double want = reference[static_cast<std::size_t>((j - 1) * k_max_models + (i - 1))];
          if (!same(dist_at(i, j), want) && mismatches++ < 5) {
            ADD_FAILURE() << path_name(path) << " n=" << n << " dist(" << i << "," << j
                          << ") = " << dist_at(i, j) << ", reference " << want;
          }
        }
      }
      EXPECT_EQ(mismatches, 0) << path_name(path);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, KernelAgreement,
                         ::testing::Values(0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 100,
                                           129, 136),
                         [](const auto& case_info) {
                           return std::to_string(case_info.param).insert(0, "models");
                         });

// Entry (i, j) from the reference's own distances of the models, summed here in pair order.
struct sampled_reference {
  std::vector<double> d;
  explicit sampled_reference(int n) : d(static_cast<std::size_t>(n) * k_npair) {
    for (int m = 1; m <= n; ++m) model_distances(m, &d[static_cast<std::size_t>(m - 1) * k_npair]);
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

// The whole store: the last table block and a short last group. Sampled rows against the
// reference's own distances.
TEST(KernelAgreement, FullCapacityOnSampledRows) {
  fill_ensemble(k_max_models, 77);
  const sampled_reference ref(k_max_models);
  for (kernel_path path : paths()) {
    run_logged(path, k_max_models, thread_count());
    int mismatches = 0;
    for (int i : {1, 4, 6, 7, 64, 65, 511, 960, 993, 1000}) {
      for (int j = 1; j <= k_max_models; ++j) {
        const double want = ref.entry(i, j);
        if ((!same(dist_at(i, j), want) || !same(dist_at(j, i), want)) && mismatches++ < 5) {
          ADD_FAILURE() << path_name(path) << " dist(" << i << "," << j << ") = " << dist_at(i, j)
                        << ", dist(" << j << "," << i << ") = " << dist_at(j, i) << ", reference "
                        << want;
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << path_name(path);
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
  fill_ensemble(n, 5);
  mark_unwritten();
  compute_matrix_scalar(n, no_progress);
  const std::vector<double> reference(dist, dist + sizeof dist / sizeof(double));
  for (int granted : {0, 1, 4}) {
    stop_workers();
    allowed = granted;
    platform::sys().thread_create = refuse_after_allowed;
    run_logged(best_path(), n, 8);
    platform::sys().thread_create = platform::real().thread_create;
    int mismatches = 0;
    for (int j = 1; j <= n; ++j) {
      for (int i = 1; i <= n; ++i) {
        mismatches += same(dist_at(i, j),
                           reference[static_cast<std::size_t>((j - 1) * k_max_models + (i - 1))])
                          ? 0
                          : 1;
      }
    }
    EXPECT_EQ(mismatches, 0) << granted << " threads granted";
  }
  std::atomic<int> ran{0};
  auto count = [&ran](int) { ++ran; };
  stop_workers();
  allowed = 2;
  platform::sys().thread_create = refuse_after_allowed;
  EXPECT_EQ(run_on_threads(6, count), 3);
  platform::sys().thread_create = platform::real().thread_create;
  EXPECT_EQ(ran, 3);
  stop_workers();
}

TEST(KernelThreads, ThreadCountSetting) {
  struct row {
    const char* setting;
    int want;
  };
  for (const row& r : {row{nullptr, 7}, row{"", 7}, row{"1", 1}, row{"3", 3}, row{"016", 16},
                       row{"1024", 1024}, row{"1025", 7}, row{"0", 7}, row{"-2", 7}, row{"2x", 7},
                       row{" 2", 7}, row{"99999999999", 7}}) {
    EXPECT_EQ(threads_from(r.setting, 7), r.want) << (r.setting ? r.setting : "(unset)");
  }
  EXPECT_GE(thread_count(), 1);
}

// A count above 1000: every band, a full one and the short last one, against the
// reference on every path, on one thread and on several; nothing written past the band.
TEST(KernelBands, BandsGiveTheReferenceBits) {
  constexpr int n = 1000 + k_band_rows / 2 + 3;
  constexpr auto width = static_cast<std::size_t>(n);
  ASSERT_TRUE(reserve_models(n));
  fill_ensemble(k_max_models, 11);
  std::mt19937_64 engine(12);
  std::uniform_real_distribution<double> spread(-60.0, 60.0);
  for (int m = k_max_models + 1; m <= n; ++m) {
    for (auto& atom : model_coords(m)) {
      for (double& x : atom) x = spread(engine);
    }
  }
  model_coords(n - 1)[3][1] = k_nan;
  // The sampled rows of each band, from the reference, once for every path.
  const sampled_reference ref(n);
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
      band_plan* plan = begin_bands_with(path, n, threads);
      ASSERT_NE(plan, nullptr);
      int mismatches = 0;
      for (int first = 1; first <= n; first += k_band_rows) {
        const int rows = std::min(k_band_rows, n - first + 1);
        std::fill(band.begin(), band.end(), k_unwritten);
        compute_band(*plan, first, rows, band.data());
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
      end_bands(plan);
      EXPECT_EQ(mismatches, 0) << path_name(path) << " on " << threads << " threads";
    }
  }
}

TEST(KernelChoice, ForcedPathsFallBackToTheBest) {
  const kernel_path best = best_path();
  EXPECT_TRUE(available(best));
  EXPECT_TRUE(available(kernel_path::scalar));
  const kernel_path widest = available(kernel_path::avx512) ? kernel_path::avx512
                             : available(kernel_path::avx2) ? kernel_path::avx2
                                                            : kernel_path::scalar;
  EXPECT_EQ(best, widest);
  EXPECT_EQ(pick_path(nullptr), best);
  EXPECT_EQ(pick_path(""), best);
  EXPECT_EQ(pick_path("AVX2"), best);
  EXPECT_EQ(pick_path("scalar"), kernel_path::scalar);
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
