// Records to descriptors: the line store, the buffered and the straight byte streams, the cut.
#include "base/record_stream.h"

#include <cerrno>
#include <cstring>

#include "base/platform.h"

namespace segdrms {

bool begin_write(connection& c) noexcept { return c.access != access_mode::read_only; }

int buf_write(connection& c, const unsigned char* p, std::size_t n) noexcept {
  byte_stream& s = c.stream;
  int err = 0;
  if (static_cast<std::size_t>(s.pending) + n > k_stream_buffer) {
    err = write_out(c);
    if (err != 0) {
      // The table keeps what was refused for a last try at the release, and the
      // record of the failing statement is not added; elsewhere it is dropped.
      if (c.refusal_is_failure) return err;
      s.pending = 0;
    }
  }
  if (n > k_stream_buffer) {
    std::size_t done;
    const int e = write_bytes(c.fd, p, n, done);
    return err != 0 ? err : e;
  }
  std::memcpy(s.block + s.pending, p, n);
  s.pending += static_cast<int>(n);
  return err;
}

int raw_write(connection& c) noexcept {
  line_store& s = c.store;
  std::size_t done = 0;
  const int err = write_bytes(c.fd, s.data, s.fill, done);
  // A refused record stays and goes again ahead of the next one.
  s.fill -= done;
  if (s.fill > 0) std::memmove(s.data, s.data + done, s.fill);
  return err;
}

int next_record(connection& c) noexcept {
  line_store& s = c.store;
  s.data[s.fill++] = '\n';
  c.stream.logical += static_cast<std::int64_t>(s.fill);
  if (!c.stream.buffered) return raw_write(c);
  const int err = buf_write(c, s.data, s.fill);
  s.fill = 0;
  return err;
}

int write_records(connection& c, const unsigned char* text, std::size_t count,
                  std::size_t record_length, std::size_t& done) noexcept {
  byte_stream& s = c.stream;
  done = 0;
  while (done < count) {
    const unsigned char* record = text + done * record_length;
    if (!s.buffered || !c.at_end) {
      // A straight stream, or the record that cuts the file: the statement itself.
      std::memcpy(write_block(c, static_cast<int>(record_length) - 1), record, record_length - 1);
      if (const int err = end_write(c); err != 0) return err;
      ++done;
      continue;
    }
    // Whole records join the pending bytes while they fit; the one that does not makes the
    // write-out, exactly as its own statement would.
    const std::size_t fit = (k_stream_buffer - static_cast<std::size_t>(s.pending)) / record_length;
    if (fit == 0) {
      s.logical += static_cast<std::int64_t>(record_length);
      if (const int err = buf_write(c, record, record_length); err != 0) return err;
      ++done;
      continue;
    }
    const std::size_t take = fit < count - done ? fit : count - done;
    const std::size_t bytes = take * record_length;
    std::memcpy(s.block + s.pending, record, bytes);
    s.pending += static_cast<int>(bytes);
    s.logical += static_cast<std::int64_t>(bytes);
    done += take;
  }
  return 0;
}

int write_records_direct(connection& c, const unsigned char* text, std::size_t count,
                         std::size_t record_length, std::size_t& done) noexcept {
  done = 0;
  if (count > 0 && !c.at_end) {
    if (const int err = write_records(c, text, 1, record_length, done); err != 0) return err;
  }
  if (const int err = write_out(c); err != 0) return err;
  std::size_t written = 0;
  const int err =
      write_bytes(c.fd, text + done * record_length, (count - done) * record_length, written);
  c.stream.logical += static_cast<std::int64_t>(written);
  done += written / record_length;
  return err;
}

int unit_truncate(connection& c, std::int64_t position) noexcept {
  const int err = write_out(c);
  if (err != 0 || c.stream.special || !c.stream.seekable) return err;
  if (platform::sys().ftruncate(c.fd, static_cast<off_t>(position)) != 0) return errno;
  return 0;
}

int end_write(connection& c) noexcept {
  int err = next_record(c);
  if (err == 0 && !c.at_end) {
    err = unit_truncate(c, c.stream.logical);
    c.at_end = true;
  }
  return err;
}

}  // namespace segdrms
