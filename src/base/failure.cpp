// The failure report's lines on standard error, the table of places and the reporting state.
#include "base/failure.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace segdrms {

namespace {

// Units named in the table of places: the structure file, the table file, standard output.
constexpr int k_structure = 30;
constexpr int k_table = 50;
// A unit number as the connection table uses it, not descriptor 1.
constexpr int k_stdout = 6;

struct place_entry {
  int place;
  int unit;
  bool takes_back;  // the step takes its end-of-file and error conditions back
};

// Unit 0 marks a step without a connection and makes format_locator leave the unit out.
constexpr place_entry k_places[] = {
    {k_place_count, 0, false},
    {k_place_connect_structure, k_structure, false},
    {k_place_connect_table, k_table, false},
    {k_place_read_line, k_structure, true},
    {k_place_model_serial, 0, false},
    {k_place_coordinates, 0, false},
    {k_place_release_structure, k_structure, false},
    {k_place_progress, k_stdout, false},
    {k_place_table_line, k_table, false},
    {k_place_release_table, k_table, false},
};

constexpr int k_report_buffer = 2048;

// Process-wide: a report may start on any thread, and a second one must see the first.
std::atomic<bool> reporting{false};

// Appends the text to out[at..size), cut at the buffer's end; returns the new length.
int append(char* out, int size, int at, const char* text, std::size_t n) {
  // One byte stays free for the terminating NUL: with size 10 and at 7, two more bytes fit. This
  // keeps at below size, so the subtraction cannot go negative on the next call.
  std::size_t room = static_cast<std::size_t>(size - 1 - at);
  if (n > room) n = room;
  std::memcpy(out + at, text, n);
  return at + static_cast<int>(n);
}

void write_line(const char* text, int n) {
  ssize_t ignored = ::write(2, text, static_cast<std::size_t>(n));
  (void)ignored;
}

}  // namespace

// A place that is not in the table keeps the defaults: unit 0 and no condition taken back.
step_context context_at(int place) noexcept {
  step_context ctx;
  ctx.place = place;
  for (const place_entry& e : k_places) {
    if (e.place == place) {
      ctx.unit = e.unit;
      ctx.handles_end_of_file = e.takes_back;
      ctx.handles_error = e.takes_back;
    }
  }
  return ctx;
}

int format_cause(char* out, int size, cause c, const cause_args& args) noexcept {
  const cause_entry& entry = cause_info(c);
  const char* text = entry.text != nullptr ? entry.text : std::strerror(args.error_number);
  int at = 0;
  // Inserted text is not scanned again, so a file name that contains %d is copied literally.
  for (const char* s = text; *s != '\0'; ++s) {
    if (s[0] == '%' && s[1] == 's') {
      const char* name = args.name != nullptr ? args.name : "";
      at = append(out, size, at, name, std::strlen(name));
      ++s;
    } else if (s[0] == '%' && s[1] == 'd') {
      // The longest 64-bit value takes 20 characters with its sign, plus the NUL.
      char digits[24];
      int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(args.number));
      at = append(out, size, at, digits, static_cast<std::size_t>(n));
      ++s;
    } else {
      at = append(out, size, at, s, 1);
    }
  }
  out[at] = '\0';
  return at;
}

int format_locator(char* out, int size, const step_context& ctx, const char* name) noexcept {
  const std::size_t room = static_cast<std::size_t>(size);
  int n;
  if (ctx.unit <= 0) {
    n = std::snprintf(out, room, "At line %d of file %s\n", ctx.place, ctx.source);
  } else if (name != nullptr) {
    n = std::snprintf(out, room, "At line %d of file %s (unit = %d, file = '%s')\n", ctx.place,
                      ctx.source, ctx.unit, name);
  } else {
    n = std::snprintf(out, room, "At line %d of file %s (unit = %d)\n", ctx.place, ctx.source,
                      ctx.unit);
  }
  // snprintf returns the length the whole text would have had. With size 2048 and a text of 2100,
  // the result is 2047, the bytes really stored, and the line feed is lost.
  return n < size ? n : size - 1;
}

bool takes_back(step_context& ctx, cause c) noexcept {
  // Only an earlier error silences this one; after an end of file, a later error is still recorded
  // and judged by handles_error.
  if (ctx.result == outcome::error_condition) return true;
  const bool end_of_data = cause_info(c).kind == failure_kind::end_of_data;
  ctx.result = end_of_data ? outcome::end_of_file : outcome::error_condition;
  return end_of_data ? ctx.handles_end_of_file : ctx.handles_error;
}

// The exchange is atomic, so of several threads exactly one gets true. Nothing sets the flag back.
bool enter_reporting() noexcept { return !reporting.exchange(true); }

void write_failure_report(const step_context& ctx, const char* name, cause c,
                          const cause_args& args) noexcept {
  char buffer[k_report_buffer];
  write_line(buffer, format_locator(buffer, k_report_buffer, ctx, name));
  // sizeof needs the literal, since k_error_prefix is a pointer; the two texts must stay equal in
  // length. The result is 15.
  static constexpr std::size_t k_prefix = sizeof "Runtime error: " - 1;
  std::memcpy(buffer, k_error_prefix, k_prefix);
  int n = static_cast<int>(k_prefix);
  // The extra 1 keeps room for the line feed: the cause gets 2048 - 15 - 1 = 2032 bytes, NUL
  // included, so the line feed lands at index 2046 at the latest.
  n += format_cause(buffer + n, k_report_buffer - n - 1, c, args);
  buffer[n++] = '\n';
  write_line(buffer, n);
}

// The cause's text is printed as it stands, with no placeholders filled, so c must have a text of
// its own.
void write_exhaustion_report(cause c) noexcept {
  char buffer[k_report_buffer];
  int n = std::snprintf(buffer, sizeof buffer, "Operating system error: %s\n%s\n",
                        std::strerror(ENOMEM), cause_info(c).text);
  write_line(buffer, n < k_report_buffer ? n : k_report_buffer - 1);
}

}  // namespace segdrms
