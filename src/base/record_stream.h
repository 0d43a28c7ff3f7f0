// Write statements: one record per statement, carried to its descriptor by the byte stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/connection.h"

namespace segdrms {

// Begins a statement; false when the connection may not be written (opened for reading only).
bool begin_write(connection& c) noexcept;

// Reserves the next n bytes of the record for a field to be edited into.
inline char* write_block(connection& c, int n) noexcept {
  line_store& s = c.store;
  const std::size_t end = s.fill + static_cast<std::size_t>(n);
  if (end + 1 > s.size) reserve_store(s, end + 1);  // room for the line feed too
  char* field = reinterpret_cast<char*>(s.data + s.fill);
  s.fill = end;
  return field;
}

// Ends the record and, on a connection not yet known to end here, cuts the file
// after it. 0, or the error number of a refused write or cut.
int end_write(connection& c) noexcept;

// Hands count records of record_length bytes each, line feed included, to the connection
// as count write statements of their fields would: the same write-outs, the same cut after
// a first record. 0, or the error number of the refusal that stopped it; done counts the
// records handed over.
int write_records(connection& c, const unsigned char* text, std::size_t count,
                  std::size_t record_length, std::size_t& done) noexcept;

// Hands count records of record_length bytes each, line feed included, to the connection in
// as few platform writes as it takes: a first record that still cuts the file goes as its
// own statement, the stream's pending bytes are written out, and the rest go straight to
// the descriptor. For tables too large to go through the 8192-byte block. 0, or the error
// number of the refusal that stopped it; done counts the records written whole.
int write_records_direct(connection& c, const unsigned char* text, std::size_t count,
                         std::size_t record_length, std::size_t& done) noexcept;

// Appends the line feed and hands the record to the byte stream.
int next_record(connection& c) noexcept;

// The byte stream's write, buffered through the 8192-byte block or straight.
int buf_write(connection& c, const unsigned char* p, std::size_t n) noexcept;
int raw_write(connection& c) noexcept;

// Writes out the pending bytes and cuts the file at the position (regular files only).
int unit_truncate(connection& c, std::int64_t position) noexcept;

}  // namespace segdrms
