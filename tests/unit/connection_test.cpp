// Connections against the real platform and an injected one: open rules, release, refused close.
#include "base/connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/platform.h"

namespace segdrms {
namespace {

// Shared by the tests and not reset by the fixture, so a count left by one test is still there in
// the next.
int close_calls = 0;
// Fails without closing anything: the descriptor stays open in the process.
int refuse_close(int) {
  ++close_calls;
  errno = EIO;
  return -1;
}

// Fills the whole field with blanks first, so the name ends in padding and has no terminating
// null. The copy is unchecked: path must not exceed k_text_length bytes.
void name_text(const std::string& path, unsigned char out[k_text_length]) {
  std::memset(out, ' ', k_text_length);
  std::memcpy(out, path.data(), path.size());
}

class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(units.connect_standard().ok());
    char templ[] = "/tmp/segdrms-connection-XXXXXX";
    int fd = ::mkstemp(templ);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path = templ;
  }
  // The temporary file as the table, with one record of four bytes pending when asked.
  byte_stream& connect_table(bool with_record = false) {
    unsigned char text[k_text_length];
    name_text(path, text);
    EXPECT_TRUE(units.connect(k_unit_table, text, disposition::create_if_absent).ok());
    byte_stream& s = units.find(k_unit_table)->stream;
    if (with_record) {
      // The new file is empty and its stream buffered, so the record waits in the block: four
      // bytes of text and the newline end_write adds, five in all.
      EXPECT_TRUE(begin_write(s).ok());
      char* field = nullptr;
      EXPECT_TRUE(write_block(s, 4, field).ok());
      std::memcpy(field, "abcd", 4);
      EXPECT_TRUE(end_write(s).ok());
    }
    return s;
  }
  void TearDown() override {
    // The real calls come back first, so that release_all writes and closes through them even when
    // a test stopped early with a fake in place.
    platform::sys() = platform::real();
    units.release_all();
    std::remove(path.c_str());
  }
  connection_table units;
  std::string path;
};

TEST_F(Connection, ANewTableIsAtItsEndAndBufferedWithItsNameTrimmed) {
  connect_table();
  connection* c = units.find(k_unit_table);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(units.name(k_unit_table), path.c_str());
  EXPECT_EQ(c->kind, file_kind::regular);
  EXPECT_TRUE(c->stream.buffered);
  EXPECT_TRUE(c->stream.at_end);  // empty file
  EXPECT_EQ(c->stream.access, access_mode::read_write);
  EXPECT_GT(c->stream.fd, 2);
  EXPECT_STREQ(units.name(k_unit_stdout), "stdout");
  EXPECT_EQ(units.name(k_unit_structure), nullptr);
}

TEST_F(Connection, AFailedConnectionLeavesItsRecordWithTheEmptyName) {
  unsigned char text[k_text_length];
  // The directory in this name does not exist, so even create_if_absent cannot make the file.
  name_text(path + ".d/none", text);
  const fault f = units.connect(k_unit_table, text, disposition::create_if_absent);
  EXPECT_EQ(f.why, cause::file_missing);
  EXPECT_EQ(f.error_number, ENOENT);
  EXPECT_STREQ(units.name(k_unit_table), "");
}

TEST_F(Connection, TheSameFileTwiceIsRefused) {
  unsigned char text[k_text_length];
  name_text(path, text);
  ASSERT_TRUE(units.connect(k_unit_structure, text, disposition::must_exist).ok());
  EXPECT_EQ(units.connect(k_unit_table, text, disposition::create_if_absent).why,
            cause::already_connected);
}

TEST_F(Connection, ARefusedCloseStillRemovesTheRecordAndLosesNoWrittenByte) {
  connect_table(true);
  // Only close is replaced: the release still writes the pending record through the real write.
  platform::sys().close = refuse_close;
  units.release(k_unit_table);
  platform::sys() = platform::real();
  EXPECT_EQ(close_calls, 1);
  EXPECT_EQ(units.find(k_unit_table), nullptr);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  char buf[16] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "abcd\n");
}

TEST_F(Connection, AFailedWriteOutKeepsTheDescriptorOpen) {
  byte_stream& s = connect_table(true);
  // Copied now, because the release removes the record s belongs to.
  const int fd = s.fd;
  platform::sys().write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  platform::sys().close = refuse_close;
  // An earlier test may have left a count here; from zero, one attempt to close would show.
  close_calls = 0;
  units.release(k_unit_table);
  platform::sys() = platform::real();
  EXPECT_EQ(close_calls, 0);
  EXPECT_EQ(units.find(k_unit_table), nullptr);
  // Succeeds only on an open descriptor; a closed one would give -1 with EBADF.
  EXPECT_EQ(::close(fd), 0);  // still open until the process ends
}

}  // namespace
}  // namespace segdrms
