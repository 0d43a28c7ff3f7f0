// The byte stream of a connection, in both directions: the line store a record is built in,
// the 8192-byte block of a regular file or block device, the write statements, the
// write-outs and the cut of an older table, and the table's large writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cause.h"
#include "base/storage.h"

namespace segdrms {

inline constexpr int k_text_length = 255;     // argument texts, file names, the line buffer
inline constexpr int k_stream_buffer = 8192;  // block of a buffered byte stream
inline constexpr int k_line_store = 512;      // initial size of a line store
inline constexpr int k_direct_read = 80;      // one refill of an unbuffered input stream

enum class file_kind : std::uint8_t { regular, block_device, other };
enum class access_mode : std::uint8_t { read_write, read_only, write_only };

// A growable byte buffer: the record being built, or an unbuffered input's look-ahead.
struct line_store {
  heap_array<unsigned char> data;
  std::size_t size = 0;
  std::size_t fill = 0;
};

// The path from a connection to its descriptor: through the block for regular files and
// block devices that are not terminals, straight otherwise.
struct byte_stream {
  int fd = -1;
  access_mode access = access_mode::read_write;
  bool buffered = false;
  bool special = false;   // anything but a regular file
  bool seekable = false;  // a file length is known
  bool terminal = false;
  // The file is known to end at the position: nothing beyond needs cutting.
  bool at_end = false;
  // A refused write-out of this stream's bytes ends the run (the table file); otherwise it
  // is silent and the refused bytes are dropped (standard output).
  bool refusal_is_failure = false;
  heap_array<unsigned char> block;  // k_stream_buffer bytes when buffered
  int pending = 0;                  // output: bytes waiting in the block
  int rpos = 0, rfill = 0;          // input: read position and fill mark
  std::int64_t logical = 0;         // output: bytes handed to the stream so far
  int read_error = 0;               // input: the error number of the last refused read
  line_store store;
};

// The stream's line store and, when buffered, its block. False when storage is refused.
bool obtain_stream_storage(byte_stream& s) noexcept;

// Grows a line store to hold at least need bytes (a whole multiple of its size); false when
// the storage is refused.
bool reserve_store(line_store& s, std::size_t need) noexcept;

// Writes n bytes to the descriptor, again after a partial write or an interruption; done
// counts the bytes written either way. A refusal is an operating-system fault.
fault write_bytes(int fd, const unsigned char* p, std::size_t n, std::size_t& done) noexcept;

// Writes out the pending bytes of the block. Bytes written are never offered again; the
// rest stays pending.
fault write_out(byte_stream& s) noexcept;

// A write statement: begin_write, write_block and an edit for each field, end_write.
// A stream opened for reading only refuses the statement.
fault begin_write(const byte_stream& s) noexcept;

// Reserves the next n bytes of the record for a field to be edited into.
inline fault write_block(byte_stream& s, int n, char*& field) noexcept {
  line_store& r = s.store;
  const std::size_t end = r.fill + static_cast<std::size_t>(n);
  // room for the line feed too
  if (end + 1 > r.size && !reserve_store(r, end + 1)) return k_no_storage;
  field = reinterpret_cast<char*>(r.data.get() + r.fill);
  r.fill = end;
  return {};
}

// Ends the record and, on a stream not yet known to end here, cuts the file after it.
fault end_write(byte_stream& s) noexcept;

// Appends the line feed and hands the record to the stream.
fault next_record(byte_stream& s) noexcept;

// The stream's write of a record, buffered through the block or straight.
fault buf_write(byte_stream& s, const unsigned char* p, std::size_t n) noexcept;
fault raw_write(byte_stream& s) noexcept;

// Writes out the pending bytes and cuts the file at the position (regular files only).
fault unit_truncate(byte_stream& s, std::int64_t position) noexcept;

// Hands whole records of record_length bytes (line feeds included) to the stream as their
// own write statements would leave them, in as few platform writes as that allows. On a
// terminal each record is its own write. A first record that cuts the file goes alone as
// its statement. Through the block the bytes go out in whole write-outs of the block's
// size (a block of whole records), written straight from the text, and the rest waits in
// the block for the next records or the release, so a refusal at any byte leaves the file,
// the pending bytes and the step exactly as record-by-record write-outs would. On any other
// stream the records go straight to the descriptor.
fault write_text(byte_stream& s, const unsigned char* text, std::size_t bytes,
                 std::size_t record_length) noexcept;

}  // namespace segdrms
