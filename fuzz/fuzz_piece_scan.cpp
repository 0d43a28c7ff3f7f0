// Fuzz target: the scan in pieces of arbitrary bytes in a regular file against the line-by-line
// scan of the same file: the same failure and the same store, bit for bit, for a window size
// and a thread count the input chooses.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/byte_stream.h"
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
constexpr double k_unwritten = -7.25;

// One file for every input, rewritten each time: a memory file is a regular file to fstat.
int file() {
  static const int fd = memfd_create("segdrms-fuzz-piece-scan", 0);
  check(fd >= 0);
  return fd;
}

// A buffered input stream over the file, as connecting a regular file leaves it.
struct file_connection {
  byte_stream c;
  file_connection() {
    c.fd = file();
    c.access = access_mode::read_write;
    c.buffered = true;
    c.seekable = true;
    check(obtain_stream_storage(c));
    check(lseek(c.fd, 0, SEEK_SET) == 0);
  }
};

// The store of serials 1..8 (any other is read and not stored), every entry marked so an
// entry left alone shows.
struct marked_store {
  static constexpr int k_serials = 8;
  coord_store coord{k_max_ca, k_serials};
  marked_store() {
    check(coord.reserve(k_serials));
    std::fill_n(coord.block(1), count(), k_unwritten);
  }
  std::size_t count() const { return std::size_t{k_serials} * k_max_ca * 3; }
};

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

  marked_store first;
  scan_result a;
  {
    file_connection in;
    check(scans_in_pieces(in.c));
    a = scan_models(in.c, first.coord);
  }
  marked_store second;
  scan_result b;
  {
    file_connection in;
    b = scan_models_in_pieces(in.c, second.coord, threads, window);
  }
  check(a.field == b.field && a.why == b.why);
  check(std::memcmp(first.coord.block(1), second.coord.block(1), first.count() * sizeof(double)) ==
        0);
  return 0;
}
