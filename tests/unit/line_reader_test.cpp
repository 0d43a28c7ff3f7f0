// The line read over a faked descriptor: every line-end edge, buffered and direct streams,
// input cut into any chunks, interruptions and refused reads.
#include "base/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "base/platform.h"

namespace segdrms {
namespace {

using namespace std::string_literals;

constexpr int k_fake_fd = 77;
// SIZE_MAX cannot undercut the request or the bytes left in a piece, so with this chunk those two
// alone decide how much fake_read hands out.
constexpr std::size_t k_whole = SIZE_MAX;

// What the faked descriptor holds: runs of bytes, and reads refused with an error number
// in between. Each read hands out at most the next chunk size of the cycle.
struct piece {
  std::string bytes;
  int refuse = 0;  // non-zero: this one read fails with the error number
};

struct fake_input {
  std::vector<piece> pieces;
  int refuse_after = 0;  // error number of every read once the pieces are used up; 0: end of data
  std::vector<std::size_t> chunks = {k_whole};
  bool interrupt_alternate = false;  // every other call fails with EINTR first
  // The piece in use, the bytes already taken from it, and the place in the cycle of chunk sizes.
  // The cycle moves on only when bytes are handed out, so interruptions and refusals do not shift
  // the sizes that follow.
  std::size_t at = 0, offset = 0, next_chunk = 0;
  int calls = 0;
  std::vector<std::size_t> requests;
  std::vector<int> fds;
  std::vector<std::size_t> delivered_sizes;  // of the reads that handed out bytes
};

// The read function takes no argument for test state, so it finds the state here. A test must
// point this at a live fake_input before the first read on its stream.
fake_input* input = nullptr;

ssize_t fake_read(int fd, void* buf, size_t n) {
  fake_input& f = *input;
  ++f.calls;
  f.requests.push_back(n);
  f.fds.push_back(fd);
  // The call is already counted, so calls 1, 3, 5 and so on fail and the even ones go through.
  // Nothing is consumed by a failing call, and the retry gets exactly what it would have got.
  if (f.interrupt_alternate && f.calls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  // Used-up and empty pieces are passed over here, because a read of 0 bytes would look like the
  // end of the data. A refusal has no bytes either, so without the test of refuse it would be
  // skipped as an empty piece.
  while (f.at < f.pieces.size() && f.pieces[f.at].refuse == 0 &&
         f.offset == f.pieces[f.at].bytes.size()) {
    ++f.at;
    f.offset = 0;
  }
  // The position stays at the end, so every later call that is not interrupted gets the same
  // answer, be it end of data or the error.
  if (f.at == f.pieces.size()) {
    if (f.refuse_after == 0) return 0;
    errno = f.refuse_after;
    return -1;
  }
  const piece& p = f.pieces[f.at];
  if (p.refuse != 0) {
    // Stepping past the refusal before returning makes it fail one read; the next read starts on
    // the following piece. The offset is already 0 at this point.
    ++f.at;
    errno = p.refuse;
    return -1;
  }
  std::size_t k = f.chunks[f.next_chunk++ % f.chunks.size()];
  // A read does not cross into the next piece. With chunks 1, 2, 7, 80 and a piece of 20 bytes,
  // large requests get 1, 2, 7 and then the 10 that are left.
  k = std::min({k, n, p.bytes.size() - f.offset});
  std::memcpy(buf, p.bytes.data() + f.offset, k);
  f.offset += k;
  f.delivered_sizes.push_back(k);
  return static_cast<ssize_t>(k);
}

// Any call fails the running test. ESPIPE is what lseek reports for a pipe, so the caller still
// gets a plausible answer.
off_t fake_lseek(int, off_t, int) {
  ADD_FAILURE() << "the line read never positions its file";
  errno = ESPIPE;
  return -1;
}

// The structure file's stream as connecting would leave it, over the faked descriptor.
struct test_connection {
  byte_stream c;
  test_connection(bool buffered, access_mode access = access_mode::read_write) {
    c.fd = k_fake_fd;
    c.access = access;
    c.buffered = buffered;
    // The two flags are set as opposites, so the tests cover a buffered ordinary stream and a
    // direct special one, not the other two pairings.
    c.special = !buffered;
    EXPECT_TRUE(obtain_stream_storage(c));
  }
};

// The argument must not exceed 255 bytes: a longer one would wrap the unsigned subtraction round
// to a huge count. That is why the tables cut their expected lines with substr. "ab" gets 253
// blanks.
std::string padded(const std::string& s) { return s + std::string(255 - s.size(), ' '); }
std::string text_of(const line_buffer& line) {
  // The length is passed explicitly because the text may hold NUL bytes, which would end a C
  // string early.
  return {reinterpret_cast<const char*>(line.text), static_cast<std::size_t>(k_text_length)};
}

// Bytes that are neither LF nor CR, reproducible, of every other value.
std::string filler(std::size_t n, unsigned seed) {
  std::string s;
  std::uint32_t x = seed * 2654435761u + 1u;
  while (s.size() < n) {
    // The arithmetic wraps modulo 2^32. The character is taken from the top byte because the low
    // bits of such a generator repeat after very few steps.
    x = x * 1103515245u + 12345u;
    const char c = static_cast<char>(x >> 24);
    if (c != '\n' && c != '\r') s += c;
  }
  return s;
}

// A gtest name from a case's description.
template <class C>
std::string case_name(const ::testing::TestParamInfo<C>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    // Test names may hold only letters, digits and underscores, so "CR LF" becomes "CR_LF".
    // Descriptions within one suite must still differ after this replacement. The cast matters
    // because isalnum is undefined for negative values.
    name += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
  }
  return name;
}

// Single bytes put a read boundary at every position, so a CR and its LF arrive apart. The long
// cycle mixes sizes around the 255-byte text length with one of a whole 8192-byte block.
const std::vector<std::vector<std::size_t>> k_chunkings = {
    {k_whole}, {1}, {2}, {7}, {1, 2, 7, 80, 3, 255, 8192, 13, 256, 254}};

class LineReader : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sys().read = fake_read;
    platform::sys().lseek = fake_lseek;
  }
  void TearDown() override {
    // The table of system calls is shared by the whole process, so the real calls are put back
    // here, even after a failed assertion, before another test can use them.
    platform::sys() = platform::real();
    input = nullptr;
  }
};

// ---------------------------------------------------------------- line edges

struct line_case {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;  // what each read delivers, before the end-of-file condition
};

std::ostream& operator<<(std::ostream& os, const line_case& c) { return os << c.name; }

// One length at the limit of 255 kept bytes, one above it, one just below, and one that spans more
// than two blocks of 8192 bytes.
const std::string k_255 = filler(255, 1);
const std::string k_300 = filler(300, 2);
const std::string k_254 = filler(254, 3);
const std::string k_20000 = filler(20000, 4);

// Every byte value but LF and CR, in order.
std::string every_other_byte() {
  // The result has 254 bytes, 256 less the two line-end characters, so it fits in a line without
  // being cut.
  std::string s;
  for (int b = 0; b < 256; ++b) {
    if (b != '\n' && b != '\r') s += static_cast<char>(b);
  }
  return s;
}

// Many short lines that run over several 8192-byte blocks.
line_case several_blocks() {
  line_case c{"lines over several blocks", "", {}};
  // The longest line is 98 bytes, so none is cut. The total is 3490 bytes of prefixes, 16800 of
  // fill and 534 of line ends, 20824 in all, which crosses two block boundaries.
  for (int k = 0; k < 400; ++k) {
    std::string l =
        "line " + std::to_string(k) + " " + std::string(static_cast<std::size_t>(k % 90), 'q');
    // The three line ends take turns. A lone CR is followed by the "l" of the next line, so it
    // cannot be taken for half of a CR LF.
    c.bytes += l + (k % 3 == 0 ? "\r\n" : k % 3 == 1 ? "\n" : "\r");
    c.lines.push_back(l);
  }
  return c;
}

class LineEdges : public LineReader, public ::testing::WithParamInterface<line_case> {};

TEST_P(LineEdges, SameLinesOverEveryStreamChunkingAndInterruption) {
  const line_case& lc = GetParam();
  for (bool buffered : {true, false}) {
    for (const auto& chunks : k_chunkings) {
      for (bool interrupt : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "buffered " << buffered << ", first chunk "
                                          << chunks[0] << ", interrupted " << interrupt);
        fake_input f;
        f.pieces = {{lc.bytes}};
        f.chunks = chunks;
        f.interrupt_alternate = interrupt;
        input = &f;
        test_connection t(buffered);
        // One buffer serves all the lines, so text left over from a longer line would show up in
        // the comparison with a shorter, blank-filled one.
        line_buffer line;
        for (std::size_t k = 0; k < lc.lines.size(); ++k) {
          ASSERT_EQ(read_line(t.c, line), read_outcome::line) << "line " << k + 1;
          ASSERT_EQ(text_of(line), padded(lc.lines[k])) << "line " << k + 1;
        }
        // The end-of-file condition must leave the previous line in the buffer as it was. For the
        // empty file this is the buffer's initial content.
        const std::string last = text_of(line);
        ASSERT_EQ(read_line(t.c, line), read_outcome::end_of_file);
        EXPECT_EQ(text_of(line), last);
        // Each request must be of the full size for its kind of stream, including the retry after
        // an interruption and the read that finds the end of data.
        const std::size_t want = buffered ? k_stream_buffer : k_direct_read;
        for (std::size_t k = 0; k < f.requests.size(); ++k) {
          ASSERT_EQ(f.requests[k], want) << "read " << k + 1;
          ASSERT_EQ(f.fds[k], k_fake_fd);
        }
      }
    }
  }
}

// Bytes held in memory split into the lines the read delivers, each in place.
TEST_P(LineEdges, HeldBytesSplitIntoTheSameLines) {
  const line_case& lc = GetParam();
  held_bytes in{reinterpret_cast<const unsigned char*>(lc.bytes.data()), lc.bytes.size()};
  line_view view{};
  for (std::size_t k = 0; k < lc.lines.size(); ++k) {
    ASSERT_TRUE(next_held_line(in, view)) << "line " << k + 1;
    // The view must point into the held bytes themselves, which shows that the line was not
    // copied. It carries its own length and has no blank fill, so it is compared without padding.
    ASSERT_GE(view.data, in.data);
    ASSERT_LE(view.data + view.n, in.data + in.size);
    ASSERT_EQ(
        std::string(reinterpret_cast<const char*>(view.data), static_cast<std::size_t>(view.n)),
        lc.lines[k].substr(0, 255))
        << "line " << k + 1;
  }
  EXPECT_FALSE(next_held_line(in, view));
  // All the bytes must be used up, including a tail that was skipped without yielding a line, as
  // after 255 bytes and lone CRs with no LF left.
  EXPECT_EQ(in.pos, in.size);
}

// The cases fix these rules. LF, CR LF and a lone CR each end a line, so "abc\r\r\n" gives "abc"
// and an empty line. Data without a final line end still counts as a line. Once 255 bytes are
// taken without a line end, the rest is dropped up to the next LF, lone CRs included: 254 bytes,
// CR, "next" gives two lines, while after 255 bytes the CR and the text behind it vanish.
INSTANTIATE_TEST_SUITE_P(
    Edges, LineEdges,
    ::testing::Values(
        line_case{"empty file", "", {}}, line_case{"one LF", "\n", {""}},
        line_case{"last line without line end", "abc\nEND", {"abc", "END"}},
        line_case{"last line ended by a lone CR", "abc\nEND\r", {"abc", "END"}},
        line_case{"CR LF ends lines as LF does", "ab\r\ncd\r\n\r\nef\r\n", {"ab", "cd", "", "ef"}},
        line_case{"the LF twin", "ab\ncd\n\nef\n", {"ab", "cd", "", "ef"}},
        line_case{"lone CR", "abc\rdef\n", {"abc", "def"}},
        line_case{"lone CRs only", "\r\r", {"", ""}},
        line_case{"abc CR CR LF", "abc\r\r\n", {"abc", ""}},
        line_case{"abc LF CR def LF", "abc\n\rdef\n", {"abc", "", "def"}},
        line_case{"300-byte line", k_300 + "\nnext\n", {k_300.substr(0, 255), "next"}},
        line_case{"300 bytes then CR LF", k_300 + "\r\nnext\n", {k_300.substr(0, 255), "next"}},
        line_case{"20000-byte line", k_20000 + "\nnext", {k_20000.substr(0, 255), "next"}},
        line_case{"exactly 255 bytes and LF", k_255 + "\nnext\n", {k_255, "next"}},
        line_case{"exactly 255 bytes and CR LF", k_255 + "\r\nnext\r\n", {k_255, "next"}},
        line_case{"254 bytes and a lone CR end the line", k_254 + "\rnext\n", {k_254, "next"}},
        line_case{"255 bytes and a lone CR skip to the LF",
                  k_255 + "\rgone\r\rgone too\nnext\n",
                  {k_255, "next"}},
        line_case{"300 bytes and a lone CR skip to the LF",
                  k_300 + "\rgone\nnext\r",
                  {k_300.substr(0, 255), "next"}},
        line_case{"255 bytes and lone CRs with no LF left",
                  "first\n" + k_255 + "\rgone\rgone",
                  {"first", k_255}},
        line_case{"last line over 255 bytes without line end",
                  "a\n" + k_300,
                  {"a", k_300.substr(0, 255)}},
        line_case{"TAB NUL comma and high bytes kept",
                  "\tx\0,\x80\xff\x9a \0\n"s + "\0"s,
                  {"\tx\0,\x80\xff\x9a \0"s, "\0"s}},
        line_case{
            "every byte value but LF and CR", every_other_byte() + "\n", {every_other_byte()}},
        line_case{"shorter lines after longer are blank-filled",
                  k_300 + "\n" + k_254 + "\nab\n\nc\r\n",
                  {k_300.substr(0, 255), k_254, "ab", "", "c"}},
        several_blocks()),
    case_name<line_case>);

// ---------------------------------------------------------------- refused reads

struct delivered {
  read_outcome outcome;
  std::string text;  // for a line
};

struct refusal_case {
  const char* name;
  std::vector<piece> pieces;
  int refuse_after;
  std::vector<delivered> reads;  // the outcomes in order; the last is a condition
};

std::ostream& operator<<(std::ostream& os, const refusal_case& c) { return os << c.name; }

class Refusals : public LineReader, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(Refusals, ConditionsOverEveryStreamAndChunking) {
  const refusal_case& rc = GetParam();
  for (bool buffered : {true, false}) {
    for (const auto& chunks : k_chunkings) {
      SCOPED_TRACE(::testing::Message()
                   << "buffered " << buffered << ", first chunk " << chunks[0]);
      fake_input f;
      f.pieces = rc.pieces;
      f.refuse_after = rc.refuse_after;
      f.chunks = chunks;
      input = &f;
      test_connection t(buffered);
      line_buffer line;
      for (std::size_t k = 0; k < rc.reads.size(); ++k) {
        // Kept for the end-of-file outcome, which must not touch the line. After an error this
        // test makes no demand on the text.
        const std::string before = text_of(line);
        const read_outcome got = read_line(t.c, line);
        ASSERT_EQ(static_cast<int>(got), static_cast<int>(rc.reads[k].outcome)) << "read " << k + 1;
        if (got == read_outcome::line) {
          ASSERT_EQ(text_of(line), padded(rc.reads[k].text)) << "read " << k + 1;
        } else if (got == read_outcome::end_of_file) {
          EXPECT_EQ(text_of(line), before);
        }
      }
    }
  }
}

const read_outcome k_line = read_outcome::line;
const read_outcome k_eof = read_outcome::end_of_file;
const read_outcome k_error = read_outcome::error;

// A refusal before any byte of a line counts as end of file. After data, the reader still skips to
// the LF: with "abc", one EIO, then "def\nxyz\n", it delivers "abc", drops "def" and goes on with
// "xyz". If the skip is refused as well, the outcome is an error. A refusal right after a CR
// leaves that CR as a complete line end, so the LF that arrives later ends an empty line of its
// own.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        refusal_case{"refused at the first read", {}, EIO, {{k_eof, ""}}},
        refusal_case{"refused at a line start", {{"abc\n"}}, EIO, {{k_line, "abc"}, {k_eof, ""}}},
        refusal_case{"refused once at a line start though data follows",
                     {{"abc\n"}, {"", EIO}, {"def\n"}},
                     0,
                     {{k_line, "abc"}, {k_eof, ""}}},
        refusal_case{"refused after a first data byte",
                     {{"abc\nde"}},
                     EIO,
                     {{k_line, "abc"}, {k_error, ""}}},
        refusal_case{"refused once after data, then the skip reads on",
                     {{"abc"}, {"", EIO}, {"def\nxyz\n"}},
                     0,
                     {{k_line, "abc"}, {k_line, "xyz"}, {k_eof, ""}}},
        refusal_case{"refused while skipping a cut line", {{k_300}}, EIO, {{k_error, ""}}},
        refusal_case{"refused after exactly 255 bytes", {{k_255}}, ENOSPC, {{k_error, ""}}},
        refusal_case{"refused looking past a CR",
                     {{"abc\r"}, {"", EIO}, {"\ndef\n"}},
                     0,
                     {{k_line, "abc"}, {k_line, ""}, {k_line, "def"}, {k_eof, ""}}}),
    case_name<refusal_case>);

// ---------------------------------------------------------------- the rest

TEST_F(LineReader, AWriteOnlyInputGivesTheErrorConditionWithoutReading) {
  for (bool buffered : {true, false}) {
    fake_input f;
    f.pieces = {{"before\n"}};
    input = &f;
    line_buffer line;
    {
      // A readable stream first puts known text in the line, so that the check below can tell
      // whether the refused read changed it.
      test_connection readable(buffered);
      ASSERT_EQ(read_line(readable.c, line), read_outcome::line);
    }
    // Assigning to the same object keeps input valid and sets the call count back to 0, so the
    // count below belongs to the write-only stream alone.
    f = fake_input{};
    f.pieces = {{"abc\n"}};
    test_connection t(buffered, access_mode::write_only);
    EXPECT_EQ(read_line(t.c, line), read_outcome::error);
    EXPECT_EQ(f.calls, 0);
    EXPECT_EQ(text_of(line), padded("before"));
  }
}

TEST_F(LineReader, AnInterruptedReadIsRetriedAsOftenAsItIsInterrupted) {
  for (bool buffered : {true, false}) {
    fake_input f;
    // Three interruptions in a row show that one retry is not enough. The one between "cd" and "e"
    // must not be treated like the refusals above: the line goes on and comes out as "cde".
    f.pieces = {{"", EINTR}, {"", EINTR}, {"", EINTR}, {"ab\ncd"}, {"", EINTR}, {"e\n"}};
    input = &f;
    test_connection t(buffered);
    line_buffer line;
    ASSERT_EQ(read_line(t.c, line), read_outcome::line);
    EXPECT_EQ(text_of(line), padded("ab"));
    ASSERT_EQ(read_line(t.c, line), read_outcome::line);
    EXPECT_EQ(text_of(line), padded("cde"));
    EXPECT_EQ(read_line(t.c, line), read_outcome::end_of_file);
  }
}

TEST_F(LineReader, ABufferedStreamReadsWholeBlocks) {
  // 3 x 8192 bytes of lines, delivered as the file system would: one read per block.
  std::string bytes;
  while (bytes.size() < 3 * 8192) bytes += filler(60, static_cast<unsigned>(bytes.size())) + "\n";
  // The loop overshoots, 403 lines of 61 bytes making 24583. Cutting to 24575 and adding an LF
  // gives exactly three blocks, with the last line shortened to 53 bytes.
  bytes.resize(3 * 8192 - 1);
  bytes += '\n';
  fake_input f;
  f.pieces = {{bytes}};
  input = &f;
  test_connection t(true);
  line_buffer line;
  int lines = 0;
  while (read_line(t.c, line) == read_outcome::line) ++lines;
  EXPECT_GT(lines, 300);
  for (std::size_t r : f.requests) EXPECT_EQ(r, 8192u);
  // The read that finds the end of data is in requests but not here, because fake_read logs a size
  // only when it hands out bytes.
  EXPECT_EQ(f.delivered_sizes, std::vector<std::size_t>(3, 8192));
}

TEST_F(LineReader, TheStoreDoesNotGrowWithTheLengthOfALine) {
  for (bool buffered : {true, false}) {
    fake_input f;
    f.pieces = {{filler(1000, 5) + "\n" + filler(1u << 20, 6) + "\nlast\n"}};
    input = &f;
    test_connection t(buffered);
    line_buffer line;
    ASSERT_EQ(read_line(t.c, line), read_outcome::line);
    // The size is taken after a line of 1000 bytes, which is itself cut. The next line has 1048576
    // bytes, 128 blocks' worth, and must change neither the size nor the address of the block.
    const std::size_t size = t.c.store.size;
    const unsigned char* block = t.c.block.get();
    ASSERT_EQ(read_line(t.c, line), read_outcome::line);
    ASSERT_EQ(read_line(t.c, line), read_outcome::line);
    EXPECT_EQ(text_of(line), padded("last"));
    EXPECT_EQ(t.c.store.size, size) << "buffered " << buffered;
    EXPECT_EQ(t.c.block.get(), block);
  }
}

}  // namespace
}  // namespace segdrms
