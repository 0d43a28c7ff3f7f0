// End-to-end: every way a run ends early, with its exact two lines, status and files.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "harness.h"

namespace segdrms::e2e {
namespace {

// Runs the tool on real files and compares its status, output streams and table bytes with exact
// expected texts. SetUp writes a three-model input and keeps the same chains in by_serial, from
// which expected_table builds the lines a good run must give; the table path is only named, so a
// test that needs an older table writes it first. FullDisk adds a small mounted disk to this
// fixture for runs that fail part way through the output.
class Failures : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir();
    input = dir + "/in.pdb";
    table = dir + "/out.tab";
    std::vector<model_spec> models;
    for (int s = 1; s <= 3; ++s) {
      chain c = random_chain(214, static_cast<unsigned>(s));
      models.push_back({s, c});
      // Indexed by serial, so entry 0 stays an empty chain and s + 1 entries are needed.
      by_serial.resize(static_cast<std::size_t>(s) + 1);
      by_serial[static_cast<std::size_t>(s)] = c;
    }
    write_file(input, pdb_text(models));
    ::chmod(input.c_str(), 0644);
  }
  using chain = std::vector<std::array<double, 3>>;
  std::string dir, input, table;
  std::vector<chain> by_serial;
};

std::string cause_line(const std::string& text) { return "Runtime error: " + text + "\n"; }

TEST_F(Failures, AMissingInputFileIsReportedAtItsConnection) {
  const std::string missing = dir + "/x.pdb";
  run_result r = run_tool({missing, table, "3"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The locator pair 36, 30 goes with a failed connection of the input, as 37, 50 below goes with
  // the table's.
  EXPECT_EQ(r.err, named_locator(36, 30, "") + cause_line("File '" + missing + "' does not exist"));
  // The input is connected first, so its failure must leave no table behind.
  EXPECT_FALSE(file_exists(table));
}

TEST_F(Failures, AnInputThatIsADirectory) {
  run_result r = run_tool({dir, table, "3"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, named_locator(36, 30, "") + cause_line("'" + dir + "' is a directory"));
  EXPECT_FALSE(file_exists(table));
}

TEST_F(Failures, AnInputNobodyMayReadOrWrite) {
  ::chmod(input.c_str(), 0);
  run_options opt;
  // Root passes over permission bits, so the mode 0 set above refuses the file only to an
  // unprivileged process.
  opt.unprivileged = true;
  run_result r = run_tool({input, table, "3"}, opt);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, named_locator(36, 30, "") +
                       cause_line("Permission denied trying to open file '" + input + "'"));
  EXPECT_FALSE(file_exists(table));
}

TEST_F(Failures, MissingArguments) {
  run_options bare;
  bare.no_program_name = true;
  run_result none = run_tool({}, bare);
  EXPECT_EQ(none.status, 2);
  // All three arguments are blank here. The count is read first and a blank one is 0, not a
  // failure, so the first thing to fail is the input's empty name.
  EXPECT_EQ(none.err, named_locator(36, 30, "") + cause_line("File '' does not exist"));

  run_result only_input = run_tool({input});
  EXPECT_EQ(only_input.status, 2);
  // The input now connects, which moves the same cause text on to the table's connection.
  EXPECT_EQ(only_input.err, named_locator(37, 50, "") + cause_line("File '' does not exist"));

  // A missing count is the value 0: the table is created and left empty.
  run_result no_count = run_tool({input, table});
  EXPECT_EQ(no_count.status, 0);
  EXPECT_EQ(no_count.err, "");
  EXPECT_EQ(no_count.out, "");
  EXPECT_EQ(read_file(table), "");
}

TEST_F(Failures, TrailingBlanksOfAPathAreDroppedAndLeadingOnesKept) {
  // Arguments are padded with blanks to a fixed width, so blanks at the end of a path cannot be
  // told from the padding and go with it.
  run_result trailing = run_tool({input + "   ", table + "  ", "3"});
  EXPECT_EQ(trailing.status, 0);
  EXPECT_EQ(read_file(table), expected_table(by_serial, 3));

  run_options in_dir;
  // A relative name is needed for the blank to be the first character of the argument.
  in_dir.cwd = dir;
  run_result leading = run_tool({" in.pdb", "out2.tab", "1"}, in_dir);
  EXPECT_EQ(leading.status, 2);
  EXPECT_EQ(leading.err, named_locator(36, 30, "") + cause_line("File ' in.pdb' does not exist"));
  // Once a file with the blank in its name exists, the same input argument succeeds, which shows
  // that the blank was part of the name looked up.
  write_file(dir + "/ in.pdb", read_file(input));
  run_result found = run_tool({" in.pdb", " out2.tab", "1"}, in_dir);
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(read_file(dir + "/ out2.tab"), expected_table(by_serial, 1));
}

TEST_F(Failures, ALongTablePathIsCutTo255Characters) {
  // Cut to 255 bytes, the name is just short enough for one path component on common Linux file
  // systems; all 300 would be refused as too long.
  const std::string name(300, 't');
  run_options in_dir;
  in_dir.cwd = dir;
  run_result r = run_tool({input, name, "2"}, in_dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir + "/" + name.substr(0, 255)), expected_table(by_serial, 2));
}

TEST_F(Failures, ATableThatCannotBeCreated) {
  const std::string nowhere = dir + "/no/such/dir/out.tab";
  run_result r = run_tool({input, nowhere, "3"});
  EXPECT_EQ(r.status, 2);
  // No progress line may appear: both files are connected before the first row is announced.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, named_locator(37, 50, "") + cause_line("File '" + nowhere + "' does not exist"));

  const std::string locked = dir + "/locked";
  ::mkdir(locked.c_str(), 0555);
  run_options opt;
  // The directory lacks write permission, which stops the creation of a file in it for an
  // unprivileged process but not for root.
  opt.unprivileged = true;
  const std::string inside = locked + "/out.tab";
  run_result denied = run_tool({input, inside, "3"}, opt);
  EXPECT_EQ(denied.status, 2);
  EXPECT_EQ(denied.out, "");
  EXPECT_EQ(denied.err, named_locator(37, 50, "") +
                            cause_line("Permission denied trying to open file '" + inside + "'"));
  EXPECT_FALSE(file_exists(inside));
}

TEST_F(Failures, TheSameFileTwiceIsRefusedAndLeftUnchanged) {
  const std::string before = read_file(input);
  ASSERT_EQ(::link(input.c_str(), (dir + "/hard.pdb").c_str()), 0);
  ASSERT_EQ(::symlink(input.c_str(), (dir + "/soft.pdb").c_str()), 0);
  // The four names reach one file by the same path, a differently spelled path, a hard link and a
  // symbolic link, so comparing path texts would not be enough to pass.
  for (const std::string& other :
       {input, dir + "/./in.pdb", dir + "/hard.pdb", dir + "/soft.pdb"}) {
    run_result r = run_tool({input, other, "3"});
    EXPECT_EQ(r.status, 2) << other;
    EXPECT_EQ(r.out, "") << other;
    EXPECT_EQ(r.err, named_locator(37, 50, "") + cause_line("File already opened in another unit"))
        << other;
    EXPECT_EQ(read_file(input), before) << other;
  }
}

TEST_F(Failures, AReadOnlyTableFailsAtItsFirstLineAfterEveryProgressLine) {
  const std::string old = "old contents\n";
  write_file(table, old);
  ::chmod(table.c_str(), 0444);
  run_options opt;
  opt.unprivileged = true;
  run_result r = run_tool({input, table, "3"}, opt);
  EXPECT_EQ(r.status, 2);
  // The read-only table connects without complaint; the refusal comes only when the first line is
  // to be written, after all three rows were announced.
  EXPECT_EQ(r.out, progress_lines(3));
  EXPECT_EQ(r.err,
            named_locator(91, 50, table) + cause_line("Cannot write to file opened for READ"));
  EXPECT_EQ(read_file(table), old);

  // With no rows there is no line to write, so the same read-only table causes no failure.
  run_result zero = run_tool({input, table, "0"}, opt);
  EXPECT_EQ(zero.status, 0);
  EXPECT_EQ(zero.err, "");
  EXPECT_EQ(read_file(table), old);
}

TEST_F(Failures, AFullDeviceAsTheTableIsAFailureNotASuccess) {
  run_result r = run_tool({input, "/dev/full", "3"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress_lines(3));
  // Writes to /dev/full fail with ENOSPC. Even the 225 bytes of three models must be reported at a
  // table line (91), not at the release (94).
  EXPECT_EQ(r.err, named_locator(91, 50, "/dev/full") + cause_line("No space left on device"));
}

TEST_F(Failures, TheNullDeviceAsTheTable) {
  run_result r = run_tool({input, "/dev/null", "3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress_lines(3));
}

TEST_F(Failures, AnOlderLongerTableIsCutToTheNewLines) {
  write_file(table, std::string(1000000, 'x'));
  run_result r = run_tool({input, table, "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(table), expected_table(by_serial, 2));
  // 2 x 2 lines of 25 bytes; any rest of the older million bytes would show in the size.
  EXPECT_EQ(read_file(table).size(), 100u);
}

TEST_F(Failures, ACountOfZeroLeavesAnOlderTableUnchanged) {
  const std::string old(5000, 'y');
  write_file(table, old);
  run_result r = run_tool({input, table, "0"});
  EXPECT_EQ(r.status, 0);
  // The older contents are cut only when there are lines to write, so a count of 0 must not touch
  // them.
  EXPECT_EQ(read_file(table), old);
}

TEST_F(Failures, AnEmptyOlderTableNeedsNoCut) {
  write_file(table, "");
  run_result r = run_tool({input, table, "1"});
  EXPECT_EQ(r.status, 0);
  // One whole line: two serials in 6 columns each and the value in 12, which is zero for a model
  // against itself.
  EXPECT_EQ(read_file(table), "     1     1    0.000000\n");
}

TEST_F(Failures, AReaderThatHasGoneEndsTheRunByItsSignal) {
  run_options opt;
  opt.stdout_to = out_to::broken_pipe;
  run_result r = run_tool({input, table, "3"}, opt);
  // SIGPIPE keeps its default action, so a progress line ends the process before any report or
  // table line; the table has been created by then and is empty.
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(table), "");
}

TEST_F(Failures, AClosedStandardOutputLosesOnlyTheProgressLines) {
  run_options opt;
  opt.stdout_to = out_to::closed;
  run_result r = run_tool({input, table, "3"}, opt);
  // A refused progress line is dropped, so the run goes on to a complete table and status 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(table), expected_table(by_serial, 3));
}

// A table on a 64 KiB tmpfs: the disk fills during the table output or at its release.
class FullDisk : public Failures {
 protected:
  void SetUp() override {
    // Must come first: it sets dir, from which small is built, and puts the input outside the
    // small disk so that only the table can fill it.
    Failures::SetUp();
    small = dir + "/small";
    ::mkdir(small.c_str(), 0777);
    // The mount is tried only as root. A skip returns from here with mounted still false, and
    // TearDown, which runs after a skip too, then leaves the directory alone.
    if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here (needs root); the injected-platform "
                      "unit tests cover the full-disk paths";
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount(small.c_str());
  }
  std::string small;
  bool mounted = false;
};

TEST_F(FullDisk, DuringTheTableOutput) {
  const std::string t = small + "/out.tab";
  // 60 x 60 lines are 90000 bytes, well over the 65536 of the disk, so space runs out while lines
  // are still being written. The input holds only serials 1 to 3; the others keep zero
  // coordinates.
  run_result r = run_tool({input, t, "60"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress_lines(60));
  EXPECT_EQ(r.err, named_locator(91, 50, t) + cause_line("No space left on device"));
  // What reached the disk is whole lines of the table, from its start.
  const std::string got = read_file(t);
  EXPECT_EQ(got, expected_table(by_serial, 60).substr(0, got.size()));
}

TEST_F(FullDisk, AtTheRelease) {
  // 52 x 52 lines are 67600 bytes: eight write-outs of 8175 fit, the last one does not.
  const std::string t = small + "/out.tab";
  run_result r = run_tool({input, t, "52"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress_lines(52));
  // The eight write-outs take 65400 bytes; the 2200 left over would pass 65536, and they go out
  // only at the release, hence 94 in place of 91.
  EXPECT_EQ(r.err, named_locator(94, 50, t) + cause_line("No space left on device"));
}

}  // namespace
}  // namespace segdrms::e2e
