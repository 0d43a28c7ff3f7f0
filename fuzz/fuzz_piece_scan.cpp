// Fuzz target: the scan in pieces of arbitrary bytes in a regular file against the line-by-line
// scan of the same file: the same failure and the same store, bit for bit, for a window size
// and a thread count the input chooses.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/connection.h"
#include "input/model_scanner.h"
#include "input/piece_scan.h"
#include "store/coord_store.h"

namespace segdrms::fuzz {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Window sizes around the line limits and the room kept across a cut, and a few others.
constexpr std::size_t k_windows[] = {1,   2,   3,   7,   16,  81,  254,  255,
                                     256, 257, 300, 511, 512, 513, 4096, 9000};
constexpr std::size_t k_store = sizeof coord / sizeof(double);
constexpr double k_unwritten = -7.25;

// One file for every input, rewritten each time: a memory file is a regular file to fstat.
int file() {
  static const int fd = memfd_create("segdrms-fuzz-piece-scan", 0);
  check(fd >= 0);
  return fd;
}

// A buffered input connection over the file, as connecting a regular file leaves it.
struct file_connection {
  connection c;
  explicit file_connection(std::int64_t length) {
    c.unit = k_unit_structure;
    c.in_use = true;
    c.named = true;
    c.fd = file();
    c.kind = file_kind::regular;
    c.length = length;
    c.access = access_mode::read_write;
    c.stream.buffered = true;
    c.stream.seekable = true;
    c.stream.block = static_cast<unsigned char*>(std::malloc(k_stream_buffer));
    c.store.data = static_cast<unsigned char*>(std::malloc(k_line_store));
    c.store.size = k_line_store;
    check(lseek(c.fd, 0, SEEK_SET) == 0);
  }
  ~file_connection() {
    std::free(c.stream.block);
    std::free(c.store.data);
  }
  file_connection(const file_connection&) = delete;
  file_connection& operator=(const file_connection&) = delete;
};

void mark_store() { std::fill(&coord[0][0][0], &coord[0][0][0] + k_store, k_unwritten); }

}  // namespace
}  // namespace segdrms::fuzz

// Input layout: byte 0 picks the window size, byte 1 the thread count (1 to 3), the rest is
// the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace segdrms;
  using namespace segdrms::fuzz;
  if (size < 2) return 0;
  const std::size_t window = k_windows[data[0] % std::size(k_windows)];
  const int threads = 1 + data[1] % 3;
  const std::uint8_t* bytes = data + 2;
  const std::size_t n = size - 2;
  const int fd = file();
  check(ftruncate(fd, 0) == 0);
  check(pwrite(fd, bytes, n, 0) == static_cast<ssize_t>(n));

  static std::vector<double> want(k_store);
  mark_store();
  scan_failure a;
  {
    file_connection in(static_cast<std::int64_t>(n));
    check(scans_in_pieces(in.c));
    a = scan_models(in.c);
  }
  std::memcpy(want.data(), &coord[0][0][0], sizeof coord);
  mark_store();
  scan_failure b;
  {
    file_connection in(static_cast<std::int64_t>(n));
    b = scan_models_in_pieces(in.c, threads, window);
  }
  check(a.place == b.place && a.why == b.why);
  check(std::memcmp(want.data(), &coord[0][0][0], sizeof coord) == 0);
  return 0;
}
