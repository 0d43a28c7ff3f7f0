// The connection table: every file of the run, by unit number, with its stream and line store.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace segdrms {

struct step_context;

inline constexpr int k_text_length = 255;     // argument texts and the line buffer
inline constexpr int k_stream_buffer = 8192;  // block of a buffered byte stream
inline constexpr int k_line_store = 512;      // initial size of a line store
inline constexpr int k_direct_read = 80;      // one refill of an unbuffered input stream

inline constexpr int k_unit_stdin = 5;
inline constexpr int k_unit_stdout = 6;
inline constexpr int k_unit_stderr = 0;
inline constexpr int k_unit_structure = 30;
inline constexpr int k_unit_table = 50;

enum class file_kind : std::uint8_t { regular, block_device, other };
enum class access_mode : std::uint8_t { read_write, read_only, write_only };
enum class disposition : std::uint8_t { must_exist, create_if_absent };

// The path from a connection to its descriptor: through an 8192-byte block for
// regular files and block devices that are not terminals, straight otherwise.
struct byte_stream {
  bool buffered = false;
  unsigned char* block = nullptr;  // k_stream_buffer bytes when buffered
  int pending = 0;                 // output: bytes waiting in the block
  int rpos = 0, rfill = 0;         // input: read position and fill mark
  std::int64_t logical = 0;        // output: bytes handed to the stream so far
  bool special = false;            // anything but a regular file
  bool seekable = false;           // a file length is known
};

// A growable byte buffer: the record being built, or an input look-ahead.
struct line_store {
  unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t fill = 0;
};

struct connection {
  int unit = -1;
  bool in_use = false;
  bool standard = false;              // stdin, stdout or stderr: exempt from the same-file rule
  bool named = false;                 // false while the file is being connected
  char name[k_text_length + 1] = {};  // without trailing blanks, NUL-terminated
  int fd = -1;
  bool has_identity = false;
  dev_t device = 0;
  ino_t inode = 0;
  file_kind kind = file_kind::other;
  std::int64_t length = -1;
  access_mode access = access_mode::read_write;
  bool at_end = false;
  // A refused write-out of this connection's bytes ends the run (the table file);
  // otherwise it is silent and the refused bytes are dropped (standard output).
  bool refusal_is_failure = false;
  byte_stream stream;
  line_store store;
};

// Start-up: the three standard streams as units 5, 6 and 0.
void init_connections() noexcept;

// The n-th command-line argument as a 255-character blank-filled text.
void set_arguments(int argc, char** argv) noexcept;
void argument_text(int n, unsigned char out[k_text_length]) noexcept;

// Connects the unit to the file the name text gives; on failure reports and does not return.
void connect(step_context& ctx, int unit, const unsigned char name_text[k_text_length],
             disposition how) noexcept;

// Writes n bytes to the descriptor, again after a partial write or an interruption;
// 0, or the error number that stopped it. done counts the bytes written either way.
int write_bytes(int fd, const unsigned char* p, std::size_t n, std::size_t& done) noexcept;

// Writes out the pending bytes of the stream; 0 or the error number of the refusal.
// Bytes written are never offered again; the rest stays pending.
int write_out(connection& c) noexcept;

// Writes out, closes (never 0, 1, 2) and removes the record. Reports nothing.
void release(int unit) noexcept;

// Every connection still in place, released in turn.
void release_all() noexcept;

connection* find_connection(int unit) noexcept;

// The record's file name without trailing blanks (empty while being connected),
// or null when the unit has no record.
const char* connection_name(int unit) noexcept;

// Grows a line store to hold at least need bytes (a whole multiple of its size).
void reserve_store(line_store& s, std::size_t need) noexcept;

}  // namespace segdrms
