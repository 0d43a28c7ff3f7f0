// Fuzz target: the line read over arbitrary bytes, chunkings, interruptions and refusals,
// on a buffered and a direct connection, against a byte-at-a-time model of the line rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/line_reader.h"
#include "fake_input.h"

namespace segdrms::fuzz {
namespace {

constexpr int k_end = -1;
constexpr int k_refused = -2;

const unsigned char* const k_blanks = [] {
  static unsigned char b[k_text_length];
  std::memset(b, ' ', sizeof b);
  return b;
}();

// Replays the log of the reads the reader made, one byte at a time, so the lines it
// gives depend only on what the platform delivered, never on how the reader buffers.
struct model_source {
  const fake_file& f;
  std::size_t next_event = 0;
  std::size_t pos = 0;
  std::size_t left = 0;

  explicit model_source(const fake_file& file) : f(file) {}

  // False at the end of the data or on a refusal, which is then in `why`.
  bool fill(int& why) {
    while (left == 0) {
      if (next_event == f.log.size()) {
        why = k_end;
        return false;
      }
      const read_event& e = f.log[next_event++];
      switch (e.kind) {
        case event_kind::bytes:
          pos = e.offset;
          left = e.count;
          break;
        case event_kind::end:
          why = k_end;
          return false;
        case event_kind::refused:
          why = k_refused;
          return false;
        case event_kind::interrupted:
          break;
      }
    }
    return true;
  }

  int next() {
    int why = 0;
    if (!fill(why)) return why;
    --left;
    return f.data[pos++];
  }

  // After a CR: an LF that follows is part of the same line end.
  void take_lf() {
    int why = 0;
    if (fill(why) && f.data[pos] == '\n') {
      ++pos;
      --left;
    }
  }
};

struct model_line {
  read_outcome outcome;
  int used = 0;
  unsigned char text[k_text_length];
};

model_line model_read(model_source& src) {
  model_line out{};
  unsigned char data[k_text_length];
  int n = 0;
  bool ended = false;
  bool no_more = false;
  while (n < k_text_length) {
    const int c = src.next();
    if (c < 0) {
      no_more = true;
      break;
    }
    if (c == '\n' || c == '\r') {
      ended = true;
      if (c == '\r') src.take_lf();
      break;
    }
    data[n++] = static_cast<unsigned char>(c);
  }
  if (no_more && n == 0) {
    out.outcome = read_outcome::end_of_file;
    return out;
  }
  if (!ended) {
    // Only LF ends the skipped rest; a refusal here is the error condition.
    for (;;) {
      const int c = src.next();
      if (c == k_refused) {
        out.outcome = read_outcome::error;
        return out;
      }
      if (c == k_end || c == '\n') break;
    }
  }
  out.outcome = read_outcome::line;
  out.used = n;
  std::memset(out.text, ' ', sizeof out.text);
  std::memcpy(out.text, data, static_cast<std::size_t>(n));
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

struct delivered {
  read_outcome outcome;
  int used;
  unsigned char text[k_text_length];
};

void run_connection(fake_file& f, bool buffered) {
  std::vector<delivered> got;
  {
    fake_connection fc(f, buffered);
    line_buffer line;
    // Every line takes at least one byte, so more reads than bytes means a loop.
    const std::size_t limit = f.size + 2;
    for (std::size_t k = 0;; ++k) {
      check(k < limit);
      line_buffer before = line;
      const read_outcome r = read_line(fc.c, line);
      delivered d{r, line.used, {}};
      std::memcpy(d.text, line.text, sizeof d.text);
      got.push_back(d);
      // The end of the input leaves the line as it was; after the error condition the
      // line is not used, but it must still be one the next read can build on.
      if (r == read_outcome::end_of_file) {
        check(line.used == before.used);
        check(std::memcmp(line.text, before.text, sizeof line.text) == 0);
      }
      check(line.used >= 0 && line.used <= k_text_length);
      const auto used = static_cast<std::size_t>(line.used);
      check(std::memchr(line.text, '\n', used) == nullptr &&
            std::memchr(line.text, '\r', used) == nullptr);
      check(std::memcmp(line.text + used, k_blanks, k_text_length - used) == 0);
      if (r != read_outcome::line) break;
    }
    check(got.size() - 1 <= f.size + 1);
  }

  model_source src(f);
  for (const delivered& d : got) {
    const model_line m = model_read(src);
    check(m.outcome == d.outcome);
    if (d.outcome != read_outcome::line) break;
    check(m.used == d.used);
    check(std::memcmp(m.text, d.text, sizeof m.text) == 0);
  }
}

// A connection for writing only fails its first read at once and takes nothing.
void run_write_only(fake_file& f) {
  fake_connection fc(f, true, access_mode::write_only);
  line_buffer line;
  check(read_line(fc.c, line) == read_outcome::error);
  check(f.log.empty() && line.used == 0 && std::memcmp(line.text, k_blanks, k_text_length) == 0);
}

}  // namespace
}  // namespace segdrms::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace segdrms::fuzz;
  fake_file f;
  f.start(data, size);
  run_connection(f, true);
  run_connection(f, false);
  run_write_only(f);
  return 0;
}
