// Record streams against an injected platform: partial writes, interruptions, refusals, the cut.
#include "base/record_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/platform.h"

namespace segdrms {
namespace {

// A descriptor that records every write and can be told how to answer each call.
struct fake_disk {
  std::string bytes;               // everything accepted, in order
  std::vector<std::size_t> calls;  // size of each accepted write
  // Most that one call accepts. At 3, a 25-byte request is answered with 3, and the caller has to
  // come back for the other 22.
  std::size_t max_chunk = 1 << 20;
  bool interrupt_every_other = false;
  int refuse_with = 0;  // errno for every write while non-zero
  // Stays -1 until a cut succeeds, so a test can tell "never cut" from a cut to length 0.
  int truncated_to = -1;
  int truncate_error = 0;
  int call_count = 0;
};

// The platform's write and ftruncate are plain functions with no context argument, so the fakes
// reach the running test's disk through this pointer. It is null between tests.
fake_disk* disk = nullptr;

ssize_t fake_write(int, const void* p, size_t n) {
  ++disk->call_count;
  // The count goes up first, so calls 1, 3, 5 are interrupted and accept nothing, and the retry
  // right after each gets through.
  if (disk->interrupt_every_other && disk->call_count % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  if (disk->refuse_with != 0) {
    errno = disk->refuse_with;
    return -1;
  }
  std::size_t k = n < disk->max_chunk ? n : disk->max_chunk;
  disk->bytes.append(static_cast<const char*>(p), k);
  disk->calls.push_back(k);
  return static_cast<ssize_t>(k);
}

int fake_ftruncate(int, off_t length) {
  if (disk->truncate_error != 0) {
    errno = disk->truncate_error;
    return -1;
  }
  disk->truncated_to = static_cast<int>(length);
  return 0;
}

class RecordStream : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = &d;
    // The platform table is shared by the whole program; TearDown puts the real calls back before
    // the disk goes away.
    platform::sys().write = fake_write;
    platform::sys().ftruncate = fake_ftruncate;
  }
  void TearDown() override {
    platform::sys() = platform::real();
    std::free(c.stream.block);
    std::free(c.store.data);
    disk = nullptr;
  }
  // Allocates without freeing, so a test that calls it a second time must first free both buffers
  // and reset c.
  void make(bool buffered, bool regular = true, bool at_end = true) {
    c.in_use = true;
    c.fd = 99;
    c.stream.buffered = buffered;
    c.stream.special = !regular;
    c.stream.seekable = regular;
    c.kind = regular ? file_kind::regular : file_kind::other;
    if (buffered) c.stream.block = static_cast<unsigned char*>(std::malloc(k_stream_buffer));
    c.store.data = static_cast<unsigned char*>(std::malloc(k_line_store));
    c.store.size = k_line_store;
    c.at_end = at_end;
  }
  // One record of the given text; returns end_write's result.
  int record(const std::string& text) {
    EXPECT_TRUE(begin_write(c));
    // Only the text is copied in. The newline comes from the stream, which is why a text of 24
    // characters counts as 25 bytes below.
    std::memcpy(write_block(c, static_cast<int>(text.size())), text.data(), text.size());
    return end_write(c);
  }
  fake_disk d;
  connection c;
};

// Right-justifies k: line_of(8, 911) is five spaces and "911". The number must fit in width,
// because the subtraction is unsigned.
std::string line_of(int width, int k) {
  std::string s = std::to_string(k);
  return std::string(static_cast<std::size_t>(width) - s.size(), ' ') + s;
}

TEST_F(RecordStream, PartialWritesAndInterruptionsLoseAndDoubleNothing) {
  for (bool buffered : {false, true}) {
    // Assigns in place, so the global pointer stays valid, and restarts the call count so that the
    // first write is interrupted again.
    d = fake_disk{};
    d.max_chunk = 3;
    d.interrupt_every_other = true;
    std::free(c.stream.block);
    std::free(c.store.data);
    c = connection{};
    make(buffered);
    std::string expected;
    for (int k = 1; k <= 2000; ++k) {
      std::string rec = line_of(24, k);
      ASSERT_EQ(record(rec), 0);
      expected += rec + "\n";
    }
    // A buffered stream still holds its last records here; without this call the comparison would
    // miss them.
    ASSERT_EQ(write_out(c), 0);
    EXPECT_EQ(d.bytes, expected) << "buffered " << buffered;
  }
}

TEST_F(RecordStream, BufferedWriteOutsCarryWholeRecords) {
  make(true);
  for (int k = 1; k <= 911; ++k) ASSERT_EQ(record(line_of(8, k)), 0);
  // 910 progress lines fill 8190 bytes; the 911th starts the next block.
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0], 8190u);
  EXPECT_EQ(c.stream.pending, 9);
}

TEST_F(RecordStream, UnbufferedStreamsWriteEachRecordAtOnce) {
  make(false);
  for (int k = 1; k <= 3; ++k) ASSERT_EQ(record(line_of(8, k)), 0);
  EXPECT_EQ(d.calls, (std::vector<std::size_t>{9, 9, 9}));
}

TEST_F(RecordStream, ARefusedWriteOutOfTheTableKeepsWhatWasRefused) {
  make(true);
  // With this set, the errno of a refused write-out comes back from end_write and the block is
  // kept. The standard output test below leaves it as make does.
  c.refusal_is_failure = true;
  // 327 records of 25 bytes make 8175. One more would need 8200, so record 328 is the one that
  // forces the write-out.
  for (int k = 1; k <= 327; ++k) ASSERT_EQ(record(line_of(24, k)), 0);
  d.refuse_with = ENOSPC;
  EXPECT_EQ(record(line_of(24, 328)), ENOSPC);
  // The 327 completed records stay for the release; the failing one is not added.
  EXPECT_EQ(c.stream.pending, 327 * 25);
  d.refuse_with = 0;
  ASSERT_EQ(write_out(c), 0);
  EXPECT_EQ(d.bytes.size(), 327u * 25u);
}

TEST_F(RecordStream, ARefusedWriteOutOfStandardOutputIsDroppedSilently) {
  make(true);
  for (int k = 1; k <= 910; ++k) ASSERT_EQ(record(line_of(8, k)), 0);
  d.refuse_with = ENOSPC;
  // The result is left unchecked. What matters is that the 910 waiting records are gone afterwards
  // and this one takes their place in the block.
  record(line_of(8, 911));
  d.refuse_with = 0;
  ASSERT_EQ(write_out(c), 0);
  EXPECT_EQ(d.bytes, line_of(8, 911) + "\n");
}

TEST_F(RecordStream, ARefusedUnbufferedRecordGoesAgainAheadOfTheNext) {
  make(false);
  d.refuse_with = EAGAIN;
  // The caller sees the error, yet the stream keeps the text: the next record's write sends both,
  // in order.
  EXPECT_EQ(record(line_of(8, 1)), EAGAIN);
  d.refuse_with = 0;
  EXPECT_EQ(record(line_of(8, 2)), 0);
  EXPECT_EQ(d.bytes, line_of(8, 1) + "\n" + line_of(8, 2) + "\n");
}

TEST_F(RecordStream, TheFirstRecordOfAFileNotAtItsEndIsWrittenAndCut) {
  make(true, true, false);
  ASSERT_EQ(record(line_of(24, 1)), 0);
  // Written at once although the stream is buffered, since the cut has to fall right behind this
  // record, at 24 characters plus the newline.
  EXPECT_EQ(d.calls, (std::vector<std::size_t>{25}));
  EXPECT_EQ(d.truncated_to, 25);
  EXPECT_TRUE(c.at_end);
  ASSERT_EQ(record(line_of(24, 2)), 0);
  EXPECT_EQ(d.calls.size(), 1u);  // later records wait in the block; no second cut
}

TEST_F(RecordStream, ARefusedCutIsAFailure) {
  make(true, true, false);
  // The write itself succeeds here and only the cut fails. Both halves of this test expect the
  // error without setting refusal_is_failure.
  d.truncate_error = EIO;
  EXPECT_EQ(record(line_of(24, 1)), EIO);
  d = fake_disk{};
  std::free(c.stream.block);
  std::free(c.store.data);
  c = connection{};
  make(true, true, false);
  d.refuse_with = ENOSPC;
  EXPECT_EQ(record(line_of(24, 1)), ENOSPC);
}

TEST_F(RecordStream, NothingIsCutOnAFileThatIsNotRegular) {
  make(false, false, false);
  ASSERT_EQ(record(line_of(24, 1)), 0);
  // The record still counts as the new end although ftruncate was not called.
  EXPECT_EQ(d.truncated_to, -1);
  EXPECT_TRUE(c.at_end);
}

TEST_F(RecordStream, ReadOnlyConnectionsRefuseAStatement) {
  make(true);
  c.access = access_mode::read_only;
  EXPECT_FALSE(begin_write(c));
}

}  // namespace
}  // namespace segdrms
