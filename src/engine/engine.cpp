// The engine's entry points: arguments checked, storage obtained, and the same scan, kernels
// and editing the tool runs, with every failure turned into a status and a message.
#include "segdrms/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/connection.h"
#include "base/failure.h"
#include "base/storage.h"
#include "base/workers.h"
#include "input/model_scanner.h"
#include "matrix/deviation_matrix.h"
#include "matrix/dispatch.h"
#include "matrix/segments.h"
#include "output/fast_edit.h"
#include "output/table_writer.h"
#include "store/coord_store.h"

namespace segdrms::engine {

namespace {

engine_status status_of(engine_status::kind what, const char* format, ...) noexcept {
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

int threads_or_default(int threads) noexcept { return threads > 0 ? threads : thread_count(); }

// The segment table of the runs for models of `atoms` atoms, or why it cannot be made.
engine_status make_segments(const segment_run* runs, int run_count, int atoms,
                            segment_table& out) noexcept {
  if (run_count < 0 || (run_count > 0 && runs == nullptr)) {
    return status_of(engine_status::kind::invalid_argument, "no segment table given");
  }
  heap_array<segment> table =
      obtain<segment>(static_cast<std::size_t>(run_count > 0 ? run_count : 1));
  if (!table) return no_storage();
  for (int k = 0; k < run_count; ++k)
    table[static_cast<std::size_t>(k)] = {runs[k].first, runs[k].last};
  int bad = 0;
  const segment_error e = segment_table::make(table.get(), run_count, atoms, out, &bad);
  switch (e) {
    case segment_error::none:
      return {};
    case segment_error::storage:
      return no_storage();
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
  return {};
}

// The tool's cause text for a failure, placeholders filled.
engine_status input_failure(const fault& f, const char* path, const char* where) noexcept {
  if (f.why == cause::memory) return no_storage();
  char text[400];
  format_cause(text, sizeof text, f.why, {f.error_number, path, 1});
  return status_of(engine_status::kind::input, "%s%s", text, where);
}

}  // namespace

engine_status compute_matrix(const double* coords, int models, int atoms, const segment_run* runs,
                             int run_count, int threads, double* out) noexcept {
  if (models <= 0) {
    return status_of(engine_status::kind::invalid_argument, "there are no models (N = %d)", models);
  }
  if (atoms <= 0) {
    return status_of(engine_status::kind::invalid_argument, "the models have no atoms");
  }
  if (coords == nullptr || out == nullptr) {
    return status_of(engine_status::kind::invalid_argument, "no coordinates or no output");
  }
  segment_table segments;
  if (engine_status s = make_segments(runs, run_count, atoms, segments); !s.ok()) return s;
  const coord_view view{coords, models, atoms};
  const kernel_path path = pick_path(std::getenv("SEGDRMS_KERNEL"));
  // Entry (i, j) at out[(j - 1) * n + (i - 1)] is entry (j, i) at out[(i - 1) * n + (j - 1)]
  // bit for bit: the matrix is symmetric.
  const fault f =
      segdrms::compute_matrix(view, segments, models, path, threads_or_default(threads), out, {});
  if (!f.ok()) return no_storage();
  return {};
}

pdb_models::~pdb_models() { std::free(data_); }

engine_status pdb_models::read(const char* path, int count, int threads) noexcept {
  std::free(data_);
  data_ = nullptr;
  models_ = 0;
  if (path == nullptr) return status_of(engine_status::kind::invalid_argument, "no path given");
  const std::size_t length = std::strlen(path);
  if (length > static_cast<std::size_t>(k_text_length)) {
    return status_of(engine_status::kind::invalid_argument,
                     "a path of more than %d bytes cannot be read", k_text_length);
  }
  if (count < 0 || count > k_max_count) {
    return status_of(engine_status::kind::invalid_argument,
                     "a model count must be 1 to %d (or none)", k_max_count);
  }
  unsigned char text[k_text_length];
  std::memset(text, ' ', sizeof text);
  std::memcpy(text, path, length);
  connection_table units;
  if (const fault f = units.connect(k_unit_structure, text, disposition::must_exist); !f.ok()) {
    return input_failure(f, path, "");
  }
  // With a count the store holds its serials from the start; without one it grows to the
  // highest serial the file gives.
  coord_store coord(k_max_ca, count > 0 ? count : k_max_count);
  if (count > 0 && !coord.reserve(count)) return no_storage();
  const scan_result r =
      scan_structure(units.find(k_unit_structure)->stream, coord, threads_or_default(threads));
  units.release(k_unit_structure);
  if (r.why != cause::none) {
    return input_failure({r.why, 0}, path,
                         r.field == record_field::model_serial
                             ? " (in the serial of a MODEL record)"
                             : " (in the coordinates of a CA record)");
  }
  const int n = count > 0 ? count : coord.highest();
  if (n == 0) return {};
  const std::size_t values = static_cast<std::size_t>(n) * k_max_ca * 3;
  data_ = static_cast<double*>(std::calloc(values, sizeof(double)));
  if (data_ == nullptr) return no_storage();
  if (coord.models() > 0) {
    const int stored = coord.models() < n ? coord.models() : n;
    std::memcpy(data_, coord.block(1),
                static_cast<std::size_t>(stored) * k_max_ca * 3 * sizeof(double));
  }
  models_ = n;
  return {};
}

engine_status edit_table(const double* values, int n, int threads, char* text) noexcept {
  if (n <= 0) return {};
  if (values == nullptr || text == nullptr) {
    return status_of(engine_status::kind::invalid_argument, "no values or no text");
  }
  table_lines lines;
  if (!lines.prepare(n).ok()) return no_storage();
  task_counter rows(n);
  auto body = [&](int) {
    for (int r; (r = rows.take()) >= 0;) {
      lines.edit(r + 1, 1, values + static_cast<std::ptrdiff_t>(r) * n, n,
                 text + static_cast<std::ptrdiff_t>(r) * n * k_table_line);
    }
  };
  run_on_threads(threads_or_default(threads), body);
  return {};
}

namespace {

// A whole file in memory; the status says why not.
struct file_bytes {
  heap_array<char> bytes;
  std::size_t size = 0;
};

engine_status size_of(const char* path, std::size_t& size) noexcept {
  struct stat st;
  if (::stat(path, &st) != 0) {
    return status_of(engine_status::kind::input, "%s: %s", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return status_of(engine_status::kind::input, "%s: not a regular file", path);
  }
  size = static_cast<std::size_t>(st.st_size);
  return {};
}

engine_status slurp(const char* path, std::size_t size, file_bytes& out) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return status_of(engine_status::kind::input, "%s: %s", path, std::strerror(errno));
  out.bytes = obtain<char>(size > 0 ? size : 1);
  if (!out.bytes) {
    ::close(fd);
    return no_storage();
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out.bytes.get() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return status_of(engine_status::kind::input, "%s: %s", path, std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.size = size;
  return {};
}

// The value field of a table line: its number, or NaN, an infinity, or NaN for asterisks.
bool parse_value(const char* field, double& value) noexcept {
  int first = 0;
  while (first < k_table_value_width && field[first] == ' ') ++first;
  const char* p = field + first;
  const int n = k_table_value_width - first;
  if (n == 0) return false;
  if (p[0] == '*') {
    for (int k = 0; k < n; ++k) {
      if (p[k] != '*') return false;
    }
    value = std::numeric_limits<double>::quiet_NaN();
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
  const auto r = std::from_chars(p, p + n, value, std::chars_format::fixed);
  return r.ec == std::errc{} && r.ptr == p + n;
}

// A serial field of 6 columns, right-justified; -1 when it holds anything else.
long parse_serial(const char* field) noexcept {
  int first = 0;
  while (first < 6 && field[first] == ' ') ++first;
  long value = 0;
  if (first == 6) return -1;
  for (int k = first; k < 6; ++k) {
    if (field[k] < '0' || field[k] > '9') return -1;
    value = value * 10 + (field[k] - '0');
  }
  return value;
}

}  // namespace

engine_status table_models(const char* path, int& n) noexcept {
  n = 0;
  std::size_t size = 0;
  if (engine_status s = size_of(path, size); !s.ok()) return s;
  const std::size_t lines = size / k_table_line;
  std::size_t root = 0;
  while ((root + 1) * (root + 1) <= lines) ++root;
  if (size % k_table_line != 0 || root * root != lines ||
      root > static_cast<std::size_t>(k_max_count)) {
    return status_of(engine_status::kind::input,
                     "%s: %zu bytes is no table (N x N lines of 25 bytes)", path, size);
  }
  n = static_cast<int>(root);
  return {};
}

engine_status read_table(const char* path, int n, double* out) noexcept {
  int found = 0;
  if (engine_status s = table_models(path, found); !s.ok()) return s;
  if (found != n) {
    return status_of(engine_status::kind::invalid_argument, "%s holds a table of %d models, not %d",
                     path, found, n);
  }
  if (n == 0) return {};
  file_bytes file;
  const std::size_t bytes =
      static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * k_table_line;
  if (engine_status s = slurp(path, bytes, file); !s.ok()) {
    return s;
  }
  // Rows on the threads; the first bad line in row order is the one reported.
  std::atomic<long> bad{std::numeric_limits<long>::max()};
  task_counter rows(n);
  auto body = [&](int) {
    for (int r; (r = rows.take()) >= 0;) {
      for (int j = 0; j < n; ++j) {
        const long line = static_cast<long>(r) * n + j;
        const char* text = file.bytes.get() + line * k_table_line;
        const bool ok = text[k_table_line - 1] == '\n' && parse_serial(text) == r + 1 &&
                        parse_serial(text + 6) == j + 1 && parse_value(text + 12, out[line]);
        if (!ok) {
          long seen = bad.load();
          while (line < seen && !bad.compare_exchange_weak(seen, line)) {
          }
          break;
        }
      }
    }
  };
  run_on_threads(thread_count(), body);
  if (const long line = bad.load(); line != std::numeric_limits<long>::max()) {
    return status_of(engine_status::kind::input, "%s: line %ld is no table line", path, line + 1);
  }
  return {};
}

}  // namespace segdrms::engine
