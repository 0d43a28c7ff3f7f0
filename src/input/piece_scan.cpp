// The scan in pieces. The file is read in windows of a fixed size at fixed offsets, each by
// the worker that converts it: the lines after a window's first LF up to its last LF are
// whole lines wherever the window lies, since an LF ends a line even in the skip of an
// overlong line. The calling thread applies the windows in file order and joins the bytes
// around each cut (after a window's last LF, up to the next one's first) into pieces of its
// own, so the model serial and the CA ordinal carry across every cut as in scan_models.
#include "input/piece_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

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

// Bytes of the file and what converting a run of their lines found: the MODEL and CA
// records in order, up to the first bad record. The coordinates of a bad CA record, as far
// as they were converted, sit after the good ones.
struct piece {
  heap_array<unsigned char> bytes;
  heap_array<serial_event> serials;
  heap_array<double[3]> cas;
  std::uint32_t nserials = 0, ncas = 0;
  bad_record bad = bad_record::none;
  cause why = cause::none;
  int converted = 0;  // of the bad CA record's three fields

  // A window: its bytes, and where its first and last LF end (its whole lines between).
  std::size_t size = 0;
  std::size_t first_end = 0, last_end = 0;
  bool refused = false;  // a read was refused after `size` bytes
  int read_error = 0;    // the refused read's error number

  bool obtain_room(std::size_t capacity) noexcept {
    // Untouched until written: a piece costs the memory of what it holds.
    bytes = obtain<unsigned char>(capacity);
    serials = obtain<serial_event>(capacity / k_model_line + 1);
    cas = obtain<double[3]>(capacity / k_ca_line + 1);
    return bytes && serials && cas;
  }
};

struct scan_state {
  // Fixed before the workers start.
  int fd = -1;
  std::size_t window_bytes = 0;
  long slots = 0;
  std::unique_ptr<piece[]> ring;
  coord_store* coord = nullptr;

  // The calling thread's alone: the bytes held across a cut, and the store's side.
  piece joint;
  std::size_t held = 0;
  bool skipping = false;  // in the skip of a line past 255 bytes: up to the next LF
  model_position at;
  scan_result result;
  int read_error = 0;  // of the refused read that ended the scan, 0 at the end of the data

  piece& slot(long k) noexcept { return ring[static_cast<std::size_t>(k % slots)]; }
};

// ---------------------------------------------------------------- converting

// Gathers the records of a piece's lines as they are converted.
struct piece_sink {
  piece& p;

  void begin_model(std::int32_t serial) noexcept { p.serials[p.nserials++] = {serial, p.ncas}; }
  cause ca_target(double*& xyz) noexcept {
    xyz = p.cas[p.ncas];
    return cause::none;
  }
  void ca_bad(int converted) noexcept { p.converted = converted; }
  void ca_done() noexcept { ++p.ncas; }
};

// The lines of bytes [begin, end) of a piece, where begin is a line's first byte and end is
// the data's end for the last line.
void convert(piece& p, std::size_t begin, std::size_t end) noexcept {
  held_bytes in{p.bytes.get() + begin, end - begin};
  line_buffer line;
  line_view view{};
  p.nserials = 0;
  p.ncas = 0;
  p.bad = bad_record::none;
  piece_sink sink{p};
  while (next_held_line(in, view)) {
    const scan_result r = scan_line(view, line, sink);
    if (r.why != cause::none) {
      p.bad = r.field == record_field::model_serial ? bad_record::model : bad_record::ca_atom;
      p.why = r.why;
      return;
    }
  }
}

// ---------------------------------------------------------------- applying

// The CA records [from, to) of a piece under the model in force.
cause apply_cas(const piece& p, std::uint32_t from, std::uint32_t to, model_position& at,
                coord_store& coord) noexcept {
  if (from == to) return cause::none;
  if (at.model == k_no_model) return cause::ca_before_model;
  for (std::uint32_t k = from; k < to; ++k) {
    bool refused = false;
    if (double* xyz = at.next_ca(coord, refused)) std::memcpy(xyz, p.cas[k], sizeof p.cas[k]);
    if (refused) return cause::memory;
  }
  return cause::none;
}

// What scan_models does with the converted records, and where it stops.
scan_result apply(const piece& p, model_position& at, coord_store& coord) noexcept {
  std::uint32_t done = 0;
  for (std::uint32_t k = 0; k < p.nserials; ++k) {
    if (cause c = apply_cas(p, done, p.serials[k].cas_before, at, coord); c != cause::none) {
      return {c, record_field::coordinates};
    }
    done = p.serials[k].cas_before;
    at.begin_model(p.serials[k].serial);
    if (at.model != k_no_model) coord.note_model(at.model);
  }
  if (cause c = apply_cas(p, done, p.ncas, at, coord); c != cause::none) {
    return {c, record_field::coordinates};
  }
  switch (p.bad) {
    case bad_record::none:
      return {};
    case bad_record::model:
      return {p.why, record_field::model_serial};
    case bad_record::ca_atom: {
      if (at.model == k_no_model) return {cause::ca_before_model, record_field::coordinates};
      // The fields before the bad one were converted into the store.
      bool refused = false;
      if (double* xyz = at.next_ca(coord, refused)) {
        std::memcpy(xyz, p.cas[p.ncas], sizeof(double) * static_cast<std::size_t>(p.converted));
      }
      if (refused) return {cause::memory, record_field::coordinates};
      return {p.why, record_field::coordinates};
    }
  }
  return {};
}

// ---------------------------------------------------------------- joining across the cuts

// Converts and applies the first n held bytes and keeps the rest.
scan_result take_held(scan_state& s, std::size_t n) noexcept {
  if (n == 0) return {};
  convert(s.joint, 0, n);
  const scan_result f = apply(s.joint, s.at, *s.coord);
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
scan_result join(scan_state& s, const unsigned char* p, std::size_t n) noexcept {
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
      if (scan_result f = take_held(s, end); f.why != cause::none) return f;
    }
    if (s.held >= k_carry_room) {
      if (scan_result f = take_held(s, cut_without_lf(s, false)); f.why != cause::none) return f;
    }
  }
  return {};
}

// The end of the data, or a refused read: the held bytes end the last line. (None are held
// in a skip.)
scan_result finish(scan_state& s, bool refused) noexcept {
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
      w.read_error = errno;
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

// ---------------------------------------------------------------- the pipeline

// Window k after the ones before it: the bytes up to its first LF end the held line, then
// its own lines, then the bytes after its last LF are held for the next. True at the end.
bool apply_window(scan_state& s, const piece& w) noexcept {
  const unsigned char* bytes = w.bytes.get();
  s.result = join(s, bytes, w.first_end);
  if (s.result.why != cause::none) return true;
  s.result = apply(w, s.at, *s.coord);
  if (s.result.why != cause::none) return true;
  s.result = join(s, bytes + w.last_end, w.size - w.last_end);
  if (s.result.why != cause::none) return true;
  if (w.size == s.window_bytes) return false;  // a refused read leaves a window short
  s.result = finish(s, w.refused);
  if (w.refused) s.read_error = w.read_error;
  return true;
}

// One window a piece: read and converted on any worker into its slot, applied in file order
// on the calling thread. Nothing after the end of the file or the first bad record is needed.
class window_work final : public pipeline_work {
 public:
  explicit window_work(scan_state& s) noexcept : s_(s) {}

  long task_count(long) noexcept override { return 1; }

  bool run_task(long k, long, int) noexcept override {
    piece& w = s_.slot(k);
    read_window(s_, w, k);
    convert(w, w.first_end, w.last_end);
    return w.size == s_.window_bytes && !w.refused && w.bad == bad_record::none;
  }

  bool hand_on(long k) noexcept override { return !apply_window(s_, s_.slot(k)); }

 private:
  scan_state& s_;
};

}  // namespace

bool scans_in_pieces(const byte_stream& in) noexcept {
  const platform::calls& sys = platform::sys();
  const platform::calls& real = platform::real();
  if (sys.read != real.read || sys.pread != real.pread || sys.lseek != real.lseek) return false;
  if (in.fd < 0 || in.special || !in.buffered) return false;
  if (in.access == access_mode::write_only) return false;
  if (in.rpos != 0 || in.rfill != 0) return false;
  return sys.lseek(in.fd, 0, SEEK_CUR) == 0;
}

scan_result scan_models_in_pieces(byte_stream& in, coord_store& coord, int threads,
                                  std::size_t piece_bytes) noexcept {
  if (threads < 1) threads = 1;
  if (threads > k_max_scan_threads) threads = k_max_scan_threads;
  scan_state s;
  s.fd = in.fd;
  s.coord = &coord;
  s.window_bytes = piece_bytes < 1 ? 1 : piece_bytes;
  // No more threads than the file has windows: a small file is scanned on the calling thread.
  struct stat st;
  if (platform::sys().fstat(in.fd, &st) == 0) {
    const std::int64_t windows = st.st_size / static_cast<std::int64_t>(s.window_bytes) + 1;
    if (windows < threads) threads = static_cast<int>(windows);
  }
  // A window per thread and two more let the workers go on while the calling thread applies;
  // more cost memory (each window is fresh memory to fault in) and measured slower.
  s.slots = static_cast<long>(threads) + 2;
  s.ring.reset(new (std::nothrow) piece[static_cast<std::size_t>(s.slots)]);
  bool obtained = s.ring != nullptr && s.joint.obtain_room(s.window_bytes + k_carry_room);
  for (long k = 0; obtained && k < s.slots; ++k) obtained = s.slot(k).obtain_room(s.window_bytes);
  window_work work(s);
  // Without the storage the line read does the same scan.
  if (!obtained || !run_pipeline(work, LONG_MAX, s.slots, threads)) return scan_models(in, coord);
  in.read_error = s.read_error;
  return s.result;
}

}  // namespace segdrms
