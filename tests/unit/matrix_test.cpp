// Properties of the deviation matrix on the scalar reference: rigid motions, the pair set,
// ordinals outside the segments, symmetry, absent models, special values.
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
#include "store/coord_store.h"

namespace segdrms {
namespace {

constexpr double k_inf = std::numeric_limits<double>::infinity();
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

void clear_store() {
  std::fill(&coord[0][0][0], &coord[0][0][0] + sizeof coord / sizeof(double), 0.0);
  std::fill(dist, dist + sizeof dist / sizeof(double), 0.0);
}

void random_model(int m, std::mt19937_64& engine, double scale = 1.0) {
  std::uniform_real_distribution<double> spread(-50.0, 50.0);
  for (auto& atom : coord[m - 1]) {
    for (double& x : atom) x = scale * spread(engine);
  }
}

void no_progress(int) {}

// The matrix rows and columns 1..n by the reference, as a copy.
std::vector<double> reference_matrix(int n) {
  compute_matrix_scalar(n, no_progress);
  std::vector<double> out;
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i <= n; ++i) out.push_back(dist_at(i, j));
  }
  return out;
}

// The inter-segment distances of model m straight from the formula, in pair order.
std::vector<double> formula_distances(int m) {
  constexpr int first[] = {1, 149, 199};
  constexpr int last[] = {132, 164, 214};
  constexpr int pairs[][2] = {{0, 1}, {0, 2}, {1, 2}};
  std::vector<double> out;
  for (const auto& ab : pairs) {
    for (int p = first[ab[0]]; p <= last[ab[0]]; ++p) {
      for (int q = first[ab[1]]; q <= last[ab[1]]; ++q) {
        const double* a = coord[m - 1][p - 1];
        const double* b = coord[m - 1][q - 1];
        const double dx = a[0] - b[0];
        const double dy = a[1] - b[1];
        const double dz = a[2] - b[2];
        out.push_back(std::sqrt(dx * dx + dy * dy + dz * dz));
      }
    }
  }
  return out;
}

TEST(DeviationMatrix, RigidMotionGivesZeroUpToRounding) {
  clear_store();
  std::mt19937_64 engine(11);
  random_model(1, engine);
  const double a = 0.7, b = -1.3, c = 2.1;  // rotation angles about z, y, x
  const double rz[3][3] = {
      {std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}};
  const double ry[3][3] = {
      {std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}};
  const double rx[3][3] = {
      {1, 0, 0}, {0, std::cos(c), -std::sin(c)}, {0, std::sin(c), std::cos(c)}};
  const double shift[3] = {13.25, -7.5, 101.0625};
  for (int p = 0; p < k_max_ca; ++p) {
    double v[3] = {coord[0][p][0], coord[0][p][1], coord[0][p][2]};
    for (const auto* r : {rx, ry, rz}) {
      const double w[3] = {r[0][0] * v[0] + r[0][1] * v[1] + r[0][2] * v[2],
                           r[1][0] * v[0] + r[1][1] * v[1] + r[1][2] * v[2],
                           r[2][0] * v[0] + r[2][1] * v[1] + r[2][2] * v[2]};
      std::copy(w, w + 3, v);
    }
    for (int k = 0; k < 3; ++k) coord[1][p][k] = v[k] + shift[k];
  }
  random_model(3, engine);
  compute_matrix_scalar(3, no_progress);
  EXPECT_GE(dist_at(1, 2), 0.0);
  EXPECT_LT(dist_at(1, 2), 1e-11);
  EXPECT_GT(dist_at(1, 3), 1.0);  // unrelated models are far apart
  EXPECT_EQ(bits(dist_at(1, 2)), bits(dist_at(2, 1)));
}

// A model at the origin against the same model with one atom moved to (3, 4, 0): every
// inter-segment pair that holds the atom deviates by exactly 5.
struct moved_atom {
  int ordinal;
  int pairs;  // inter-segment pairs that contain it
};

class MovedAtom : public ::testing::TestWithParam<moved_atom> {};

TEST_P(MovedAtom, CountsExactlyTheInterSegmentPairs) {
  clear_store();
  coord[1][GetParam().ordinal - 1][0] = 3.0;
  coord[1][GetParam().ordinal - 1][1] = 4.0;
  compute_matrix_scalar(2, no_progress);
  const double expected = std::sqrt(GetParam().pairs * 25.0 / 4480.0);
  EXPECT_EQ(bits(dist_at(1, 2)), bits(expected)) << dist_at(1, 2);
  EXPECT_EQ(bits(dist_at(2, 1)), bits(expected));
  EXPECT_EQ(bits(dist_at(1, 1)), bits(0.0));
  EXPECT_EQ(bits(dist_at(2, 2)), bits(0.0));
}

INSTANTIATE_TEST_SUITE_P(Ordinals, MovedAtom,
                         ::testing::Values(moved_atom{1, 32}, moved_atom{132, 32},
                                           moved_atom{133, 0}, moved_atom{140, 0},
                                           moved_atom{148, 0}, moved_atom{149, 148},
                                           moved_atom{164, 148}, moved_atom{165, 0},
                                           moved_atom{198, 0}, moved_atom{199, 148},
                                           moved_atom{214, 148}),
                         [](const auto& case_info) {
                           return std::to_string(case_info.param.ordinal).insert(0, "ordinal");
                         });

TEST(DeviationMatrix, OrdinalsOutsideTheSegmentsNeverMatter) {
  clear_store();
  std::mt19937_64 engine(12);
  for (int m = 1; m <= 6; ++m) random_model(m, engine);
  const std::vector<double> before = reference_matrix(6);
  const double wild[] = {k_nan, k_inf, -k_inf, 1e300, -3.0};
  for (int m = 1; m <= 6; ++m) {
    for (int p : {133, 140, 148, 165, 180, 198}) {
      for (int k = 0; k < 3; ++k) coord[m - 1][p - 1][k] = wild[(m + p + k) % 5];
    }
  }
  const std::vector<double> after = reference_matrix(6);
  for (std::size_t e = 0; e < before.size(); ++e) EXPECT_EQ(bits(before[e]), bits(after[e])) << e;
}

TEST(DeviationMatrix, SymmetricToTheBitWithZeroDiagonal) {
  clear_store();
  std::mt19937_64 engine(13);
  const int n = 12;
  for (int m = 1; m <= n; ++m)
    random_model(m, engine, m % 3 == 0 ? 1e-3 : (m % 3 == 1 ? 1e4 : 1.0));
  compute_matrix_scalar(n, no_progress);
  for (int i = 1; i <= n; ++i) {
    EXPECT_EQ(bits(dist_at(i, i)), bits(0.0)) << i;
    for (int j = 1; j <= n; ++j)
      EXPECT_EQ(bits(dist_at(i, j)), bits(dist_at(j, i))) << i << "," << j;
  }
}

TEST(DeviationMatrix, AbsentModelIsTheRootMeanSquareOfTheOther) {
  clear_store();
  std::mt19937_64 engine(14);
  random_model(1, engine);
  random_model(2, engine, 10.0);
  random_model(4, engine);  // model 3 never appeared: all zero
  compute_matrix_scalar(4, no_progress);
  for (int j : {1, 2, 4}) {
    double sum = 0.0;
    for (double d : formula_distances(j)) sum += d * d;
    const double expected = std::sqrt(sum / 4480.0);
    EXPECT_EQ(bits(dist_at(3, j)), bits(expected)) << j;
    EXPECT_EQ(bits(dist_at(j, 3)), bits(expected)) << j;
  }
  EXPECT_EQ(bits(dist_at(3, 3)), bits(0.0));
}

TEST(DeviationMatrix, SpecialCoordinatesPropagate) {
  clear_store();
  std::mt19937_64 engine(15);
  for (int m = 1; m <= 5; ++m) random_model(m, engine);
  coord[1][150 - 1][1] = k_nan;  // model 2: NaN in segment 2
  coord[2][1 - 1][0] = k_inf;    // models 3 and 4: infinite x of atom 1
  coord[3][1 - 1][0] = k_inf;
  compute_matrix_scalar(5, no_progress);
  for (int j = 1; j <= 5; ++j) {
    EXPECT_TRUE(std::isnan(dist_at(2, j))) << j;
    EXPECT_TRUE(std::isnan(dist_at(j, 2))) << j;
  }
  for (int j : {1, 5}) {
    EXPECT_EQ(dist_at(3, j), k_inf) << j;
    EXPECT_EQ(dist_at(j, 4), k_inf) << j;
  }
  // Infinite against infinite distance has no difference: the entry is NaN.
  EXPECT_TRUE(std::isnan(dist_at(3, 3)));
  EXPECT_TRUE(std::isnan(dist_at(3, 4)));
  EXPECT_TRUE(std::isnan(dist_at(4, 3)));
  EXPECT_EQ(bits(dist_at(5, 5)), bits(0.0));
}

TEST(DeviationMatrix, LeavesEverythingBeyondTheCountAlone) {
  clear_store();
  std::mt19937_64 engine(16);
  for (int m = 1; m <= 4; ++m) random_model(m, engine);
  compute_matrix_scalar(3, no_progress);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(bits(dist_at(i, 4)), bits(0.0)) << i;
    EXPECT_EQ(bits(dist_at(4, i)), bits(0.0)) << i;
  }
  EXPECT_GT(dist_at(1, 3), 0.0);
}

}  // namespace
}  // namespace segdrms
