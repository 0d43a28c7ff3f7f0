// Connecting and releasing files: the open attempts, the same-file rule, the descriptors
// kept off 0, 1 and 2, and what a connection learns of its file.
#include "base/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/platform.h"

namespace segdrms {

namespace {

// File identity, kind and length of the open descriptor, and its stream's kind and storage.
bool describe(connection& c) noexcept {
  platform::calls& sys = platform::sys();
  byte_stream& s = c.stream;
  struct stat st;
  if (sys.fstat(s.fd, &st) == 0) {
    c.has_identity = true;
    c.device = st.st_dev;
    c.inode = st.st_ino;
    if (S_ISREG(st.st_mode)) {
      c.kind = file_kind::regular;
      c.length = st.st_size;
    } else if (S_ISBLK(st.st_mode)) {
      c.kind = file_kind::block_device;
      off_t here = sys.lseek(s.fd, 0, SEEK_CUR);
      c.length = sys.lseek(s.fd, 0, SEEK_END);
      if (here >= 0) sys.lseek(s.fd, here, SEEK_SET);
    }
  }
  s.special = c.kind != file_kind::regular;
  s.seekable = c.length >= 0;
  s.terminal = sys.isatty(s.fd) != 0;
  s.buffered = c.kind != file_kind::other && !s.terminal;
  return obtain_stream_storage(s);
}

// Moves a descriptor that landed on 0, 1 or 2 (a standard stream was closed at start) to 3
// or above, so the program's files never occupy them; -1 with errno when it cannot.
int move_off_standard(int fd) noexcept {
  platform::calls& sys = platform::sys();
  int low[3];
  int nlow = 0;
  while (fd >= 0 && fd <= 2) {
    low[nlow++] = fd;
    fd = sys.dup(fd);
  }
  const int saved = errno;
  for (int k = 0; k < nlow; ++k) sys.close(low[k]);
  errno = saved;
  return fd;
}

cause open_cause(int e) noexcept {
  switch (e) {
    case ENOENT:
      return cause::file_missing;
    case EACCES:
      return cause::permission_denied;
    case EISDIR:
      return cause::is_directory;
    default:
      return cause::os_error;
  }
}

}  // namespace

connection* connection_table::enter(int unit) noexcept {
  for (connection& c : records_) {
    if (!c.in_use) {
      c = connection{};
      c.unit = unit;
      c.in_use = true;
      return &c;
    }
  }
  return nullptr;
}

fault connection_table::connect_standard() noexcept {
  struct standard_stream {
    int unit;
    int fd;
    const char* name;
  };
  static constexpr standard_stream k_standard[] = {
      {k_unit_stdin, 0, "stdin"}, {k_unit_stdout, 1, "stdout"}, {k_unit_stderr, 2, "stderr"}};
  for (const standard_stream& s : k_standard) {
    connection* c = enter(s.unit);
    if (c == nullptr) return k_no_storage;
    c->standard = true;
    c->stream.fd = s.fd;
    c->named = true;
    std::strcpy(c->name, s.name);
    if (!describe(*c)) return k_no_storage;
  }
  // Standard output is never cut: it is always at its end.
  find(k_unit_stdout)->stream.at_end = true;
  return {};
}

fault connection_table::connect(int unit, const unsigned char name_text[k_text_length],
                                disposition how) noexcept {
  int len = k_text_length;
  while (len > 0 && name_text[len - 1] == ' ') --len;
  char name[k_text_length + 1];
  std::memcpy(name, name_text, static_cast<std::size_t>(len));
  name[len] = '\0';
  return connect_path(unit, name, how);
}

fault connection_table::connect_descriptor(int unit, int fd) noexcept {
  connection* c = find(unit);
  if (c == nullptr) c = enter(unit);
  if (c == nullptr) return k_no_storage;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return {cause::os_error, errno};
  c->borrowed = true;
  c->stream.fd = fd;
  if (!describe(*c)) return k_no_storage;
  const int mode = flags & O_ACCMODE;
  c->stream.access = mode == O_RDONLY   ? access_mode::read_only
                     : mode == O_WRONLY ? access_mode::write_only
                                        : access_mode::read_write;
  c->stream.at_end = true;
  c->named = true;
  return {};
}

fault connection_table::connect_path(int unit, const char* name, disposition how) noexcept {
  platform::calls& sys = platform::sys();
  connection* c = find(unit);
  if (c == nullptr) c = enter(unit);
  if (c == nullptr) return k_no_storage;

  // The same file may not be connected twice, but the standard streams are exempt.
  struct stat st;
  bool fifo = false;
  if (sys.stat(name, &st) == 0) {
    fifo = S_ISFIFO(st.st_mode);
    for (const connection& other : records_) {
      if (other.in_use && !other.standard && other.stream.fd >= 0 && other.has_identity &&
          other.device == st.st_dev && other.inode == st.st_ino) {
        return {cause::already_connected, 0};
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
  if (fd < 0) return {open_cause(errno), errno};
  fd = move_off_standard(fd);
  if (fd < 0) return {cause::os_error, errno};
  c->stream.fd = fd;
  if (!describe(*c)) return k_no_storage;

  // The regular file (or block device) standard output writes to: the table goes through
  // standard output's own open description, one offset for both, so no byte of one
  // overwrites a byte of the other. It is never cut: the file is standard output's, and a
  // cut could remove progress lines already in it.
  bool shares_standard_output = false;
  if (how == disposition::create_if_absent && access != access_mode::read_only &&
      c->kind != file_kind::other && c->has_identity) {
    const connection* out = find(k_unit_stdout);
    shares_standard_output = out != nullptr && out->has_identity && out->kind == c->kind &&
                             out->device == c->device && out->inode == c->inode;
  }
  if (shares_standard_output) {
    const int shared = move_off_standard(sys.dup(1));
    if (shared < 0) return {cause::os_error, errno};
    sys.close(c->stream.fd);
    c->stream.fd = shared;
    access = access_mode::write_only;
  }

  const std::size_t kept = std::min(std::strlen(name), static_cast<std::size_t>(k_text_length));
  std::memcpy(c->name, name, kept);
  c->name[kept] = '\0';
  c->named = true;
  c->stream.access = access;
  const off_t position = sys.lseek(c->stream.fd, 0, SEEK_CUR);
  c->stream.at_end = shares_standard_output || c->length == static_cast<std::int64_t>(position);
  return {};
}

void connection_table::release(int unit) noexcept {
  connection* c = find(unit);
  if (c == nullptr) return;
  const int fd = c->stream.fd;
  if (fd >= 0 && write_out(c->stream).ok() && fd > 2 && !c->borrowed) platform::sys().close(fd);
  *c = connection{};
}

void connection_table::release_all() noexcept {
  for (connection& c : records_) {
    if (c.in_use) release(c.unit);
  }
}

connection* connection_table::find(int unit) noexcept {
  for (connection& c : records_) {
    if (c.in_use && c.unit == unit) return &c;
  }
  return nullptr;
}

const char* connection_table::name(int unit) const noexcept {
  for (const connection& c : records_) {
    if (c.in_use && c.unit == unit) return c.named ? c.name : "";
  }
  return nullptr;
}

}  // namespace segdrms
