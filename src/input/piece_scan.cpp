// The scan in pieces. The file is read in windows of a fixed size at fixed offsets, each by
// the worker that converts it: the lines after a window's first LF up to its last LF are
// whole lines wherever the window lies, since an LF ends a line even in the skip of an
// overlong line. The calling thread applies the windows in file order and joins the bytes
// around each cut (after a window's last LF, up to the next one's first) into pieces of its
// own, so the model serial and the CA ordinal carry across every cut as in scan_models.
#include "input/piece_scan.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/failure.h"
#include "base/line_reader.h"
#include "base/platform.h"
#include "base/workers.h"
#include "input/scan_records.h"
#include "store/coord_store.h"

namespace segdrms {

namespace {

// Room for the bytes held across a cut. Held bytes that fill it have no LF; they are cut at
// a line start found by walking their lines, which always gets past the first line once 256
// bytes are held.
constexpr std::size_t k_carry_room = 512;

// The shortest lines that are records: MODEL needs 5 data bytes and CA 15, and every line
// but the last has a line end, which bounds the records a piece can hold.
constexpr std::size_t k_model_line = 6;
constexpr std::size_t k_ca_line = 16;

struct serial_event {
  std::int32_t serial;       // k_no_model for a null item
  std::uint32_t cas_before;  // CA records of the piece before this MODEL record
};

enum class bad_record : std::uint8_t { none, model, ca_atom };

// Where a thread sleeps until a condition that another thread makes true. The sleeper counts
// itself before its last look at the condition and the waker looks for sleepers after
// making it true, both in the one order of sequentially consistent operations, so either the
// sleeper sees the condition or the waker sees the sleeper; a wake-up costs nothing while
// no one sleeps.
class wake_point {
 public:
  template <class Ready>
  void sleep_until(Ready ready) noexcept {
    if (ready()) return;
    std::unique_lock<std::mutex> lock(m_);
    sleepers_.fetch_add(1);
    cv_.wait(lock, ready);
    sleepers_.fetch_sub(1);
  }
  void wake() noexcept {
    if (sleepers_.load() == 0) return;
    { const std::lock_guard<std::mutex> lock(m_); }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<int> sleepers_{0};
};

// Bytes of the file and what converting a run of their lines found: the MODEL and CA
// records in order, up to the first bad record. The coordinates of a bad CA record, as far
// as they were converted, sit after the good ones.
struct piece {
  std::unique_ptr<unsigned char[]> bytes;
  std::unique_ptr<serial_event[]> serials;
  std::unique_ptr<double[][3]> cas;
  std::uint32_t nserials = 0, ncas = 0;
  bad_record bad = bad_record::none;
  cause why = cause::none;
  int converted = 0;  // of the bad CA record's three fields

  // A window: its bytes, and where its first and last LF end (its whole lines between).
  std::size_t size = 0;
  std::size_t first_end = 0, last_end = 0;
  bool refused = false;  // a read was refused after `size` bytes

  // The hand-over of a slot of the ring: the window it may hold next (set by the calling
  // thread once the one before is applied), and the window it holds read and converted.
  std::atomic<long> free_for{0};
  std::atomic<long> done{-1};
  wake_point turn;

  bool obtain(std::size_t capacity) noexcept {
    // Untouched until written: a piece costs the memory of what it holds.
    bytes.reset(new (std::nothrow) unsigned char[capacity]);
    serials.reset(new (std::nothrow) serial_event[capacity / k_model_line + 1]);
    cas.reset(new (std::nothrow) double[capacity / k_ca_line + 1][3]);
    return bytes && serials && cas;
  }
};

struct scan_state {
  // Fixed before the workers start.
  int fd = -1;
  std::size_t window_bytes = 0;
  long slots = 0;
  std::unique_ptr<piece[]> ring;

  // The calling thread's alone: the bytes held across a cut, and the store's side.
  piece joint;
  std::size_t held = 0;
  bool skipping = false;  // in the skip of a line past 255 bytes: up to the next LF
  model_position at;
  scan_failure result;

  // Shared.
  std::atomic<long> taken{0};  // windows handed out so far
  // The first window that ends the file or holds a bad record: none after it is needed.
  std::atomic<long> last_needed{LONG_MAX};
  std::atomic<bool> closed{false};
  long applied = 0;  // the calling thread's: windows applied, in file order

  piece& slot(long k) noexcept { return ring[static_cast<std::size_t>(k % slots)]; }
};

// ---------------------------------------------------------------- converting

// The lines of bytes [begin, end) of a piece, where begin is a line's first byte and end is
// the data's end for the last line.
void convert(piece& p, std::size_t begin, std::size_t end) noexcept {
  held_bytes in{p.bytes.get() + begin, end - begin};
  line_buffer line;
  line_view view{};
  p.nserials = 0;
  p.ncas = 0;
  p.bad = bad_record::none;
  while (next_held_line(in, view)) {
    switch (record_of(view)) {
      case record_kind::model: {
        std::int32_t serial = k_no_model;
        p.why = read_serial_of(line, view, serial);
        if (p.why != cause::none) {
          p.bad = bad_record::model;
          return;
        }
        p.serials[p.nserials++] = {serial, p.ncas};
        break;
      }
      case record_kind::ca_atom:
        p.why = read_coordinates_of(line, view, p.cas[p.ncas], p.converted);
        if (p.why != cause::none) {
          p.bad = bad_record::ca_atom;
          return;
        }
        ++p.ncas;
        break;
      case record_kind::other:
        break;
    }
  }
}

// ---------------------------------------------------------------- applying

// The CA records [from, to) of a piece under the model in force; false when there is none.
bool apply_cas(const piece& p, std::uint32_t from, std::uint32_t to, model_position& at) noexcept {
  if (from == to) return true;
  if (at.model == k_no_model) return false;
  for (std::uint32_t k = from; k < to; ++k) {
    if (double* xyz = at.next_ca()) std::memcpy(xyz, p.cas[k], sizeof p.cas[k]);
  }
  return true;
}

// What scan_models does with the converted records, and where it stops.
scan_failure apply(const piece& p, model_position& at) noexcept {
  constexpr scan_failure k_lost_model{k_place_coordinates, cause::ca_before_model};
  std::uint32_t done = 0;
  for (std::uint32_t k = 0; k < p.nserials; ++k) {
    if (!apply_cas(p, done, p.serials[k].cas_before, at)) return k_lost_model;
    done = p.serials[k].cas_before;
    at.begin_model(p.serials[k].serial);
  }
  if (!apply_cas(p, done, p.ncas, at)) return k_lost_model;
  switch (p.bad) {
    case bad_record::none:
      return {};
    case bad_record::model:
      return {k_place_model_serial, p.why};
    case bad_record::ca_atom:
      if (at.model == k_no_model) return k_lost_model;
      // The fields before the bad one were converted into the store.
      if (double* xyz = at.next_ca()) {
        std::memcpy(xyz, p.cas[p.ncas], sizeof(double) * static_cast<std::size_t>(p.converted));
      }
      return {k_place_coordinates, p.why};
  }
  return {};
}

// ---------------------------------------------------------------- joining across the cuts

// Converts and applies the first n held bytes and keeps the rest.
scan_failure take_held(scan_state& s, std::size_t n) noexcept {
  if (n == 0) return {};
  convert(s.joint, 0, n);
  const scan_failure f = apply(s.joint, s.at);
  s.held -= n;
  std::memmove(s.joint.bytes.get(), s.joint.bytes.get() + n, s.held);
  return f;
}

// Where the held bytes, which hold no LF, are cut: after the last line whose end they show.
// More bytes follow, unless the read was refused: then only lines whose line end was read
// stand, as a refused read ends the line read. A line past 255 bytes takes the rest: its skip
// goes on to the next LF.
std::size_t cut_without_lf(scan_state& s, bool refused) noexcept {
  held_bytes in{s.joint.bytes.get(), s.held};
  line_view view{};
  std::size_t cut = 0;
  while (next_held_line(in, view)) {
    if (view.n == k_text_length) {
      if (refused) return cut;
      s.skipping = true;
      return s.held;
    }
    // A line end in the last byte is a lone CR only if the next byte is not an LF.
    const bool ended = in.pos > cut + static_cast<std::size_t>(view.n);
    if (in.pos == s.held && !(refused && ended)) return cut;
    cut = in.pos;
  }
  return cut;
}

// Adds the next n bytes of the file, which start a line or go on from the held ones, and
// applies every line they complete. An LF ends a line in a skip too, so a cut after it falls
// at a line's first byte and a CR LF never straddles it.
scan_failure join(scan_state& s, const unsigned char* p, std::size_t n) noexcept {
  const std::size_t room = s.window_bytes + k_carry_room;
  while (n > 0) {
    if (s.skipping) {
      const auto* lf = static_cast<const unsigned char*>(std::memchr(p, '\n', n));
      if (lf == nullptr) return {};
      s.skipping = false;
      n -= static_cast<std::size_t>(lf + 1 - p);
      p = lf + 1;
      continue;
    }
    const std::size_t take = n < room - s.held ? n : room - s.held;
    unsigned char* to = s.joint.bytes.get() + s.held;
    std::memcpy(to, p, take);
    p += take;
    n -= take;
    s.held += take;
    if (const void* last = memrchr(to, '\n', take)) {
      const auto end =
          static_cast<std::size_t>(static_cast<const unsigned char*>(last) - s.joint.bytes.get()) +
          1;
      if (scan_failure f = take_held(s, end); f.why != cause::none) return f;
    }
    if (s.held >= k_carry_room) {
      if (scan_failure f = take_held(s, cut_without_lf(s, false)); f.why != cause::none) return f;
    }
  }
  return {};
}

// The end of the data, or a refused read: the held bytes end the last line. (None are held
// in a skip.)
scan_failure finish(scan_state& s, bool refused) noexcept {
  return take_held(s, refused ? cut_without_lf(s, true) : s.held);
}

// ---------------------------------------------------------------- reading a window

// Window k of the file, read whole unless the data ends or a read is refused, with the
// ends of its first and last LF.
void read_window(const scan_state& s, piece& w, long k) noexcept {
  const auto start = static_cast<off_t>(k) * static_cast<off_t>(s.window_bytes);
  unsigned char* bytes = w.bytes.get();
  std::size_t n = 0;
  w.refused = false;
  while (n < s.window_bytes) {
    const ssize_t got =
        platform::sys().pread(s.fd, bytes + n, s.window_bytes - n, start + static_cast<off_t>(n));
    if (got > 0) {
      n += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      w.refused = true;
      break;
    }
  }
  w.size = n;
  w.first_end = n;
  if (const void* lf = std::memchr(bytes, '\n', n)) {
    w.first_end = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - bytes) + 1;
  }
  w.last_end = w.first_end;
  if (const void* lf = memrchr(bytes + w.first_end, '\n', n - w.first_end)) {
    w.last_end = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - bytes) + 1;
  }
}

// ---------------------------------------------------------------- the workers

// Reads and converts window k into its slot, which is free for it.
void take_window(scan_state& s, long k) noexcept {
  piece& w = s.slot(k);
  read_window(s, w, k);
  convert(w, w.first_end, w.last_end);
  // Nothing after the end of the file or after the first bad record in file order is needed.
  if (w.size < s.window_bytes || w.refused || w.bad != bad_record::none) {
    long needed = s.last_needed.load();
    while (k < needed && !s.last_needed.compare_exchange_weak(needed, k)) {
    }
  }
  w.done.store(k);
  w.turn.wake();
}

// A worker: takes the next window and waits for its slot to be free; stops when the scan
// has ended or needs no more windows.
void convert_windows(scan_state& s) noexcept {
  for (;;) {
    const long k = s.taken.fetch_add(1, std::memory_order_relaxed);
    piece& w = s.slot(k);
    auto stop = [&s, k] { return s.closed.load() || k > s.last_needed.load(); };
    w.turn.sleep_until([&] { return stop() || w.free_for.load() == k; });
    if (stop()) return;
    take_window(s, k);
  }
}

// Window k after the ones before it: the bytes up to its first LF end the held line, then
// its own lines, then the bytes after its last LF are held for the next. True at the end.
bool apply_window(scan_state& s, const piece& w) noexcept {
  const unsigned char* bytes = w.bytes.get();
  s.result = join(s, bytes, w.first_end);
  if (s.result.why != cause::none) return true;
  s.result = apply(w, s.at);
  if (s.result.why != cause::none) return true;
  s.result = join(s, bytes + w.last_end, w.size - w.last_end);
  if (s.result.why != cause::none) return true;
  if (w.size == s.window_bytes) return false;  // a refused read leaves a window short
  s.result = finish(s, w.refused);
  return true;
}

// The calling thread: applies the next window once it is converted, else reads and
// converts one itself while its slot is free, else waits. Taking a window when nothing
// else can be done keeps the scan going when no other thread could be started.
void lead(scan_state& s) noexcept {
  for (;;) {
    piece& w = s.slot(s.applied);
    if (w.done.load() == s.applied) {
      if (apply_window(s, w)) break;
      w.free_for.store(s.applied + s.slots);
      w.turn.wake();
      ++s.applied;
      continue;
    }
    long next = s.taken.load(std::memory_order_relaxed);
    if (next < s.applied + s.slots && next <= s.last_needed.load()) {
      if (s.taken.compare_exchange_weak(next, next + 1, std::memory_order_relaxed)) {
        take_window(s, next);
      }
      continue;
    }
    // The window is a worker's: it hands it over when done.
    w.turn.sleep_until([&] { return w.done.load() == s.applied; });
  }
  s.closed.store(true);
  for (long k = 0; k < s.slots; ++k) s.slot(k).turn.wake();
}

}  // namespace

bool scans_in_pieces(const connection& in) noexcept {
  const platform::calls& sys = platform::sys();
  const platform::calls& real = platform::real();
  if (sys.read != real.read || sys.pread != real.pread || sys.lseek != real.lseek) return false;
  if (in.fd < 0 || in.kind != file_kind::regular || !in.stream.buffered) return false;
  if (in.access == access_mode::write_only) return false;
  if (in.stream.rpos != 0 || in.stream.rfill != 0) return false;
  return sys.lseek(in.fd, 0, SEEK_CUR) == 0;
}

scan_failure scan_models_in_pieces(connection& in, int threads, std::size_t piece_bytes) noexcept {
  if (threads < 1) threads = 1;
  if (threads > k_max_scan_threads) threads = k_max_scan_threads;
  scan_state s;
  s.fd = in.fd;
  s.window_bytes = piece_bytes < 1 ? 1 : piece_bytes;
  // No more threads than the file has windows: a small file is scanned on the calling thread.
  if (in.length >= 0) {
    const std::int64_t windows = in.length / static_cast<std::int64_t>(s.window_bytes) + 1;
    if (windows < threads) threads = static_cast<int>(windows);
  }
  // A window per thread and two more let the workers go on while the calling thread applies;
  // more cost memory (each window is fresh memory to fault in) and measured slower.
  s.slots = static_cast<long>(threads) + 2;
  s.ring.reset(new (std::nothrow) piece[static_cast<std::size_t>(s.slots)]);
  bool obtained = s.ring != nullptr && s.joint.obtain(s.window_bytes + k_carry_room);
  for (long k = 0; obtained && k < s.slots; ++k) {
    obtained = s.slot(k).obtain(s.window_bytes);
    s.slot(k).free_for.store(k, std::memory_order_relaxed);
  }
  // Without the storage the line read does the same scan.
  if (!obtained) return scan_models(in);

  auto body = [&s](int worker) {
    if (worker == 0) {
      lead(s);
    } else {
      convert_windows(s);
    }
  };
  run_on_threads(threads, body);
  return s.result;
}

}  // namespace segdrms
