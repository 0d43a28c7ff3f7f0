// End-to-end runs on real NMR and MD ensembles from the Protein Data Bank, checked against
// a table recomputed here from the CA coordinates this test reads out of the same file.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace segdrms::e2e {
namespace {

const std::string k_data_dir = SEGDRMS_SHARED_DATA;

using model = std::vector<std::array<double, 3>>;

struct parsed {
  std::vector<model> by_serial;  // index = serial; ordinals 1..214 that a model reached
  int model_records = 0;
  int last_model_ca = 0;  // CA records of the last model, stored or not
};

// Lines end at LF, CR LF or a lone CR; only the first 255 bytes of a line count.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '\n' || c == '\r') {
      if (c == '\r' && k + 1 < text.size() && text[k + 1] == '\n') ++k;
      lines.push_back(cur.substr(0, 255));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur.substr(0, 255));
  return lines;
}

double field(const std::string& line, std::size_t first_column) {
  const std::string text = line.size() >= first_column - 1 ? line.substr(first_column - 1, 8) : "";
  return std::strtod(text.c_str(), nullptr);
}

// MODEL serial after column 5; CA coordinates in columns 31-38, 39-46, 47-54. Serials
// outside 1..1000 and ordinals past 214 are not stored; a repeated serial overwrites.
parsed parse_ca(const std::string& text) {
  parsed p;
  int serial = 0;
  int nca = 0;
  for (const std::string& line : split_lines(text)) {
    if (line.compare(0, 5, "MODEL") == 0) {
      serial = static_cast<int>(std::strtol(line.c_str() + 5, nullptr, 10));
      nca = 0;
      ++p.model_records;
      p.last_model_ca = 0;
      continue;
    }
    if (line.compare(0, 6, "ATOM  ") != 0 || line.size() < 15 || line.compare(13, 2, "CA") != 0) {
      continue;
    }
    ++nca;
    ++p.last_model_ca;
    if (serial < 1 || serial > 1000 || nca > 214) continue;
    if (p.by_serial.size() <= static_cast<std::size_t>(serial)) {
      p.by_serial.resize(static_cast<std::size_t>(serial) + 1);
    }
    model& m = p.by_serial[static_cast<std::size_t>(serial)];
    if (m.size() < static_cast<std::size_t>(nca))
      m.resize(static_cast<std::size_t>(nca), {0.0, 0.0, 0.0});
    m[static_cast<std::size_t>(nca - 1)] = {field(line, 31), field(line, 39), field(line, 47)};
  }
  return p;
}

// The 4480 inter-segment CA-CA distances of one model, in pair order; missing atoms are 0.0.
std::vector<double> pair_distances(const parsed& p, int serial) {
  static const std::array<std::array<int, 2>, 3> k_segments = {{{1, 132}, {149, 164}, {199, 214}}};
  const model empty;
  const model& m = static_cast<std::size_t>(serial) < p.by_serial.size()
                       ? p.by_serial[static_cast<std::size_t>(serial)]
                       : empty;
  auto at = [&](int ordinal, int k) {
    const auto o = static_cast<std::size_t>(ordinal - 1);
    return o < m.size() ? m[o][static_cast<std::size_t>(k)] : 0.0;
  };
  std::vector<double> d;
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t b = a + 1; b < 3; ++b) {
      for (int q1 = k_segments[a][0]; q1 <= k_segments[a][1]; ++q1) {
        for (int q2 = k_segments[b][0]; q2 <= k_segments[b][1]; ++q2) {
          double s = 0.0;
          for (int k = 0; k < 3; ++k) {
            const double e = at(q1, k) - at(q2, k);
            s += e * e;
          }
          d.push_back(std::sqrt(s));
        }
      }
    }
  }
  return d;
}

// dist(i, j) = sqrt( sum over the pairs of (D_j - D_i)^2 / 4480 ), summed in pair order.
std::string value_field(const std::vector<double>& di, const std::vector<double>& dj) {
  double sum = 0.0;
  for (std::size_t k = 0; k < di.size(); ++k) {
    const double dev = std::fabs(dj[k] - di[k]);
    sum += dev * dev;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%12.6f", std::sqrt(sum / static_cast<double>(di.size())));
  return buf;
}

struct data_case {
  const char* file;
  int n;
  int model_records;  // as the data set's description gives them
  int ca_per_model;
};

const data_case k_cases[] = {
    {"not_aligned_prot_plus_ligand.pdb", 4, 5, 223},  // serial 1 given twice, 223 CA
    {"not_aligned_prot_plus_ligand.pdb", 5, 5, 223},  // model 5 never occurs
    {"2DFC_traj.pdb", 10, 10, 190},                   // serials 0..9
    {"pdb2k39_ca.pdb", 116, 116, 76},
    {"nmr_neopetrosiamide.pdb", 24, 24, 27},
    {"WIN_nmr_neopetrosiamide.pdb", 24, 24, 27},  // CR LF line ends
};

void PrintTo(const data_case& c, std::ostream* os) { *os << c.file << " N=" << c.n; }

bool data_present() { return std::filesystem::is_directory(k_data_dir); }

class RealData : public ::testing::TestWithParam<data_case> {};

TEST_P(RealData, TableMatchesTheFormulaOnTheParsedCoordinates) {
  if (!data_present()) GTEST_SKIP() << "real data folder " << k_data_dir << " is absent: skipped";
  const data_case& c = GetParam();
  const std::string input = k_data_dir + "/" + c.file;
  ASSERT_TRUE(file_exists(input)) << input << " is missing from the real data folder";
  const std::string dir = temp_dir();
  const std::string table_path = dir + "/real.tab";

  run_result r = run_tool({input, table_path, std::to_string(c.n)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress_lines(c.n));
  const std::string table = read_file(table_path);

  // Shape: N x N lines of 24 characters, serial columns in row order.
  const auto n = static_cast<std::size_t>(c.n);
  ASSERT_EQ(table.size(), n * n * 25);
  auto value_at = [&](std::size_t i, std::size_t j) {
    return table.substr(((i - 1) * n + j - 1) * 25 + 12, 12);
  };
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= n; ++j) {
      const std::size_t at = ((i - 1) * n + j - 1) * 25;
      char head[16];
      std::snprintf(head, sizeof head, "%6zu%6zu", i, j);
      ASSERT_EQ(table.substr(at, 12), head) << "line " << at / 25 + 1;
      ASSERT_EQ(table[at + 24], '\n') << "line " << at / 25 + 1;
      ASSERT_EQ(value_at(i, j), value_at(j, i)) << "(" << i << ", " << j << ")";
    }
    ASSERT_EQ(value_at(i, i), "    0.000000") << "diagonal " << i;
  }

  // Values: every entry recomputed from the coordinates read here.
  const parsed p = parse_ca(read_file(input));
  EXPECT_EQ(p.model_records, c.model_records);
  EXPECT_EQ(p.last_model_ca, c.ca_per_model);
  std::vector<std::vector<double>> distances;
  for (int s = 1; s <= c.n; ++s) distances.push_back(pair_distances(p, s));
  ASSERT_EQ(distances[0].size(), 4480u);
  int mismatches = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= n; ++j) {
      const std::string want = value_field(distances[i - 1], distances[j - 1]);
      if (value_at(i, j) != want && ++mismatches <= 5) {
        ADD_FAILURE() << "(" << i << ", " << j << "): table has '" << value_at(i, j)
                      << "', the formula gives '" << want << "'";
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // A few entries that are not zero, so the comparison above compared something.
  EXPECT_NE(value_at(1, 2), "    0.000000");
  EXPECT_NE(value_at(1, n), "    0.000000");
}

std::string case_name(const ::testing::TestParamInfo<data_case>& info) {
  std::string s = info.param.file;
  s = s.substr(0, s.find('.'));
  for (char& ch : s) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
  }
  return s + "_N" + std::to_string(info.param.n);
}

INSTANTIATE_TEST_SUITE_P(Files, RealData, ::testing::ValuesIn(k_cases), case_name);

TEST(RealDataLineEnds, CrLfCopyGivesTheIdenticalTable) {
  if (!data_present()) GTEST_SKIP() << "real data folder " << k_data_dir << " is absent: skipped";
  const std::string dir = temp_dir();
  run_result lf = run_tool({k_data_dir + "/nmr_neopetrosiamide.pdb", dir + "/lf.tab", "24"});
  run_result crlf =
      run_tool({k_data_dir + "/WIN_nmr_neopetrosiamide.pdb", dir + "/crlf.tab", "24"});
  ASSERT_EQ(lf.status, 0) << lf.err;
  ASSERT_EQ(crlf.status, 0) << crlf.err;
  const std::string a = read_file(dir + "/lf.tab");
  EXPECT_EQ(a.size(), 24u * 24u * 25u);
  EXPECT_EQ(a, read_file(dir + "/crlf.tab"));
}

}  // namespace
}  // namespace segdrms::e2e
