// The line read of the structure file: one line into the 255-column line buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_stream.h"

namespace segdrms {

enum class read_outcome : std::uint8_t { line, end_of_file, error };

// The current input line: its data bytes from column 1, blanks beyond them.
struct line_buffer {
  unsigned char text[k_text_length];
  int used = 0;  // data bytes of the line; every column past them is a blank
  line_buffer() noexcept;
};

// Reads the next line of the stream. LF, CR LF and a lone CR end a line; at
// most 255 data bytes are kept and the rest of a longer line is skipped up to the
// next LF. The end-of-file condition only for a read that finds neither a data
// byte nor a line end; the error condition for a write-only connection or for a
// refused read while finishing a line. After either condition `line` is not used.
read_outcome read_line(byte_stream& in, line_buffer& line) noexcept;

// The data bytes of the line just read, valid until the next read: in place among the
// fetched bytes when the line lies wholly there, otherwise in the line buffer.
struct line_view {
  const unsigned char* data;
  int n;
};

// The same read, leaving a line that lies wholly among the fetched bytes where it is:
// `line` is then not filled, and fill_line makes it from the view when it is needed.
read_outcome next_line(byte_stream& in, line_buffer& line, line_view& view) noexcept;
void fill_line(line_buffer& line, const line_view& view) noexcept;

// Bytes held in memory, split into lines by the same rules, with the end of the bytes as
// the end of the data: a last line without a line end is a line, and a CR there ends it.
struct held_bytes {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos = 0;  // first byte of the next line
};

// The next line of the held bytes, in place; false when none is left.
bool next_held_line(held_bytes& in, line_view& view) noexcept;

}  // namespace segdrms
