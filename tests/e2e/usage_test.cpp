// End-to-end: --help, -h and --version alone on the command line, and the same words where
// they are file names or come with other arguments, which keep the run's own behaviour.
#include <gtest/gtest.h>

#include "harness.h"

namespace segdrms::e2e {
namespace {

std::string cause_line(const std::string& text) { return "Runtime error: " + text + "\n"; }

TEST(Usage, HelpAndVersionAloneAnswerOnStandardOutput) {
  const std::string dir = temp_dir();
  run_options opt;
  opt.cwd = dir;
  for (const char* word : {"--help", "-h"}) {
    SCOPED_TRACE(word);
    run_result r = run_tool({word}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: segdrms INPUT TABLE COUNT\n", 0), 0u) << r.out;
    for (const char* part : {"INPUT ", "TABLE ", "COUNT ", "SEGDRMS_THREADS", "SEGDRMS_KERNEL",
                             "exit status:", "man segdrms"}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
  }
  run_result v = run_tool({"--version"}, opt);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.out, std::string("segdrms ") + SEGDRMS_VERSION + "\n");
  // Nothing is created or read.
  EXPECT_FALSE(file_exists(dir + "/--help"));
}

TEST(Usage, TheWordsKeepTheRunsBehaviourEverywhereElse) {
  const std::string dir = temp_dir();
  run_options opt;
  opt.cwd = dir;
  // With more arguments the word is the input's name, which does not exist.
  run_result more = run_tool({"--help", "t.tab", "3"}, opt);
  EXPECT_EQ(more.status, 2);
  EXPECT_EQ(more.out, "");
  EXPECT_EQ(more.err, named_locator(36, 30, "") + cause_line("File '--help' does not exist"));
  // A file of that name is read as the input: the table's name is then missing.
  std::vector<model_spec> models = {{1, random_chain(214, 1)}};
  write_file(dir + "/--help", pdb_text(models));
  run_result file = run_tool({"--help"}, opt);
  EXPECT_EQ(file.status, 2);
  EXPECT_EQ(file.out, "");
  EXPECT_EQ(file.err, named_locator(37, 50, "") + cause_line("File '' does not exist"));
  // And read as an input with the other arguments.
  run_result table = run_tool({"--help", "t.tab", "1"}, opt);
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.out, progress_lines(1));
  EXPECT_EQ(read_file(dir + "/t.tab"), expected_table({{}, models[0].ca}, 1));
  // A word that only looks like one is an input's name.
  run_result other = run_tool({"--helpx"}, opt);
  EXPECT_EQ(other.status, 2);
  EXPECT_EQ(other.err, named_locator(36, 30, "") + cause_line("File '--helpx' does not exist"));
}

TEST(Usage, AHelpTextThatCannotBeWrittenIsAFailure) {
  run_options opt;
  opt.stdout_to = out_to::closed;
  run_result r = run_tool({"--version"}, opt);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "segdrms: standard output: Bad file descriptor\n");
}

}  // namespace
}  // namespace segdrms::e2e
