// The manual page, rendered by groff: every cause text the tool can print, the report's
// line forms, the statement places, the segment table and the exit statuses are in it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/cause.h"
#include "base/failure.h"
#include "matrix/segments.h"
#include "store/coord_store.h"

namespace segdrms {
namespace {

const std::string k_page = SEGDRMS_MANUAL;

struct rendering {
  int status = -1;
  std::string text;
  std::string warnings;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Plain text, no hyphenation, lines long enough that no message is broken, no page breaks.
rendering render() {
  char err_path[] = "/tmp/segdrms-man-XXXXXX";
  const int fd = ::mkstemp(err_path);
  if (fd >= 0) ::close(fd);
  const std::string cmd = "groff -t -man -Tutf8 -P-cbou -rcR=1 -rHY=0 -rLL=2000n -ww '" + k_page +
                          "' 2>'" + err_path + "'";
  rendering r;
  if (FILE* p = ::popen(cmd.c_str(), "r"); p != nullptr) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.text.append(buf, n);
    const int ws = ::pclose(p);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  r.warnings = slurp(err_path);
  ::unlink(err_path);
  return r;
}

// groff's typographic characters back to ASCII, and every run of white space to one blank.
std::string flatten(const std::string& s) {
  static const std::pair<const char*, const char*> k_ascii[] = {{"\u2010", "-"},  {"\u2212", "-"},
                                                                {"\u2018", "'"},  {"\u2019", "'"},
                                                                {"\u201c", "\""}, {"\u201d", "\""}};
  std::string t = s;
  for (const auto& [from, to] : k_ascii) {
    for (std::size_t at; (at = t.find(from)) != std::string::npos;) {
      t.replace(at, std::string(from).size(), to);
    }
  }
  std::string out;
  for (char c : t) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// A printf-style cause or locator text as literal pieces; each %s or %d between them
// stands for one word of the manual (a placeholder such as "name" or "N", or a value).
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out(1);
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '%' && k + 1 < text.size() && (text[k + 1] == 's' || text[k + 1] == 'd')) {
      out.emplace_back();
      ++k;
    } else {
      out.back() += text[k];
    }
  }
  return out;
}

bool word_char(char c) { return c != ' ' && c != '\'' && c != '\n'; }

// Where a match of the pieces starting at `at` ends, or npos.
std::size_t match_at(const std::string& s, std::size_t at, const std::vector<std::string>& p,
                     std::size_t piece = 0) {
  if (s.compare(at, p[piece].size(), p[piece]) != 0) return std::string::npos;
  at += p[piece].size();
  if (piece + 1 == p.size()) return at;
  for (std::size_t end = at; end < s.size() && word_char(s[end]); ++end) {
    if (std::size_t e = match_at(s, end + 1, p, piece + 1); e != std::string::npos) return e;
  }
  return std::string::npos;
}

bool contains(const std::string& s, const std::string& text) {
  const std::vector<std::string> p = pieces(text);
  for (std::size_t at = 0; at < s.size(); ++at) {
    if (match_at(s, at, p) != std::string::npos) return true;
  }
  return false;
}

std::string trimmed(const std::string& line) {
  const std::size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? "" : line.substr(first);
}

// A line that holds the text and nothing else, after its indent.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  const std::vector<std::string> p = pieces(text);
  for (const std::string& l : lines) {
    const std::string t = trimmed(l);
    if (match_at(t, 0, p) == t.size()) return true;
  }
  return false;
}

bool starts_line(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines) {
    const std::string t = trimmed(l);
    if (t.size() > prefix.size() && t.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

struct page {
  std::vector<std::string> lines;
  std::map<std::string, std::vector<std::string>> sections;  // heading -> its lines
};

bool is_heading(const std::string& line) {
  if (line.empty() || line[0] < 'A' || line[0] > 'Z') return false;
  for (char c : line) {
    if (c != ' ' && (c < 'A' || c > 'Z')) return false;
  }
  return true;
}

page split(const std::string& text) {
  page pg;
  std::istringstream in(text);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    pg.lines.push_back(line);
    if (is_heading(line)) {
      current = line;
      pg.sections[current];
    } else if (!current.empty()) {
      pg.sections[current].push_back(line);
    }
  }
  return pg;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// The tags of the section's tagged paragraphs: a word at the paragraph indent, alone on
// its line or followed by the paragraph's text after two blanks or more.
std::set<std::string> tags(const std::vector<std::string>& lines) {
  constexpr std::size_t k_indent = 7;
  std::set<std::string> out;
  for (const std::string& l : lines) {
    if (l.size() <= k_indent || l.find_first_not_of(' ') != k_indent) continue;
    const std::size_t end = l.find(' ', k_indent);
    if (end == std::string::npos || l.compare(end, 2, "  ") == 0) {
      out.insert(l.substr(k_indent, end - k_indent));
    }
  }
  return out;
}

class ManualPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rendered = new rendering(render());
    pg = new page(split(rendered->text));
  }
  static void TearDownTestSuite() {
    delete pg;
    delete rendered;
  }
  static const std::vector<std::string>& section(const std::string& name) {
    return pg->sections[name];
  }
  static rendering* rendered;
  static page* pg;
};

rendering* ManualPage::rendered = nullptr;
page* ManualPage::pg = nullptr;

TEST_F(ManualPage, RendersWithoutWarnings) {
  ASSERT_EQ(rendered->status, 0) << "groff (Debian package groff-base) could not render " << k_page
                                 << ": " << rendered->warnings;
  EXPECT_EQ(rendered->warnings, "");
  for (const char* name : {"NAME", "SYNOPSIS", "DESCRIPTION", "ARGUMENTS", "INPUT", "OUTPUT",
                           "DIAGNOSTICS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"}) {
    EXPECT_EQ(pg->sections.count(name), 1u) << "no section " << name;
  }
}

TEST_F(ManualPage, NamesEveryCauseText) {
  ASSERT_EQ(rendered->status, 0) << rendered->warnings;
  const std::string diagnostics = flatten(joined(section("DIAGNOSTICS")));
  int checked = 0;
  for (int k = 0; k < k_cause_count; ++k) {
    const char* text = k_cause_table[k].text;
    // The platform's message has no text of its own; the empty text is no failure at all.
    if (text == nullptr || *text == '\0') continue;
    EXPECT_TRUE(contains(diagnostics, text)) << "DIAGNOSTICS does not name \"" << text << "\"";
    ++checked;
  }
  EXPECT_EQ(checked, k_cause_count - 2);
}

TEST_F(ManualPage, ShowsTheReportLineForms) {
  ASSERT_EQ(rendered->status, 0) << rendered->warnings;
  const auto& lines = section("DIAGNOSTICS");
  const std::string at = std::string("At line %d of file ") + k_source_id;
  EXPECT_TRUE(has_line(lines, at)) << "short locator form";
  EXPECT_TRUE(has_line(lines, at + " (unit = %d, file = '%s')")) << "named locator form";
  // The worked example: a named locator with the empty name of a file being connected.
  EXPECT_TRUE(has_line(
      lines, "At line 36 of file " + std::string(k_source_id) + " (unit = 30, file = '')"));
  EXPECT_TRUE(starts_line(lines, k_error_prefix)) << "cause line prefix";
  EXPECT_NE(flatten(joined(lines)).find(k_error_prefix), std::string::npos);
  // Storage exhaustion: the platform's message line, then the cause text.
  bool pair = false;
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    pair = pair || (starts_line({lines[k]}, "Operating system error: ") &&
                    trimmed(lines[k + 1]) == cause_info(cause::memory).text);
  }
  EXPECT_TRUE(pair) << "storage exhaustion lines";
}

TEST_F(ManualPage, ListsEveryReportingPlace) {
  ASSERT_EQ(rendered->status, 0) << rendered->warnings;
  std::set<std::string> places;
  for (const std::string& t : tags(section("DIAGNOSTICS"))) {
    if (t.find_first_not_of("0123456789") == std::string::npos) places.insert(t);
  }
  const std::set<std::string> reporting = {
      std::to_string(k_place_count),         std::to_string(k_place_connect_structure),
      std::to_string(k_place_connect_table), std::to_string(k_place_model_serial),
      std::to_string(k_place_coordinates),   std::to_string(k_place_table_line),
      std::to_string(k_place_release_table)};
  EXPECT_EQ(places, reporting);
}

TEST_F(ManualPage, GivesEveryExitStatus) {
  ASSERT_EQ(rendered->status, 0) << rendered->warnings;
  const auto& lines = section("EXIT STATUS");
  EXPECT_EQ(tags(lines), (std::set<std::string>{"0", "1", "2", "4", "none"}));
  EXPECT_NE(flatten(joined(lines)).find("signal"), std::string::npos);
}

TEST_F(ManualPage, GivesTheSegmentTableAndThePairCount) {
  ASSERT_EQ(rendered->status, 0) << rendered->warnings;
  const std::string description = flatten(joined(section("DESCRIPTION")));
  for (int s = 0; s < k_nseg; ++s) {
    const std::string row = std::to_string(s + 1) + " " + std::to_string(ps[s]) + "-" +
                            std::to_string(pe[s]) + " " + std::to_string(pe[s] - ps[s] + 1);
    EXPECT_NE(description.find(row), std::string::npos) << "segment row " << row;
  }
  EXPECT_NE(description.find(std::to_string(k_npair)), std::string::npos);
  EXPECT_NE(description.find("dist(i, j) = sqrt("), std::string::npos);
  const std::string input = flatten(joined(section("INPUT")));
  EXPECT_NE(input.find(std::to_string(k_max_ca)), std::string::npos);
  EXPECT_NE(input.find("255"), std::string::npos);
}

// The page's footer carries the project's one version, the one --version prints.
TEST(ManualPageSource, CarriesTheProjectVersion) {
  std::ifstream in(k_page);
  std::string line;
  std::getline(in, line);
  while (in && line.rfind(".TH ", 0) != 0) std::getline(in, line);
  EXPECT_NE(line.find(std::string("\"segdrms ") + SEGDRMS_VERSION + "\""), std::string::npos)
      << line;
}

}  // namespace
}  // namespace segdrms
