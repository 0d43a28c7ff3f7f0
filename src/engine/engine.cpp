// The library's entry points: arguments checked, storage obtained, and the path the tool runs
// (the same scan, kernels, table writer and editing), with every failure turned into a status,
// the system's error number kept.
#include "segdrms/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "base/connection.h"
#include "base/failure.h"
#include "base/platform.h"
#include "base/storage.h"
#include "base/workers.h"
#include "engine/table_run.h"
#include "output/fast_edit.h"
#include "output/table_writer.h"
#include "store/coord_store.h"

namespace segdrms::engine {

// The one matrix_context that the calls on a context share: thread count, kernel path and the
// watch. The stop flag set through request_stop, the counts read by tasks_done and tasks_total,
// and the check in ending all go through this same object.
struct context::state {
  matrix_context m;
};

namespace {

engine_status status_of(engine_status::kind what, const char* format, ...) noexcept {
  // The message is a fixed array, so vsnprintf cuts a longer text and still ends it with a zero.
  // The format is read as printf's, so text made elsewhere goes in as an argument to "%s".
  engine_status s;
  s.what = what;
  va_list args;
  va_start(args, format);
  std::vsnprintf(s.message, sizeof s.message, format, args);
  va_end(args);
  return s;
}

engine_status no_storage() noexcept {
  return status_of(engine_status::kind::storage, "storage cannot be obtained");
}

engine_status stopped() noexcept {
  return status_of(engine_status::kind::stopped, "stopped before the end");
}

// The system's refusal: its error number and its message.
engine_status os_failure(int error_number) noexcept {
  // The text is copied into the status at once, because a later strerror call may overwrite the
  // string it points to.
  engine_status s = status_of(engine_status::kind::os, "%s", std::strerror(error_number));
  s.error_number = error_number;
  return s;
}

// A fault of the path below as a status: storage, the system's refusal, or the tool's text.
engine_status status_of_fault(const fault& f) noexcept {
  switch (f.why) {
    case cause::none:
      return {};
    case cause::memory:
      return no_storage();
    case cause::os_error:
      return os_failure(f.error_number);
    case cause::write_to_read_only:
      // This cause brings no system error number, so it gets the one that write(2) gives for a
      // descriptor not open for writing.
      return os_failure(EBADF);
    default: {
      char text[400];
      format_cause(text, sizeof text, f.why, {f.error_number, "", 1});
      return status_of(engine_status::kind::input, "%s", text);
    }
  }
}

// The segment table of the runs for models of `atoms` atoms (aligned on the kernels' runs of
// pairs when each segment pair's matrix is wanted too), or why it cannot be made.
engine_status make_segments(const segment_run* runs, int run_count, int atoms, bool by_pair,
                            segment_table& out) noexcept {
  // A null pointer is refused only when runs are promised. A count of 0 goes on to
  // segment_table::make, which decides about an empty table.
  if (run_count < 0 || (run_count > 0 && runs == nullptr)) {
    return status_of(engine_status::kind::invalid_argument, "no segment table given");
  }
  // At least one element is asked for, so a null result means refused storage and not an empty
  // request.
  heap_array<segment> table =
      obtain<segment>(static_cast<std::size_t>(run_count > 0 ? run_count : 1));
  if (!table) return no_storage();
  for (int k = 0; k < run_count; ++k)
    table[static_cast<std::size_t>(k)] = {runs[k].first, runs[k].last};
  // The index from 0 of the run at fault. The messages count from 1, so bad = 2 is reported as
  // segment 3 with the limits of runs[2].
  int bad = 0;
  constexpr int k_pair_run = 128;  // the kernels' run of pairs
  const segment_error e =
      segment_table::make(table.get(), run_count, atoms, out, &bad, by_pair ? k_pair_run : 1);
  switch (e) {
    case segment_error::none:
      return {};
    case segment_error::storage:
      return no_storage();
    // These two concern the table as a whole, so the message names no run and bad is not read.
    case segment_error::too_few:
    case segment_error::too_many_pairs:
      return status_of(engine_status::kind::invalid_argument, "%s", segment_error_text(e));
    case segment_error::out_of_range:
      return status_of(engine_status::kind::invalid_argument, "segment %d (%d-%d) %s (1-%d)",
                       bad + 1, runs[bad].first, runs[bad].last, segment_error_text(e), atoms);
    case segment_error::empty_run:
    case segment_error::overlap:
      return status_of(engine_status::kind::invalid_argument, "segment %d (%d-%d) %s", bad + 1,
                       runs[bad].first, runs[bad].last, segment_error_text(e));
  }
  // An error without a case above would leave the switch and be returned as success, so a new
  // segment_error needs its own case.
  return {};
}

// Zero models are refused here, while write_table_values and edit_table take n = 0 as an empty
// success. A caller without an output array passes its coordinates as out too, which leaves one
// null check doing the work.
engine_status check_shape(const void* coords, int models, int atoms, const void* out) noexcept {
  if (models <= 0) {
    return status_of(engine_status::kind::invalid_argument, "there are no models (N = %d)", models);
  }
  if (atoms <= 0) {
    return status_of(engine_status::kind::invalid_argument, "the models have no atoms");
  }
  if (coords == nullptr || out == nullptr) {
    return status_of(engine_status::kind::invalid_argument, "no coordinates or no output");
  }
  return {};
}

entry_sink sink_of(const matrix_output& o, int n) noexcept {
  entry_sink s;
  s.data = o.data;
  s.single = o.single;
  s.shape = o.condensed ? entry_sink::form::condensed : entry_sink::form::square;
  s.n = n;
  return s;
}

entry_sink block_sink_of(const matrix_output& o, int rows, int cols) noexcept {
  entry_sink s;
  s.data = o.data;
  s.single = o.single;
  s.shape = entry_sink::form::block;
  // A stride equal to the width means that the rows follow each other without gaps.
  s.stride = cols;
  s.rows = rows;
  s.cols = cols;
  return s;
}

// The end of a computation: stopped when the context was asked to stop, else the fault's.
engine_status ending(const context& ctx, const fault& f) noexcept {
  // The fault comes first, so a refused write is not hidden by a stop. A stopped run can end with
  // no fault (write_bands does), so without the look at the watch its partial output would pass as
  // complete. The flag is not cleared here; reset_stop does that.
  if (!f.ok()) return status_of_fault(f);
  if (ctx.get()->m.watch.stopped()) return stopped();
  return {};
}

}  // namespace

int threads_from_setting(const char* setting) noexcept {
  return threads_from(setting, usable_cpus());
}

// A constructor that may not throw cannot report refused storage, so s_ stays null. The entry
// points therefore ask ctx.ok() first, and the accessors below, which use s_ unchecked, need the
// same from their caller.
context::context(int threads, const char* kernel) noexcept : s_(new (std::nothrow) state) {
  if (s_ == nullptr) return;
  // A count of 0 or less becomes 1, and one above k_max_threads becomes k_max_threads.
  s_->m.threads = std::clamp(threads, 1, k_max_threads);
  s_->m.path = kernel_named(kernel);
}

// Defined here because state is complete only in this file. Deleting a null s_ does nothing.
context::~context() { delete s_; }

int context::threads() const noexcept { return s_->m.threads; }
const char* context::kernel() const noexcept { return kernel_word(s_->m.path); }
// An atomic store, so another thread may ask for the stop while a call computes. In a band run,
// hand_on sees it before the next band is written and writes nothing more.
void context::request_stop() noexcept { s_->m.watch.stop.store(true); }
void context::reset_stop() noexcept { s_->m.watch.stop.store(false); }
// Done and total are two separate loads, not one snapshot. write_bands resets done before it sets
// total, so a reader in between sees 0 of the previous run's total.
long context::tasks_done() const noexcept { return s_->m.watch.done.load(); }
long context::tasks_total() const noexcept { return s_->m.watch.total.load(); }

engine_status compute_matrix(context& ctx, const double* coords, int models, int atoms,
                             const segment_run* runs, int run_count, const matrix_output& out,
                             const matrix_output* pair_outputs) noexcept {
  if (!ctx.ok()) return no_storage();
  if (engine_status s = check_shape(coords, models, atoms, out.data); !s.ok()) return s;
  segment_table segments;
  if (engine_status s = make_segments(runs, run_count, atoms, pair_outputs != nullptr, segments);
      !s.ok()) {
    return s;
  }
  const coord_view view{coords, models, atoms};
  heap_array<entry_sink> pairs;
  if (pair_outputs != nullptr) {
    // One sink for each of the table's spans, a count known only once the segments are made.
    // pair_outputs must hold that many elements. Without pair outputs the array stays null, and
    // null is what the computation gets.
    pairs = obtain<entry_sink>(static_cast<std::size_t>(segments.spans()));
    if (!pairs) return no_storage();
    for (int k = 0; k < segments.spans(); ++k) {
      pairs[static_cast<std::size_t>(k)] = sink_of(pair_outputs[k], models);
    }
  }
  // The qualifier names the inner function and not this entry point of the same name.
  const fault f = segdrms::compute_matrix(ctx.get()->m, view, segments, models,
                                          sink_of(out, models), {}, pairs.get());
  return ending(ctx, f);
}

engine_status compute_cross(context& ctx, const double* a, int rows, const double* b, int cols,
                            int atoms, const segment_run* runs, int run_count,
                            const matrix_output& out, const matrix_output* pair_outputs) noexcept {
  if (!ctx.ok()) return no_storage();
  // Both sets are checked against the same atom count, since one segment table serves the two.
  if (engine_status s = check_shape(a, rows, atoms, out.data); !s.ok()) return s;
  if (engine_status s = check_shape(b, cols, atoms, out.data); !s.ok()) return s;
  // The condensed form keeps only the entries right of the diagonal, relying on dist(i, j) equal
  // to dist(j, i). Rows and columns from different sets have no such mirror.
  if (out.condensed) {
    return status_of(engine_status::kind::invalid_argument,
                     "a matrix of two sets of models has no condensed form");
  }
  segment_table segments;
  if (engine_status s = make_segments(runs, run_count, atoms, pair_outputs != nullptr, segments);
      !s.ok()) {
    return s;
  }
  heap_array<entry_sink> pairs;
  if (pair_outputs != nullptr) {
    pairs = obtain<entry_sink>(static_cast<std::size_t>(segments.spans()));
    if (!pairs) return no_storage();
    for (int k = 0; k < segments.spans(); ++k) {
      pairs[static_cast<std::size_t>(k)] = block_sink_of(pair_outputs[k], rows, cols);
    }
  }
  const fault f =
      segdrms::compute_cross(ctx.get()->m, {a, rows, atoms}, rows, {b, cols, atoms}, cols, segments,
                             block_sink_of(out, rows, cols), pairs.get());
  return ending(ctx, f);
}

namespace {

// A table written to the caller's descriptor through the path the tool writes its own.
template <class Write>
engine_status table_to(context& ctx, int fd, Write&& write) noexcept {
  connection_table units;
  if (fault f = units.connect_descriptor(k_unit_table, fd); !f.ok()) return status_of_fault(f);
  byte_stream& table = units.find(k_unit_table)->stream;
  table.refusal_is_failure = true;
  fault f = write(table);
  // The stream is written out only after a run that neither failed nor was stopped. The result
  // replaces f, so a refusal at this last step still reaches the caller.
  if (f.ok() && !ctx.get()->m.watch.stopped()) f = write_out(table);
  units.release(k_unit_table);
  return ending(ctx, f);
}

}  // namespace

engine_status write_table(context& ctx, int fd, const double* coords, int models, int atoms,
                          const segment_run* runs, int run_count) noexcept {
  if (!ctx.ok()) return no_storage();
  // There is no output array here, so the coordinates fill that argument as well.
  if (engine_status s = check_shape(coords, models, atoms, coords); !s.ok()) return s;
  segment_table segments;
  if (engine_status s = make_segments(runs, run_count, atoms, false, segments); !s.ok()) return s;
  const coord_view view{coords, models, atoms};
  return table_to(ctx, fd, [&](byte_stream& table) {
    return write_table_of(ctx.get()->m, table, {}, view, segments, models);
  });
}

engine_status write_values(context& ctx, int fd, const double* coords, int models, int atoms,
                           const segment_run* runs, int run_count, bool single,
                           bool condensed) noexcept {
  if (!ctx.ok()) return no_storage();
  if (engine_status s = check_shape(coords, models, atoms, coords); !s.ok()) return s;
  segment_table segments;
  if (engine_status s = make_segments(runs, run_count, atoms, false, segments); !s.ok()) return s;
  const coord_view view{coords, models, atoms};
  // The same path as write_table, with raw native values in place of lines. For 3 models,
  // condensed floats come to 3 x 4 = 12 bytes, and full rows of doubles to 9 x 8 = 72.
  row_output out;
  out.what = row_output::form::values;
  out.single = single;
  out.condensed = condensed;
  return table_to(ctx, fd, [&](byte_stream& table) {
    return write_table_of(ctx.get()->m, table, {}, view, segments, models, out);
  });
}

engine_status write_table_values(context& ctx, int fd, const double* values, int n) noexcept {
  if (!ctx.ok()) return no_storage();
  // Tested before the pointer, so an empty table may come with null values.
  if (n <= 0) return {};
  if (values == nullptr) {
    return status_of(engine_status::kind::invalid_argument, "no values given");
  }
  return table_to(ctx, fd, [&](byte_stream& table) {
    return write_table_of_values(ctx.get()->m, table, values, n);
  });
}

// The pointer comes out of the coordinate store's heap_array, so free must remain the match for
// how that storage is obtained. A null pointer is allowed.
pdb_models::~pdb_models() { std::free(data_); }

engine_status pdb_models::read(context& ctx, const char* path, int count) noexcept {
  // The earlier models go before any check, so a failed read leaves the object empty and not with
  // old data. The pointer is nulled at once because an early return would otherwise let the
  // destructor free it again.
  std::free(data_);
  data_ = nullptr;
  models_ = 0;
  unstored_count_ = repeated_count_ = 0;
  if (!ctx.ok()) return no_storage();
  if (path == nullptr) return status_of(engine_status::kind::invalid_argument, "no path given");
  if (count < 0 || count > k_max_models) {
    return status_of(engine_status::kind::invalid_argument,
                     "a model count must be 1 to %d (or none)", k_max_models);
  }
  connection_table units;
  if (const fault f = units.connect_path(k_unit_structure, path, disposition::must_exist);
      !f.ok()) {
    if (f.why == cause::memory) return no_storage();
    // A connection fault without an error number becomes EIO, so the status does not claim a
    // system refusal with number 0.
    return os_failure(f.error_number != 0 ? f.error_number : EIO);
  }
  // With a count the store holds its serials from the start; without one it grows to the
  // highest serial the file gives.
  coord_store coord(k_max_ca, count > 0 ? count : k_max_count);
  // keep_serials must succeed before the scan, because the notes are dereferenced without a check
  // further down.
  if ((count > 0 && !coord.reserve(count)) || !coord.keep_serials()) return no_storage();
  byte_stream& in = units.find(k_unit_structure)->stream;
  const scan_result r = read_structure(ctx.get()->m, in, coord);
  // Copied before the release, since in refers to a stream owned by the unit.
  const int read_error = in.read_error;
  units.release(k_unit_structure);
  if (r.why == cause::memory) return no_storage();
  if (r.why != cause::none) {
    engine_status s = status_of_fault({r.why, 0});
    // The record's name is appended behind the text. The message is always terminated, so at least
    // one byte remains and snprintf cuts whatever does not fit.
    const std::size_t used = std::strlen(s.message);
    std::snprintf(s.message + used, sizeof s.message - used, "%s",
                  r.field == record_field::model_serial ? " (in the serial of a MODEL record)"
                                                        : " (in the coordinates of a CA record)");
    return s;
  }
  // A read the system refused ends the tool's scan as the end of the file would; a library
  // caller is told.
  if (read_error != 0) return os_failure(read_error);
  const coord_store::serial_notes& notes = *coord.notes();
  // The counts are totals and may exceed k_noted, while the arrays hold at most k_noted serials.
  // The minimum keeps the copies inside them.
  unstored_count_ = notes.unstored_count;
  repeated_count_ = notes.repeated_count;
  std::copy(notes.unstored, notes.unstored + std::min(unstored_count_, k_noted), unstored_);
  std::copy(notes.repeated, notes.repeated + std::min(repeated_count_, k_noted), repeated_);
  // A given count fixes the size whatever serials the file holds. Without one the highest serial
  // does: serials 1, 2 and 5 give n = 5. With none at all the read succeeds and leaves no models.
  const int n = count > 0 ? count : coord.highest();
  if (n == 0) return {};
  // The store's own storage, handed over: the coordinates are never copied.
  data_ = coord.release(n).release();
  if (data_ == nullptr) return no_storage();
  // Set only once the storage is held, so a nonzero count goes with a valid pointer.
  models_ = n;
  return {};
}

// The caller's text must hold n x n lines of k_table_line bytes, with no terminating zero added
// here.
engine_status edit_table(context& ctx, const double* values, int n, char* text) noexcept {
  if (!ctx.ok()) return no_storage();
  if (n <= 0) return {};
  if (values == nullptr || text == nullptr) {
    return status_of(engine_status::kind::invalid_argument, "no values or no text");
  }
  table_lines lines;
  if (!lines.prepare(n).ok()) return no_storage();
  // The threads draw row indexes from this counter until it returns a negative one. Each row has
  // its own stretch of text, so the editing needs no lock.
  task_counter rows(n);
  auto body = [&](int) {
    for (int r; (r = rows.take()) >= 0;) {
      // The cast comes first so that the products are not taken in int: at n = 10,000 the last
      // row's text starts at 9,999 x 10,000 x 25 = 2,499,750,000, beyond a 32-bit int.
      lines.edit(r + 1, 1, values + static_cast<std::ptrdiff_t>(r) * n, n,
                 text + static_cast<std::ptrdiff_t>(r) * n * k_table_line);
    }
  };
  run_on_threads(ctx.threads(), body);
  return {};
}

namespace {

// The value field of a table line: its number, or NaN, an infinity, or +Infinity for
// asterisks (the field's form of a value too large for it).
bool parse_value(const char* field, double& value) noexcept {
  int first = 0;
  while (first < k_table_value_width && field[first] == ' ') ++first;
  const char* p = field + first;
  // What is left after the leading blanks must be a value up to the field's right end. The word
  // tests compare this length too, so "NaN" followed by a blank is refused.
  const int n = k_table_value_width - first;
  if (n == 0) return false;
  if (p[0] == '*') {
    for (int k = 0; k < n; ++k) {
      if (p[k] != '*') return false;
    }
    value = std::numeric_limits<double>::infinity();
    return true;
  }
  if (n == 3 && std::memcmp(p, "NaN", 3) == 0) {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (n == 8 && std::memcmp(p, "Infinity", 8) == 0) {
    value = std::numeric_limits<double>::infinity();
    return true;
  }
  if (n == 9 && std::memcmp(p, "-Infinity", 9) == 0) {
    value = -std::numeric_limits<double>::infinity();
    return true;
  }
  // The fixed format takes no exponent, and the parse must use up the field: "1.250" passes, while
  // "1e3" stops at the e and is refused.
  const auto r = std::from_chars(p, p + n, value, std::chars_format::fixed);
  return r.ec == std::errc{} && r.ptr == p + n;
}

// A serial field of 6 columns, right-justified; -1 when it holds anything else.
long parse_serial(const char* field) noexcept {
  int first = 0;
  while (first < 6 && field[first] == ' ') ++first;
  long value = 0;
  // A blank field must not pass as serial 0. As an example of the rest, "    42" starts at first =
  // 4 and gives 4, then 42, while "42    " meets a blank after the digits and gives -1.
  if (first == 6) return -1;
  for (int k = first; k < 6; ++k) {
    if (field[k] < '0' || field[k] > '9') return -1;
    value = value * 10 + (field[k] - '0');
  }
  return value;
}

}  // namespace

table_file::~table_file() {
  if (fd_ >= 0) platform::sys().close(fd_);
}

engine_status table_file::open(const char* path) noexcept {
  // The previous file is closed and forgotten first, so a path that cannot be opened leaves no old
  // descriptor or size behind.
  if (fd_ >= 0) platform::sys().close(fd_);
  fd_ = -1;
  n_ = 0;
  if (path == nullptr) return status_of(engine_status::kind::invalid_argument, "no path given");
  // Only the pointer is kept, and read prints it in its messages, so the caller's string must
  // outlive the use of this object.
  path_ = path;
  platform::calls& sys = platform::sys();
  int fd;
  // A signal can interrupt the open before it completes, and the call is then simply repeated.
  do {
    fd = sys.open(path, O_RDONLY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_failure(errno);
  // Stored before the checks below, so their early returns leave the closing to the destructor or
  // the next open.
  fd_ = fd;
  struct stat st;
  if (sys.fstat(fd_, &st) != 0) return os_failure(errno);
  // A directory can be opened for reading and would be refused only at the first read, so it is
  // reported here.
  if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
  // N is derived from the file's size, which a pipe or a device does not give.
  if (!S_ISREG(st.st_mode)) {
    return status_of(engine_status::kind::input, "%s: not a regular file", path);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t lines = size / k_table_line;
  // The integer square root by counting, free of floating-point rounding. 225 bytes are 9 lines,
  // so N = 3; 250 bytes are 10 lines, whose root 3 gives 9, and are refused. An empty file gives N
  // = 0 and is accepted. The bound is tested before the root is narrowed to int.
  std::size_t root = 0;
  while ((root + 1) * (root + 1) <= lines) ++root;
  if (size % k_table_line != 0 || root * root != lines ||
      root > static_cast<std::size_t>(k_max_count)) {
    return status_of(engine_status::kind::input,
                     "%s: %zu bytes is no table (N x N lines of 25 bytes)", path, size);
  }
  n_ = static_cast<int>(root);
  return {};
}

// The caller's out must hold n x n doubles, filled row by row. After a refused line it is partly
// filled.
engine_status table_file::read(context& ctx, double* out) noexcept {
  if (!ctx.ok()) return no_storage();
  if (fd_ < 0) return status_of(engine_status::kind::invalid_argument, "no table file open");
  const int n = n_;
  if (n == 0) return {};
  const std::size_t size = static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * k_table_line;
  heap_array<char> bytes = obtain<char>(size);
  if (!bytes) return no_storage();
  std::size_t done = 0;
  // One read may return fewer bytes than asked, so it goes on from done. An interrupted call
  // leaves done as it was and is repeated.
  while (done < size) {
    const ssize_t got = platform::sys().read(fd_, bytes.get() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure(errno);
    // The end of the file before the size measured in open means that the file has shrunk since.
    if (got == 0) {
      return status_of(engine_status::kind::input,
                       "%s: the file ended early (was it changed "
                       "while being read?)",
                       path_);
    }
    done += static_cast<std::size_t>(got);
  }
  // Rows on the threads; the first bad line in row order is the one reported.
  std::atomic<long> bad{std::numeric_limits<long>::max()};
  task_counter rows(n);
  auto body = [&](int) {
    for (int r; (r = rows.take()) >= 0;) {
      for (int j = 0; j < n; ++j) {
        const long line = static_cast<long>(r) * n + j;
        const char* text = bytes.get() + line * k_table_line;
        const bool ok = text[k_table_line - 1] == '\n' && parse_serial(text) == r + 1 &&
                        parse_serial(text + 6) == j + 1 && parse_value(text + 12, out[line]);
        if (!ok) {
          long seen = bad.load();
          // Lowers bad to this line unless a smaller one is already there. A failed exchange
          // reloads seen, so the comparison is made again with the current value.
          while (line < seen && !bad.compare_exchange_weak(seen, line)) {
          }
          // Later lines of this row have higher numbers and cannot be the first bad one. The other
          // rows go on, since an earlier row on another thread may still hold a lower one.
          break;
        }
      }
    }
  };
  run_on_threads(ctx.threads(), body);
  if (const long line = bad.load(); line != std::numeric_limits<long>::max()) {
    return status_of(engine_status::kind::input, "%s: line %ld is no table line", path_, line + 1);
  }
  return {};
}

}  // namespace segdrms::engine
