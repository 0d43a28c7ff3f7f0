// Records to descriptors: the line store, the buffered and the straight byte streams, the
// write-outs, the cut, and the table's large writes in the block's write-outs.
#include "base/byte_stream.h"

#include <cerrno>
#include <cstring>

#include "base/platform.h"

namespace segdrms {

namespace {

fault os_fault(int e) noexcept { return {cause::os_error, e}; }

// The bytes of one write-out of the block when it carries records of record_length bytes:
// as many whole records as fit.
std::size_t write_out_bytes(std::size_t record_length) noexcept {
  return k_stream_buffer / record_length * record_length;
}

}  // namespace

bool obtain_stream_storage(byte_stream& s) noexcept {
  if (s.buffered) {
    s.block = obtain<unsigned char>(k_stream_buffer);
    if (!s.block) return false;
  }
  s.store.data = obtain<unsigned char>(k_line_store);
  s.store.size = k_line_store;
  s.store.fill = 0;
  return s.store.data != nullptr;
}

bool reserve_store(line_store& s, std::size_t need) noexcept {
  if (need <= s.size) return true;
  std::size_t size = s.size;
  while (size < need) size += s.size;
  auto* grown = static_cast<unsigned char*>(std::realloc(s.data.get(), size));
  if (grown == nullptr) return false;
  (void)s.data.release();
  s.data.reset(grown);
  s.size = size;
  return true;
}

fault write_bytes(int fd, const unsigned char* p, std::size_t n, std::size_t& done) noexcept {
  platform::calls& sys = platform::sys();
  done = 0;
  while (done < n) {
    ssize_t k = sys.write(fd, p + done, n - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      return os_fault(errno);
    }
    if (k == 0) return os_fault(EIO);  // a descriptor that takes nothing would loop forever
    done += static_cast<std::size_t>(k);
  }
  return {};
}

fault write_out(byte_stream& s) noexcept {
  if (!s.buffered || s.pending == 0) return {};
  std::size_t done = 0;
  const fault f = write_bytes(s.fd, s.block.get(), static_cast<std::size_t>(s.pending), done);
  s.pending -= static_cast<int>(done);
  if (s.pending > 0) {
    std::memmove(s.block.get(), s.block.get() + done, static_cast<std::size_t>(s.pending));
  }
  return f;
}

fault begin_write(const byte_stream& s) noexcept {
  if (s.access == access_mode::read_only) return {cause::write_to_read_only, 0};
  return {};
}

fault buf_write(byte_stream& s, const unsigned char* p, std::size_t n) noexcept {
  fault f;
  if (static_cast<std::size_t>(s.pending) + n > k_stream_buffer) {
    f = write_out(s);
    if (!f.ok()) {
      // The table keeps what was refused for a last try at the release, and the record of
      // the failing statement is not added; elsewhere it is dropped.
      if (s.refusal_is_failure) return f;
      s.pending = 0;
    }
  }
  if (n > k_stream_buffer) {
    std::size_t done;
    const fault g = write_bytes(s.fd, p, n, done);
    return f.ok() ? g : f;
  }
  std::memcpy(s.block.get() + s.pending, p, n);
  s.pending += static_cast<int>(n);
  return f;
}

fault raw_write(byte_stream& s) noexcept {
  line_store& r = s.store;
  std::size_t done = 0;
  const fault f = write_bytes(s.fd, r.data.get(), r.fill, done);
  // A refused record stays and goes again ahead of the next one.
  r.fill -= done;
  if (r.fill > 0) std::memmove(r.data.get(), r.data.get() + done, r.fill);
  return f;
}

fault next_record(byte_stream& s) noexcept {
  line_store& r = s.store;
  r.data[r.fill++] = '\n';
  s.logical += static_cast<std::int64_t>(r.fill);
  if (!s.buffered) return raw_write(s);
  const fault f = buf_write(s, r.data.get(), r.fill);
  r.fill = 0;
  return f;
}

fault unit_truncate(byte_stream& s, std::int64_t position) noexcept {
  const fault f = write_out(s);
  if (!f.ok() || s.special || !s.seekable) return f;
  if (platform::sys().ftruncate(s.fd, static_cast<off_t>(position)) != 0) return os_fault(errno);
  return {};
}

fault end_write(byte_stream& s) noexcept {
  fault f = next_record(s);
  if (f.ok() && !s.at_end) {
    f = unit_truncate(s, s.logical);
    s.at_end = true;
  }
  return f;
}

fault write_text(byte_stream& s, const unsigned char* text, std::size_t bytes,
                 std::size_t record_length) noexcept {
  // A terminal, and the record that cuts the file, go as their own statements.
  while (bytes > 0 && (s.terminal || !s.at_end)) {
    char* field = nullptr;
    if (fault f = write_block(s, static_cast<int>(record_length) - 1, field); !f.ok()) return f;
    std::memcpy(field, text, record_length - 1);
    if (fault f = end_write(s); !f.ok()) return f;
    text += record_length;
    bytes -= record_length;
  }
  if (bytes == 0) return {};
  if (!s.buffered) {
    std::size_t done = 0;
    const fault f = write_bytes(s.fd, text, bytes, done);
    s.logical += static_cast<std::int64_t>(done);
    return f;
  }

  // A write-out is made when a record arrives that no longer fits: the block then holds one
  // write-out's worth. The pending bytes are made a whole write-out first.
  const std::size_t unit = write_out_bytes(record_length);
  std::size_t fill = static_cast<std::size_t>(s.pending);
  if (fill > 0) {
    std::size_t take = unit - fill < bytes ? unit - fill : bytes;
    std::memcpy(s.block.get() + fill, text, take);
    s.pending += static_cast<int>(take);
    s.logical += static_cast<std::int64_t>(take);
    text += take;
    bytes -= take;
    if (bytes == 0) return {};
    if (fault f = write_out(s); !f.ok()) return f;
  }
  // Whole write-outs while bytes follow them, straight from the text; the last bytes wait.
  const std::size_t straight = (bytes - 1) / unit * unit;
  std::size_t done = 0;
  const fault f = write_bytes(s.fd, text, straight, done);
  if (!f.ok()) {
    // The refused write-out's rest is pending, as the block would hold it.
    const std::size_t rest = unit - done % unit;
    std::memcpy(s.block.get(), text + done, rest);
    s.pending = static_cast<int>(rest);
    s.logical += static_cast<std::int64_t>(done + rest);
    return f;
  }
  std::memcpy(s.block.get(), text + straight, bytes - straight);
  s.pending = static_cast<int>(bytes - straight);
  s.logical += static_cast<std::int64_t>(bytes);
  return {};
}

}  // namespace segdrms
