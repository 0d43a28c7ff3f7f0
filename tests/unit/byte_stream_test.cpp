// Byte streams against an injected platform: partial writes, interruptions, refusals, the
// cut, and the table's large writes against record-by-record statements at every failure.
#include "base/byte_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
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
  std::size_t max_chunk = 1 << 30;
  bool interrupt_every_other = false;
  int refuse_with = 0;                   // errno for every write while non-zero
  std::size_t room = std::string::npos;  // bytes accepted in all before the disk is full
  int truncated_to = -1;
  int truncate_error = 0;
  int call_count = 0;
};

fake_disk* disk = nullptr;

ssize_t fake_write(int, const void* p, size_t n) {
  ++disk->call_count;
  if (disk->interrupt_every_other && disk->call_count % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  if (disk->refuse_with != 0) {
    errno = disk->refuse_with;
    return -1;
  }
  std::size_t k = n < disk->max_chunk ? n : disk->max_chunk;
  if (disk->room != std::string::npos) {
    const std::size_t left = disk->room - disk->bytes.size();
    if (left == 0) {
      errno = ENOSPC;
      return -1;
    }
    if (k > left) k = left;
  }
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
  if (disk->bytes.size() > static_cast<std::size_t>(length)) {
    disk->bytes.resize(static_cast<std::size_t>(length));
  }
  return 0;
}

enum class kind { file, pipe, terminal };

// A stream over the fake disk as connecting leaves it: a regular file is buffered, a pipe
// and a terminal are not.
void make(byte_stream& s, kind k = kind::file, bool at_end = true) {
  s = byte_stream{};
  s.fd = 99;
  s.buffered = k == kind::file;
  s.special = k != kind::file;
  s.seekable = k == kind::file;
  s.terminal = k == kind::terminal;
  s.at_end = at_end;
  s.refusal_is_failure = true;
  ASSERT_TRUE(obtain_stream_storage(s));
}

class ByteStream : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = &d;
    platform::sys().write = fake_write;
    platform::sys().ftruncate = fake_ftruncate;
  }
  void TearDown() override {
    platform::sys() = platform::real();
    disk = nullptr;
  }
  // One record of the given text; returns end_write's result.
  int record(const std::string& text) {
    EXPECT_TRUE(begin_write(s).ok());
    char* field = nullptr;
    EXPECT_TRUE(write_block(s, static_cast<int>(text.size()), field).ok());
    std::memcpy(field, text.data(), text.size());
    return end_write(s).error_number;
  }
  fake_disk d;
  byte_stream s;
};

std::string line_of(int width, int k) {
  std::string text = std::to_string(k);
  return std::string(static_cast<std::size_t>(width) - text.size(), ' ') + text;
}

TEST_F(ByteStream, PartialWritesAndInterruptionsLoseAndDoubleNothing) {
  for (kind k : {kind::pipe, kind::file}) {
    d = fake_disk{};
    d.max_chunk = 3;
    d.interrupt_every_other = true;
    make(s, k);
    std::string expected;
    for (int r = 1; r <= 2000; ++r) {
      std::string rec = line_of(24, r);
      ASSERT_EQ(record(rec), 0);
      expected += rec + "\n";
    }
    ASSERT_TRUE(write_out(s).ok());
    EXPECT_EQ(d.bytes, expected);
  }
}

TEST_F(ByteStream, BufferedWriteOutsCarryWholeRecords) {
  make(s);
  for (int k = 1; k <= 911; ++k) ASSERT_EQ(record(line_of(8, k)), 0);
  // 910 progress lines fill 8190 bytes; the 911th starts the next block.
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0], 8190u);
  EXPECT_EQ(s.pending, 9);
}

TEST_F(ByteStream, UnbufferedStreamsWriteEachRecordAtOnce) {
  make(s, kind::pipe);
  for (int k = 1; k <= 3; ++k) ASSERT_EQ(record(line_of(8, k)), 0);
  EXPECT_EQ(d.calls, (std::vector<std::size_t>{9, 9, 9}));
}

TEST_F(ByteStream, ARefusedWriteOutOfTheTableKeepsWhatWasRefused) {
  make(s);
  for (int k = 1; k <= 327; ++k) ASSERT_EQ(record(line_of(24, k)), 0);
  d.refuse_with = ENOSPC;
  EXPECT_EQ(record(line_of(24, 328)), ENOSPC);
  // The 327 completed records stay for the release; the failing one is not added.
  EXPECT_EQ(s.pending, 327 * 25);
  d.refuse_with = 0;
  ASSERT_TRUE(write_out(s).ok());
  EXPECT_EQ(d.bytes.size(), 327u * 25u);
}

TEST_F(ByteStream, ARefusedWriteOutOfStandardOutputIsDroppedSilently) {
  make(s);
  s.refusal_is_failure = false;
  for (int k = 1; k <= 910; ++k) ASSERT_EQ(record(line_of(8, k)), 0);
  d.refuse_with = ENOSPC;
  record(line_of(8, 911));
  d.refuse_with = 0;
  ASSERT_TRUE(write_out(s).ok());
  EXPECT_EQ(d.bytes, line_of(8, 911) + "\n");
}

TEST_F(ByteStream, ARefusedUnbufferedRecordGoesAgainAheadOfTheNext) {
  make(s, kind::pipe);
  d.refuse_with = EAGAIN;
  EXPECT_EQ(record(line_of(8, 1)), EAGAIN);
  d.refuse_with = 0;
  EXPECT_EQ(record(line_of(8, 2)), 0);
  EXPECT_EQ(d.bytes, line_of(8, 1) + "\n" + line_of(8, 2) + "\n");
}

TEST_F(ByteStream, TheFirstRecordOfAFileNotAtItsEndIsWrittenAndCut) {
  make(s, kind::file, false);
  ASSERT_EQ(record(line_of(24, 1)), 0);
  EXPECT_EQ(d.calls, (std::vector<std::size_t>{25}));
  EXPECT_EQ(d.truncated_to, 25);
  EXPECT_TRUE(s.at_end);
  ASSERT_EQ(record(line_of(24, 2)), 0);
  EXPECT_EQ(d.calls.size(), 1u);  // later records wait in the block; no second cut
}

TEST_F(ByteStream, ARefusedCutIsAFailure) {
  make(s, kind::file, false);
  d.truncate_error = EIO;
  EXPECT_EQ(record(line_of(24, 1)), EIO);
  d = fake_disk{};
  make(s, kind::file, false);
  d.refuse_with = ENOSPC;
  EXPECT_EQ(record(line_of(24, 1)), ENOSPC);
}

TEST_F(ByteStream, NothingIsCutOnAFileThatIsNotRegular) {
  make(s, kind::pipe, false);
  ASSERT_EQ(record(line_of(24, 1)), 0);
  EXPECT_EQ(d.truncated_to, -1);
  EXPECT_TRUE(s.at_end);
}

TEST_F(ByteStream, ReadOnlyStreamsRefuseAStatement) {
  make(s);
  s.access = access_mode::read_only;
  EXPECT_EQ(begin_write(s).why, cause::write_to_read_only);
}

// ---------------------------------------------------------------- the table's large writes

constexpr int k_records = 2000;  // 50000 bytes: six write-outs of 8175 and a last one
constexpr std::size_t k_record_bytes = 25;

std::string table_text() {
  std::string text;
  for (int k = 1; k <= k_records; ++k) text += line_of(24, k) + "\n";
  return text;
}

// What a failure leaves: where it was reported (91 at a table line, 94 at the release, 0 for
// none), the file, and the file once the release offers the pending bytes again to a disk
// that takes them.
struct outcome {
  int place = 0;
  int error = 0;
  std::string file;
  std::string after_retry;
  bool operator==(const outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const outcome& o) {
  return out << "place " << o.place << ", error " << o.error << ", " << o.file.size() << " bytes, "
             << o.after_retry.size() << " after the retry";
}

// Ends a run: the release's write-out, then the retry that end_run's release makes.
outcome finish(byte_stream& s, int place, int error) {
  outcome o{place, error, {}, {}};
  if (place == 0) {
    const fault f = write_out(s);
    if (!f.ok()) o = {94, f.error_number, {}, {}};
  }
  o.file = disk->bytes;
  disk->room = std::string::npos;
  (void)write_out(s);
  o.after_retry = disk->bytes;
  return o;
}

// The table as its own write statements, record by record, through the block.
outcome by_statements(byte_stream& s, const std::string& text) {
  for (std::size_t at = 0; at < text.size(); at += k_record_bytes) {
    char* field = nullptr;
    EXPECT_TRUE(write_block(s, static_cast<int>(k_record_bytes) - 1, field).ok());
    std::memcpy(field, text.data() + at, k_record_bytes - 1);
    if (const fault f = end_write(s); !f.ok()) return finish(s, 91, f.error_number);
  }
  return finish(s, 0, 0);
}

// The same table in large writes, handed over in pieces of the given record counts.
outcome by_large_writes(byte_stream& s, const std::string& text,
                        const std::vector<std::size_t>& pieces) {
  std::size_t at = 0;
  for (std::size_t records : pieces) {
    const std::size_t bytes = std::min(records * k_record_bytes, text.size() - at);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data() + at);
    if (const fault f = write_text(s, p, bytes, k_record_bytes); !f.ok()) {
      return finish(s, 91, f.error_number);
    }
    at += bytes;
  }
  return finish(s, 0, 0);
}

TEST_F(ByteStream, LargeWritesFailAsRecordByRecordWriteOutsAtEveryOffset) {
  const std::string text = table_text();
  const std::size_t size = text.size();
  for (bool existing : {false, true}) {
    // Write-outs start at 25 + k * 8175 over an existing file, where the first line goes alone.
    const std::size_t first = existing ? 25 : 0;
    const std::size_t last_start = first + (size - first - 1) / 8175 * 8175;
    for (std::size_t room :
         {std::size_t{0}, std::size_t{24}, std::size_t{25}, std::size_t{8174}, std::size_t{8175},
          std::size_t{8176}, std::size_t{8200}, std::size_t{16350}, size / 2, last_start - 1,
          last_start, last_start + 1, size - 1, size}) {
      for (const std::vector<std::size_t>& pieces :
           {std::vector<std::size_t>{k_records}, std::vector<std::size_t>{1, 700, 1299},
            std::vector<std::size_t>{327, 327, 1, 1345}, std::vector<std::size_t>{999, 1001}}) {
        SCOPED_TRACE(::testing::Message() << (existing ? "existing" : "new") << " file, room "
                                          << room << ", first piece " << pieces[0]);
        d = fake_disk{};
        d.room = room;
        make(s, kind::file, !existing);
        const outcome want = by_statements(s, text);
        d = fake_disk{};
        d.room = room;
        make(s, kind::file, !existing);
        const outcome got = by_large_writes(s, text, pieces);
        EXPECT_EQ(got, want);
        // The step the failure is reported at follows from where it fell.
        const int place = room >= size ? 0 : room >= last_start ? 94 : 91;
        EXPECT_EQ(got.place, place);
        EXPECT_EQ(got.file, text.substr(0, std::min(room, size)));
      }
    }
  }
}

TEST_F(ByteStream, LargeWritesAreFew) {
  const std::string text = table_text();
  make(s);
  ASSERT_TRUE(write_text(s, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         k_record_bytes)
                  .ok());
  ASSERT_TRUE(write_out(s).ok());
  EXPECT_EQ(d.bytes, text);
  // The whole write-outs but the last in one write, the last at the release.
  EXPECT_EQ(d.calls, (std::vector<std::size_t>{6 * 8175, text.size() - 6 * 8175}));
}

TEST_F(ByteStream, OnAPipeLargeWritesGoStraightAndOnATerminalEachLineAlone) {
  const std::string text = table_text().substr(0, 100 * k_record_bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  make(s, kind::pipe);
  ASSERT_TRUE(write_text(s, p, text.size(), k_record_bytes).ok());
  EXPECT_EQ(d.calls, (std::vector<std::size_t>{text.size()}));
  d = fake_disk{};
  make(s, kind::terminal);
  ASSERT_TRUE(write_text(s, p, text.size(), k_record_bytes).ok());
  EXPECT_EQ(d.bytes, text);
  EXPECT_EQ(d.calls, std::vector<std::size_t>(100, k_record_bytes));
  // A pipe refuses at any byte: the bytes before it stand, and the failure is at a line.
  d = fake_disk{};
  d.room = 1000;
  make(s, kind::pipe);
  EXPECT_EQ(write_text(s, p, text.size(), k_record_bytes).error_number, ENOSPC);
  EXPECT_EQ(d.bytes, text.substr(0, 1000));
}

}  // namespace
}  // namespace segdrms
