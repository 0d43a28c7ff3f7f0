// Connections against the real platform and an injected one: open rules, release, refused close.
#include "base/connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/failure.h"
#include "base/platform.h"
#include "base/record_stream.h"

namespace segdrms {
namespace {

int close_calls = 0;
int refuse_close(int) {
  ++close_calls;
  errno = EIO;
  return -1;
}

void name_text(const std::string& path, unsigned char out[k_text_length]) {
  std::memset(out, ' ', k_text_length);
  std::memcpy(out, path.data(), path.size());
}

class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    init_connections();
    char templ[] = "/tmp/segdrms-connection-XXXXXX";
    int fd = ::mkstemp(templ);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path = templ;
  }
  // The temporary file as the table, with one record of four bytes pending when asked.
  connection& connect_table(bool with_record = false) {
    unsigned char text[k_text_length];
    name_text(path, text);
    step_context ctx = context_at(k_place_connect_table);
    connect(ctx, k_unit_table, text, disposition::create_if_absent);
    connection& c = *find_connection(k_unit_table);
    if (with_record) {
      EXPECT_TRUE(begin_write(c));
      std::memcpy(write_block(c, 4), "abcd", 4);
      EXPECT_EQ(end_write(c), 0);
    }
    return c;
  }
  void TearDown() override {
    platform::sys() = platform::real();
    release_all();
    std::remove(path.c_str());
  }
  std::string path;
};

TEST_F(Connection, ANewTableIsAtItsEndAndBufferedWithItsNameTrimmed) {
  connect_table();
  connection* c = find_connection(k_unit_table);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(connection_name(k_unit_table), path.c_str());
  EXPECT_EQ(c->kind, file_kind::regular);
  EXPECT_TRUE(c->stream.buffered);
  EXPECT_TRUE(c->at_end);  // empty file
  EXPECT_EQ(c->access, access_mode::read_write);
  EXPECT_GT(c->fd, 2);
}

TEST_F(Connection, ARefusedCloseStillRemovesTheRecordAndLosesNoWrittenByte) {
  connect_table(true);
  platform::sys().close = refuse_close;
  release(k_unit_table);
  platform::sys() = platform::real();
  EXPECT_EQ(close_calls, 1);
  EXPECT_EQ(find_connection(k_unit_table), nullptr);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  char buf[16] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "abcd\n");
}

TEST_F(Connection, AFailedWriteOutKeepsTheDescriptorOpen) {
  connection& c = connect_table(true);
  const int fd = c.fd;
  platform::sys().write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  platform::sys().close = refuse_close;
  close_calls = 0;
  release(k_unit_table);
  platform::sys() = platform::real();
  EXPECT_EQ(close_calls, 0);
  EXPECT_EQ(find_connection(k_unit_table), nullptr);
  EXPECT_EQ(::close(fd), 0);  // still open until the process ends
}

}  // namespace
}  // namespace segdrms
