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

// Comparing representations tells -0.0 from 0.0 and lets no rounding difference pass, which == on
// doubles would not do for zeros. NaN results are checked with std::isnan instead, since their
// sign and payload may differ.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Models of 214 CA atoms, all zero until set, and the matrix the reference gives.
struct ensemble {
  coord_store coord{k_max_ca, 16};
  segment_table segments;
  std::vector<double> dist;
  int n = 0;

  // EXPECT is used because the ASSERT macros return from the function and so cannot stand in a
  // constructor. A failed reserve is therefore reported, but the test body still runs.
  ensemble() {
    EXPECT_TRUE(coord.reserve(16));
    EXPECT_EQ(segment_table::builtin(segments), segment_error::none);
  }
  // Ordinals count from 1 and x, y, z lie side by side, so p = 150 starts at offset 149 * 3 = 447.
  // Nothing checks the range: p must stay within 1..k_max_ca.
  double* atom(int m, int p) { return coord.block(m) + (p - 1) * 3; }
  // Fills every atom, those between the segments included. The engine is passed by reference and
  // runs on, so successive calls with one engine give unrelated models.
  void random_model(int m, std::mt19937_64& engine, double scale = 1.0) {
    std::uniform_real_distribution<double> spread(-50.0, 50.0);
    for (int k = 0; k < k_max_ca * 3; ++k) coord.block(m)[k] = scale * spread(engine);
  }
  // Rows and columns 1..count by the reference.
  void compute(int count) {
    // Must be set along with dist: at() uses n as the stride, so a result of an earlier, larger
    // compute has to be copied out before this runs again.
    n = count;
    // An entry is a root and cannot be negative, so one that the reference leaves unwritten stays
    // at -1 and fails the comparisons.
    dist.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), -1.0);
    EXPECT_TRUE(compute_matrix_scalar(coord.view(), segments, n, dist.data(), {}).ok());
  }
  // The row index runs fastest. With n = 4, entry (2, 3) is at (3 - 1) * 4 + (2 - 1) = 9.
  double at(int i, int j) const { return dist[static_cast<std::size_t>((j - 1) * n + (i - 1))]; }
};

// The inter-segment distances of model m straight from the formula, in pair order.
std::vector<double> formula_distances(ensemble& e, int m) {
  // Written out here rather than taken from the segment table, so the expected values do not
  // depend on it. The segments hold 132, 16 and 16 atoms, which gives 132 * 16 + 132 * 16 + 16 *
  // 16 = 4480 pairs.
  constexpr int first[] = {1, 149, 199};
  constexpr int last[] = {132, 164, 214};
  constexpr int pairs[][2] = {{0, 1}, {0, 2}, {1, 2}};
  std::vector<double> out;
  // The order matters to callers that compare bits: they add the squares in this order, and a
  // floating-point sum changes with the order of its terms.
  for (const auto& ab : pairs) {
    for (int p = first[ab[0]]; p <= last[ab[0]]; ++p) {
      for (int q = first[ab[1]]; q <= last[ab[1]]; ++q) {
        const double* a = e.atom(m, p);
        const double* b = e.atom(m, q);
        const double dx = a[0] - b[0];
        const double dy = a[1] - b[1];
        const double dz = a[2] - b[2];
        out.push_back(std::sqrt(dx * dx + dy * dy + dz * dz));
      }
    }
  }
  return out;
}

// Entry (i, j) as its definition reads: both squared distances of every pair summed
// component by component, two roots, the squared difference added, the mean's root.
double literal_entry(ensemble& e, int i, int j) {
  double sum = 0.0;
  int npair = 0;
  for (int a = 0; a < k_nseg; ++a) {
    for (int b = a + 1; b < k_nseg; ++b) {
      for (int p = ps[a]; p <= pe[a]; ++p) {
        for (int q = ps[b]; q <= pe[b]; ++q) {
          double di2 = 0.0;
          double dj2 = 0.0;
          // Starts at zero and adds x, y, z in turn. Regrouping these sums could change the last
          // bit, and the caller compares bits.
          for (int k = 0; k < 3; ++k) {
            const double ei = e.atom(i, p)[k] - e.atom(i, q)[k];
            const double ej = e.atom(j, p)[k] - e.atom(j, q)[k];
            di2 += ei * ei;
            dj2 += ej * ej;
          }
          ++npair;
          // The sign is lost in the square anyway. Two infinite distances give infinity minus
          // infinity, a NaN, which then stays in the sum.
          const double dev = std::fabs(std::sqrt(dj2) - std::sqrt(di2));
          sum += dev * dev;
        }
      }
    }
  }
  // The count goes through float on its way to double. Float holds every integer up to 2^24
  // exactly, so a count such as 4480 is not altered.
  return std::sqrt(sum / static_cast<double>(static_cast<float>(npair)));
}

TEST(DeviationMatrix, TheBuiltInTableEqualsTheLiteralLoop) {
  ensemble e;
  std::mt19937_64 engine(10);
  // Even models are 100000 times as large as odd ones, so the sums meet very unequal distances.
  // The NaN and the infinity set next both fall on atoms inside a segment and therefore reach the
  // entries.
  for (int m = 1; m <= 7; ++m) e.random_model(m, engine, m % 2 == 0 ? 1e3 : 1e-2);
  e.atom(5, 150)[2] = k_nan;
  e.atom(6, 3)[0] = k_inf;
  EXPECT_EQ(e.segments.npair(), k_npair);
  e.compute(7);
  for (int i = 1; i <= 7; ++i) {
    for (int j = 1; j <= 7; ++j) {
      const double want = literal_entry(e, i, j);
      EXPECT_TRUE(std::isnan(want) ? std::isnan(e.at(i, j)) : bits(e.at(i, j)) == bits(want))
          << i << "," << j << ": " << e.at(i, j) << " against " << want;
    }
  }
}

TEST(DeviationMatrix, RigidMotionGivesZeroUpToRounding) {
  ensemble e;
  std::mt19937_64 engine(11);
  e.random_model(1, engine);
  const double a = 0.7, b = -1.3, c = 2.1;  // rotation angles about z, y, x
  const double rz[3][3] = {
      {std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}};
  const double ry[3][3] = {
      {std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}};
  const double rx[3][3] = {
      {1, 0, 0}, {0, std::cos(c), -std::sin(c)}, {0, std::sin(c), std::cos(c)}};
  const double shift[3] = {13.25, -7.5, 101.0625};
  for (int p = 0; p < k_max_ca; ++p) {
    double v[3] = {e.atom(1, p + 1)[0], e.atom(1, p + 1)[1], e.atom(1, p + 1)[2]};
    // The rotation about x is applied first, then y, then z. Each product is completed in w before
    // it replaces v, because every component of w reads all three of v.
    for (const auto* r : {rx, ry, rz}) {
      const double w[3] = {r[0][0] * v[0] + r[0][1] * v[1] + r[0][2] * v[2],
                           r[1][0] * v[0] + r[1][1] * v[1] + r[1][2] * v[2],
                           r[2][0] * v[0] + r[2][1] * v[1] + r[2][2] * v[2]};
      std::copy(w, w + 3, v);
    }
    for (int k = 0; k < 3; ++k) e.atom(2, p + 1)[k] = v[k] + shift[k];
  }
  e.random_model(3, engine);
  e.compute(3);
  EXPECT_GE(e.at(1, 2), 0.0);
  // Rotated and shifted coordinates stay below about 190, where neighbouring doubles are some
  // 3e-14 apart. The bound leaves room for a few hundred such steps, yet is far below any real
  // deviation.
  EXPECT_LT(e.at(1, 2), 1e-11);
  EXPECT_GT(e.at(1, 3), 1.0);  // unrelated models are far apart
  EXPECT_EQ(bits(e.at(1, 2)), bits(e.at(2, 1)));
}

// A model at the origin against the same model with one atom moved to (3, 4, 0): every
// inter-segment pair that holds the atom deviates by exactly 5.
struct moved_atom {
  int ordinal;
  // An atom pairs with every atom of the other two segments: 16 + 16 = 32 from the first segment,
  // 132 + 16 = 148 from the second or third, and none from the gaps.
  int pairs;  // inter-segment pairs that contain it
};

class MovedAtom : public ::testing::TestWithParam<moved_atom> {};

TEST_P(MovedAtom, CountsExactlyTheInterSegmentPairs) {
  ensemble e;
  e.atom(2, GetParam().ordinal)[0] = 3.0;
  e.atom(2, GetParam().ordinal)[1] = 4.0;
  e.compute(2);
  // With 32 pairs this is sqrt(800 / 4480), about 0.4226. The squared deviations are exactly 25,
  // so the sum carries no rounding and the result can be compared bit for bit.
  const double expected = std::sqrt(GetParam().pairs * 25.0 / 4480.0);
  EXPECT_EQ(bits(e.at(1, 2)), bits(expected)) << e.at(1, 2);
  EXPECT_EQ(bits(e.at(2, 1)), bits(expected));
  EXPECT_EQ(bits(e.at(1, 1)), bits(0.0));
  EXPECT_EQ(bits(e.at(2, 2)), bits(0.0));
}

// Takes the first and last ordinal of every segment and of both gaps, so a bound that is off by
// one changes a count.
INSTANTIATE_TEST_SUITE_P(Ordinals, MovedAtom,
                         ::testing::Values(moved_atom{1, 32}, moved_atom{132, 32},
                                           moved_atom{133, 0}, moved_atom{140, 0},
                                           moved_atom{148, 0}, moved_atom{149, 148},
                                           moved_atom{164, 148}, moved_atom{165, 0},
                                           moved_atom{198, 0}, moved_atom{199, 148},
                                           moved_atom{214, 148}),
                         [](const auto& case_info) {
                           // A parameter name may hold only letters, digits and underscores and
                           // must be unique; this gives names such as ordinal149.
                           return std::to_string(case_info.param.ordinal).insert(0, "ordinal");
                         });

TEST(DeviationMatrix, OrdinalsOutsideTheSegmentsNeverMatter) {
  ensemble e;
  std::mt19937_64 engine(12);
  for (int m = 1; m <= 6; ++m) e.random_model(m, engine);
  e.compute(6);
  const std::vector<double> before = e.dist;
  const double wild[] = {k_nan, k_inf, -k_inf, 1e300, -3.0};
  for (int m = 1; m <= 6; ++m) {
    for (int p : {133, 140, 148, 165, 180, 198}) {
      // The index shifts with model, atom and component, so the models differ in these atoms. For
      // m = 1, p = 133 the values are wild[4], wild[0], wild[1]: -3, NaN, infinity.
      for (int k = 0; k < 3; ++k) e.atom(m, p)[k] = wild[(m + p + k) % 5];
    }
  }
  e.compute(6);
  const std::vector<double> after = e.dist;
  for (std::size_t k = 0; k < before.size(); ++k) EXPECT_EQ(bits(before[k]), bits(after[k])) << k;
}

TEST(DeviationMatrix, SymmetricToTheBitWithZeroDiagonal) {
  ensemble e;
  std::mt19937_64 engine(13);
  const int n = 12;
  // Scales of 1e4, 1 and 1e-3 take turns, so an entry often joins models of very different size,
  // where a result that depended on the order of i and j would show.
  for (int m = 1; m <= n; ++m)
    e.random_model(m, engine, m % 3 == 0 ? 1e-3 : (m % 3 == 1 ? 1e4 : 1.0));
  e.compute(n);
  for (int i = 1; i <= n; ++i) {
    EXPECT_EQ(bits(e.at(i, i)), bits(0.0)) << i;
    for (int j = 1; j <= n; ++j) EXPECT_EQ(bits(e.at(i, j)), bits(e.at(j, i))) << i << "," << j;
  }
}

TEST(DeviationMatrix, AbsentModelIsTheRootMeanSquareOfTheOther) {
  ensemble e;
  std::mt19937_64 engine(14);
  e.random_model(1, engine);
  e.random_model(2, engine, 10.0);
  e.random_model(4, engine);  // model 3 never appeared: all zero
  e.compute(4);
  for (int j : {1, 2, 4}) {
    double sum = 0.0;
    // Squares the rounded root instead of summing the squared distance directly, because the
    // deviation from a zero distance is that root. The two can differ in the last bit.
    for (double d : formula_distances(e, j)) sum += d * d;
    const double expected = std::sqrt(sum / 4480.0);
    EXPECT_EQ(bits(e.at(3, j)), bits(expected)) << j;
    EXPECT_EQ(bits(e.at(j, 3)), bits(expected)) << j;
  }
  EXPECT_EQ(bits(e.at(3, 3)), bits(0.0));
}

TEST(DeviationMatrix, SpecialCoordinatesPropagate) {
  ensemble e;
  std::mt19937_64 engine(15);
  for (int m = 1; m <= 5; ++m) e.random_model(m, engine);
  // One NaN coordinate makes the distances of that atom NaN and with them the whole sum, so row
  // and column 2 are NaN, diagonal included.
  e.atom(2, 150)[1] = k_nan;  // model 2: NaN in segment 2
  e.atom(3, 1)[0] = k_inf;    // models 3 and 4: infinite x of atom 1
  e.atom(4, 1)[0] = k_inf;
  e.compute(5);
  for (int j = 1; j <= 5; ++j) {
    EXPECT_TRUE(std::isnan(e.at(2, j))) << j;
    EXPECT_TRUE(std::isnan(e.at(j, 2))) << j;
  }
  for (int j : {1, 5}) {
    EXPECT_EQ(e.at(3, j), k_inf) << j;
    EXPECT_EQ(e.at(j, 4), k_inf) << j;
  }
  // Infinite against infinite distance has no difference: the entry is NaN.
  EXPECT_TRUE(std::isnan(e.at(3, 3)));
  EXPECT_TRUE(std::isnan(e.at(3, 4)));
  EXPECT_TRUE(std::isnan(e.at(4, 3)));
  EXPECT_EQ(bits(e.at(5, 5)), bits(0.0));
}

TEST(DeviationMatrix, ACountBelowTheStoreReadsOnlyItsModels) {
  ensemble e;
  std::mt19937_64 engine(16);
  for (int m = 1; m <= 4; ++m) e.random_model(m, engine);
  e.compute(4);
  const std::vector<double> all = e.dist;  // 4 x 4
  e.compute(3);
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 3; ++j) {
      // The saved matrix has stride 4 and the new one stride 3: entry (2, 3) is element 9 of the
      // first and element 7 of the second.
      EXPECT_EQ(bits(e.at(i, j)), bits(all[static_cast<std::size_t>((j - 1) * 4 + i - 1)]));
    }
  }
  EXPECT_GT(e.at(1, 3), 0.0);
}

}  // namespace
}  // namespace segdrms
