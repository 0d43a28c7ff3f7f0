// The connection table: the files of a run by unit number, each with its byte stream, and
// the rules by which a file is connected and released.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/byte_stream.h"
#include "base/cause.h"

namespace segdrms {

inline constexpr int k_unit_stdin = 5;
inline constexpr int k_unit_stdout = 6;
inline constexpr int k_unit_stderr = 0;
inline constexpr int k_unit_structure = 30;
inline constexpr int k_unit_table = 50;

enum class disposition : std::uint8_t { must_exist, create_if_absent };

struct connection {
  int unit = -1;
  bool in_use = false;
  bool standard = false;              // stdin, stdout or stderr: exempt from the same-file rule
  bool borrowed = false;              // a caller's descriptor: written out at release, not closed
  bool named = false;                 // false while the file is being connected
  char name[k_text_length + 1] = {};  // without trailing blanks, NUL-terminated
  bool has_identity = false;
  dev_t device = 0;
  ino_t inode = 0;
  file_kind kind = file_kind::other;
  std::int64_t length = -1;
  byte_stream stream;
};

class connection_table {
 public:
  // Start-up: the three standard streams as units 5, 6 and 0. Fails only for storage.
  fault connect_standard() noexcept;

  // Connects the unit to the file the 255-character name text gives. The record is in the
  // table from the start, without a name until the file is connected, and stays there when
  // the connection fails (so a report shows the empty name).
  fault connect(int unit, const unsigned char name_text[k_text_length], disposition how) noexcept;

  // The same for a path of any length (NUL-terminated), by the same rules; the record keeps
  // the first k_text_length bytes of its name.
  fault connect_path(int unit, const char* path, disposition how) noexcept;

  // Connects the unit to a descriptor the caller opened and keeps: its stream is made as for
  // a file connected by name, already at its end (nothing is cut), for the access its open
  // flags give; release writes out and leaves it open.
  fault connect_descriptor(int unit, int fd) noexcept;

  // Writes out, closes (never 0, 1, 2) and removes the record. Reports nothing.
  void release(int unit) noexcept;

  // Every connection still in place, released in turn.
  void release_all() noexcept;

  connection* find(int unit) noexcept;

  // The record's file name without trailing blanks (empty while being connected), or null
  // when the unit has no record.
  const char* name(int unit) const noexcept;

 private:
  static constexpr int k_records = 8;
  connection* enter(int unit) noexcept;
  connection records_[k_records];
};

}  // namespace segdrms
