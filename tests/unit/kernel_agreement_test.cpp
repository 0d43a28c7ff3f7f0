// Every kernel path this machine runs against the scalar reference, bit for bit, on random
// full-precision ensembles with NaN and infinite coordinates; the order of the progress
// calls against the writes; and the choice of path.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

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
// no earlier row holds is written, and at most 64 rows ahead of the finished ones.
struct progress_log {
  int n = 0;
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
  const int done = i - 64;
  if (done >= 1) {
    for (int j = 1; j <= progress->n; ++j) {
      if (unwritten(dist_at(done, j))) {
        ++progress->unfinished_rows;
        break;
      }
    }
  }
}

void run_logged(kernel_path path, int n) {
  progress_log seen;
  seen.n = n;
  progress = &seen;
  mark_unwritten();
  compute_matrix_with(path, n, record_row);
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

std::vector<kernel_path> fast_paths() {
  std::vector<kernel_path> out;
  for (kernel_path p : k_kernel_paths) {
    if (p != kernel_path::scalar && available(p)) out.push_back(p);
  }
  return out;
}

class KernelAgreement : public ::testing::TestWithParam<int> {};

TEST_P(KernelAgreement, EveryPathGivesTheReferenceBits) {
  const int n = GetParam();
  fill_ensemble(n, 1000 + static_cast<std::uint64_t>(n));
  run_logged(kernel_path::scalar, n);
  const std::vector<double> reference(dist, dist + sizeof dist / sizeof(double));
  for (kernel_path path : fast_paths()) {
    run_logged(path, n);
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

INSTANTIATE_TEST_SUITE_P(Counts, KernelAgreement,
                         ::testing::Values(0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 100,
                                           129, 136),
                         [](const auto& case_info) {
                           return std::to_string(case_info.param).insert(0, "models");
                         });

// The whole store: the last table block and a short last group. Sampled rows against the
// reference's own distances, summed here in pair order.
TEST(KernelAgreement, FullCapacityOnSampledRows) {
  if (fast_paths().empty()) GTEST_SKIP() << "no wide kernel on this machine";
  fill_ensemble(k_max_models, 77);
  std::vector<double> d(static_cast<std::size_t>(k_max_models) * k_npair);
  for (int m = 1; m <= k_max_models; ++m)
    model_distances(m, &d[static_cast<std::size_t>(m - 1) * k_npair]);
  for (kernel_path path : fast_paths()) {
    run_logged(path, k_max_models);
    int mismatches = 0;
    for (int i : {1, 4, 6, 7, 64, 65, 511, 960, 993, 1000}) {
      const double* di = &d[static_cast<std::size_t>(i - 1) * k_npair];
      for (int j = 1; j <= k_max_models; ++j) {
        const double* dj = &d[static_cast<std::size_t>(j - 1) * k_npair];
        double sum = 0.0;
        for (int t = 0; t < k_npair; ++t) {
          const double dev = std::fabs(dj[t] - di[t]);
          sum += dev * dev;
        }
        const double want = std::sqrt(sum / 4480.0);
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
