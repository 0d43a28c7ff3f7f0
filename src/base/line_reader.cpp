// Reading lines: line ends, the 255-byte cut, the skip of a long line's rest, the end of data.
#include "base/line_reader.h"

#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/platform.h"

namespace segdrms {

namespace {

enum class refill_result : std::uint8_t { bytes, end_of_data, refused };

// The bytes already fetched and not yet taken: the 8192-byte block of a buffered
// stream, or the line store of a straight one (refilled 80 bytes at a time).
unsigned char* fetched(byte_stream& in) {
  return in.buffered ? in.block.get() : in.store.data.get();
}

refill_result refill(byte_stream& in) {
  byte_stream& s = in;
  const auto want = static_cast<std::size_t>(s.buffered ? k_stream_buffer : k_direct_read);
  for (;;) {
    ssize_t n = platform::sys().read(in.fd, fetched(in), want);
    if (n > 0) {
      s.rpos = 0;
      s.rfill = static_cast<int>(n);
      return refill_result::bytes;
    }
    if (n == 0) return refill_result::end_of_data;
    if (errno != EINTR) {
      s.read_error = errno;
      return refill_result::refused;
    }
  }
}

// Index of the first LF or CR among the n bytes, or n when there is none: one pass,
// sixteen bytes at a time.
std::size_t find_line_end(const unsigned char* p, std::size_t n) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; k + 16 <= n; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    if (hits != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  for (; k < n; ++k) {
    if (p[k] == '\n' || p[k] == '\r') return k;
  }
  return n;
}

// Skips past the next LF (only LF ends the line here). False on a refused read.
bool skip_rest(byte_stream& in) {
  byte_stream& s = in;
  for (;;) {
    if (s.rpos == s.rfill) {
      refill_result r = refill(in);
      if (r == refill_result::refused) return false;
      if (r == refill_result::end_of_data) return true;
    }
    const unsigned char* p = fetched(in) + s.rpos;
    const std::size_t avail = static_cast<std::size_t>(s.rfill - s.rpos);
    const void* lf = std::memchr(p, '\n', avail);
    if (lf != nullptr) {
      s.rpos += static_cast<int>(static_cast<const unsigned char*>(lf) - p) + 1;
      return true;
    }
    s.rpos = s.rfill;
  }
}

}  // namespace

line_buffer::line_buffer() noexcept { std::memset(text, ' ', sizeof text); }

void fill_line(line_buffer& line, const line_view& view) noexcept {
  if (view.data != line.text) std::memcpy(line.text, view.data, static_cast<std::size_t>(view.n));
  // Columns beyond the data are blanks; only those the last line filled need it.
  if (line.used > view.n) {
    std::memset(line.text + view.n, ' ', static_cast<std::size_t>(line.used - view.n));
  }
  line.used = view.n;
}

read_outcome next_line(byte_stream& in, line_buffer& line, line_view& view) noexcept {
  if (in.access == access_mode::write_only) return read_outcome::error;
  byte_stream& s = in;

  // Most lines lie wholly in the fetched bytes, line end included: they are read in place.
  if (s.rpos < s.rfill) {
    const unsigned char* p = fetched(in) + s.rpos;
    const auto avail = static_cast<std::size_t>(s.rfill - s.rpos);
    const std::size_t want = avail < k_text_length ? avail : k_text_length;
    const std::size_t q = find_line_end(p, want);
    // A CR in the last fetched byte needs a look at the next one: left to the general path.
    if (q < want && (p[q] == '\n' || q + 1 < avail)) {
      view = {p, static_cast<int>(q)};
      s.rpos += static_cast<int>(q) + 1;
      if (p[q] == '\r' && p[q + 1] == '\n') ++s.rpos;
      return read_outcome::line;
    }
  }

  // The general path: the data bytes go into the line itself, across refills.
  unsigned char* data = line.text;
  int n = 0;
  bool ended = false;
  bool no_more = false;
  while (n < k_text_length) {
    if (s.rpos == s.rfill && refill(in) != refill_result::bytes) {
      no_more = true;
      break;
    }
    const unsigned char* p = fetched(in) + s.rpos;
    std::size_t want = static_cast<std::size_t>(s.rfill - s.rpos);
    if (want > static_cast<std::size_t>(k_text_length - n))
      want = static_cast<std::size_t>(k_text_length - n);
    const std::size_t q = find_line_end(p, want);
    std::memcpy(data + n, p, q);
    n += static_cast<int>(q);
    s.rpos += static_cast<int>(q);
    if (q < want) {
      ended = true;
      const unsigned char end = p[q];
      ++s.rpos;
      // After a CR an LF belongs to the same line end; any other byte stays for the next line.
      if (end == '\r' && (s.rpos < s.rfill || refill(in) == refill_result::bytes) &&
          fetched(in)[s.rpos] == '\n') {
        ++s.rpos;
      }
      break;
    }
  }
  if (no_more && n == 0) return read_outcome::end_of_file;
  view = {line.text, n};
  fill_line(line, view);

  // A line cut at 255 bytes, or ended by the end of the data, is finished by
  // skipping to the next LF; a refusal there is the error condition.
  if (!ended && !skip_rest(in)) return read_outcome::error;
  return read_outcome::line;
}

bool next_held_line(held_bytes& in, line_view& view) noexcept {
  if (in.pos >= in.size) return false;
  const unsigned char* p = in.data + in.pos;
  const std::size_t avail = in.size - in.pos;
  const std::size_t want = avail < k_text_length ? avail : k_text_length;
  const std::size_t q = find_line_end(p, want);
  view = {p, static_cast<int>(q)};
  if (q < want) {
    in.pos += q + 1;
    if (p[q] == '\r' && q + 1 < avail && p[q + 1] == '\n') ++in.pos;
  } else if (want == static_cast<std::size_t>(k_text_length)) {
    // 255 bytes without a line end: the rest of the line is skipped up to the next LF only.
    const void* lf = std::memchr(p + q, '\n', avail - q);
    in.pos = lf != nullptr
                 ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - in.data) + 1
                 : in.size;
  } else {
    in.pos = in.size;
  }
  return true;
}

read_outcome read_line(byte_stream& in, line_buffer& line) noexcept {
  line_view view{};
  const read_outcome r = next_line(in, line, view);
  if (r == read_outcome::line) fill_line(line, view);
  return r;
}

}  // namespace segdrms
