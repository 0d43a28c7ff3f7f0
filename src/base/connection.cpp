// Connecting and releasing files: the connection table, argument texts and open rules.
#include "base/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"
#include "base/platform.h"

namespace segdrms {

namespace {

constexpr int k_max_connections = 8;
connection table[k_max_connections];

int saved_argc = 0;
char** saved_argv = nullptr;

connection* enter_record(int unit) {
  for (connection& c : table) {
    if (!c.in_use) {
      c = connection{};
      c.unit = unit;
      c.in_use = true;
      return &c;
    }
  }
  report_exhaustion();
}

void* obtain(std::size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr) report_exhaustion();
  return p;
}

// File identity, kind and length of the open descriptor, and its stream.
void describe(connection& c) {
  platform::calls& sys = platform::sys();
  struct stat st;
  if (sys.fstat(c.fd, &st) == 0) {
    c.has_identity = true;
    c.device = st.st_dev;
    c.inode = st.st_ino;
    if (S_ISREG(st.st_mode)) {
      c.kind = file_kind::regular;
      c.length = st.st_size;
    } else if (S_ISBLK(st.st_mode)) {
      c.kind = file_kind::block_device;
      off_t here = sys.lseek(c.fd, 0, SEEK_CUR);
      c.length = sys.lseek(c.fd, 0, SEEK_END);
      if (here >= 0) sys.lseek(c.fd, here, SEEK_SET);
    }
  }
  c.stream.special = c.kind != file_kind::regular;
  c.stream.seekable = c.length >= 0;
  c.stream.buffered = c.kind != file_kind::other && sys.isatty(c.fd) == 0;
  if (c.stream.buffered) c.stream.block = static_cast<unsigned char*>(obtain(k_stream_buffer));
  c.store.data = static_cast<unsigned char*>(obtain(k_line_store));
  c.store.size = k_line_store;
}

void enter_standard(int unit, int fd, const char* name) {
  connection& c = *enter_record(unit);
  c.standard = true;
  c.fd = fd;
  c.named = true;
  std::strcpy(c.name, name);
  describe(c);
}

// Moves a descriptor that landed on 0, 1 or 2 (a standard stream was closed at
// start) to 3 or above, so the program's files never occupy them.
int move_off_standard(step_context& ctx, int fd) {
  platform::calls& sys = platform::sys();
  int low[3];
  int nlow = 0;
  while (fd >= 0 && fd <= 2) {
    low[nlow++] = fd;
    fd = sys.dup(fd);
  }
  const int saved = errno;
  for (int k = 0; k < nlow; ++k) sys.close(low[k]);
  if (fd < 0) report_failure(ctx, cause::os_error, {saved});
  return fd;
}

}  // namespace

void init_connections() noexcept {
  enter_standard(k_unit_stdin, 0, "stdin");
  enter_standard(k_unit_stdout, 1, "stdout");
  enter_standard(k_unit_stderr, 2, "stderr");
  // Standard output is never cut: it is always at its end.
  find_connection(k_unit_stdout)->at_end = true;
}

void set_arguments(int argc, char** argv) noexcept {
  saved_argc = argc;
  saved_argv = argv;
}

void argument_text(int n, unsigned char out[k_text_length]) noexcept {
  std::memset(out, ' ', k_text_length);
  if (n < saved_argc && saved_argv[n] != nullptr) {
    std::size_t len = std::strlen(saved_argv[n]);
    std::memcpy(out, saved_argv[n], len < k_text_length ? len : k_text_length);
  }
}

void connect(step_context& ctx, int unit, const unsigned char name_text[k_text_length],
             disposition how) noexcept {
  platform::calls& sys = platform::sys();
  // The record is in the table from here on, without a name until it is complete.
  connection* c = find_connection(unit);
  if (c == nullptr) c = enter_record(unit);

  int len = k_text_length;
  while (len > 0 && name_text[len - 1] == ' ') --len;
  char name[k_text_length + 1];
  std::memcpy(name, name_text, static_cast<std::size_t>(len));
  name[len] = '\0';

  // The same file may not be connected twice, but the standard streams are exempt.
  struct stat st;
  bool fifo = false;
  if (sys.stat(name, &st) == 0) {
    fifo = S_ISFIFO(st.st_mode);
    for (const connection& other : table) {
      if (other.in_use && !other.standard && other.fd >= 0 && other.has_identity &&
          other.device == st.st_dev && other.inode == st.st_ino) {
        report_failure(ctx, cause::already_connected);
      }
    }
  }

  const int create = how == disposition::create_if_absent ? O_CREAT : 0;
  access_mode access = access_mode::read_write;
  int first = O_RDWR;
  if (fifo) {
    // A pipe held open in both directions is its own reader and writer: an input would never
    // see its end, and a table would never see its reader go (it would block instead of
    // ending by the broken-pipe signal). Each is opened for its own direction only; opening a
    // table waits for a reader, as any writer of a pipe does.
    access = how == disposition::must_exist ? access_mode::read_only : access_mode::write_only;
    first = how == disposition::must_exist ? O_RDONLY : O_WRONLY;
  }
  int fd = sys.open(name, first | create, 0666);
  const bool falls_back = how == disposition::create_if_absent || !fifo;
  if (fd < 0 && falls_back && (errno == EACCES || (errno == EROFS && !fifo))) {
    access = access_mode::read_only;
    fd = sys.open(name, O_RDONLY | create, 0666);
    if (fd < 0 && errno == EACCES) {
      access = access_mode::write_only;
      fd = sys.open(name, O_WRONLY | create, 0666);
    }
  }
  if (fd < 0) {
    const int e = errno;
    const cause why = e == ENOENT   ? cause::file_missing
                      : e == EACCES ? cause::permission_denied
                      : e == EISDIR ? cause::is_directory
                                    : cause::os_error;
    report_failure(ctx, why, {e, name});
  }
  c->fd = move_off_standard(ctx, fd);
  describe(*c);

  // The regular file (or block device) standard output writes to: the table goes through
  // standard output's own open description, one offset for both, so no byte of one
  // overwrites a byte of the other. It is never cut: the file is standard output's, and a
  // cut could remove progress lines already in it.
  bool shares_standard_output = false;
  if (how == disposition::create_if_absent && access != access_mode::read_only &&
      c->kind != file_kind::other && c->has_identity) {
    const connection* out = find_connection(k_unit_stdout);
    shares_standard_output = out != nullptr && out->has_identity && out->kind == c->kind &&
                             out->device == c->device && out->inode == c->inode;
  }
  if (shares_standard_output) {
    const int shared = move_off_standard(ctx, sys.dup(1));
    sys.close(c->fd);
    c->fd = shared;
    access = access_mode::write_only;
  }

  std::memcpy(c->name, name, static_cast<std::size_t>(len) + 1);
  c->named = true;
  c->access = access;
  const off_t position = sys.lseek(c->fd, 0, SEEK_CUR);
  c->at_end = shares_standard_output || c->length == static_cast<std::int64_t>(position);
}

int write_bytes(int fd, const unsigned char* p, std::size_t n, std::size_t& done) noexcept {
  platform::calls& sys = platform::sys();
  done = 0;
  while (done < n) {
    ssize_t k = sys.write(fd, p + done, n - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (k == 0) return EIO;  // a descriptor that takes nothing would loop forever
    done += static_cast<std::size_t>(k);
  }
  return 0;
}

int write_out(connection& c) noexcept {
  byte_stream& s = c.stream;
  if (!s.buffered || s.pending == 0) return 0;
  std::size_t done = 0;
  const int err = write_bytes(c.fd, s.block, static_cast<std::size_t>(s.pending), done);
  s.pending -= static_cast<int>(done);
  if (s.pending > 0) std::memmove(s.block, s.block + done, static_cast<std::size_t>(s.pending));
  return err;
}

void release(int unit) noexcept {
  connection* c = find_connection(unit);
  if (c == nullptr) return;
  if (c->fd >= 0 && write_out(*c) == 0 && c->fd > 2) platform::sys().close(c->fd);
  std::free(c->stream.block);
  std::free(c->store.data);
  *c = connection{};
}

void release_all() noexcept {
  for (connection& c : table) {
    if (c.in_use) release(c.unit);
  }
}

connection* find_connection(int unit) noexcept {
  for (connection& c : table) {
    if (c.in_use && c.unit == unit) return &c;
  }
  return nullptr;
}

const char* connection_name(int unit) noexcept {
  const connection* c = find_connection(unit);
  if (c == nullptr) return nullptr;
  return c->named ? c->name : "";
}

void reserve_store(line_store& s, std::size_t need) noexcept {
  if (need <= s.size) return;
  std::size_t size = s.size;
  while (size < need) size += s.size;
  auto* grown = static_cast<unsigned char*>(std::realloc(s.data, size));
  if (grown == nullptr) report_exhaustion();
  s.data = grown;
  s.size = size;
}

}  // namespace segdrms
