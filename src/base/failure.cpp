// Failure reports: the locator and cause lines on standard error, and every end of a run.
#include "base/failure.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/connection.h"

namespace segdrms {

namespace {

struct place_entry {
  int place;
  int unit;
  bool takes_back;  // the step takes its end-of-file and error conditions back
};

constexpr place_entry k_places[] = {
    {k_place_count, 0, false},
    {k_place_connect_structure, k_unit_structure, false},
    {k_place_connect_table, k_unit_table, false},
    {k_place_read_line, k_unit_structure, true},
    {k_place_model_serial, 0, false},
    {k_place_coordinates, 0, false},
    {k_place_release_structure, k_unit_structure, false},
    {k_place_progress, k_unit_stdout, false},
    {k_place_table_line, k_unit_table, false},
    {k_place_release_table, k_unit_table, false},
};

constexpr int k_report_buffer = 2048;

bool reporting = false;

// Appends the text to out[at..size), cut at the buffer's end; returns the new length.
int append(char* out, int size, int at, const char* text, std::size_t n) {
  std::size_t room = static_cast<std::size_t>(size - 1 - at);
  if (n > room) n = room;
  std::memcpy(out + at, text, n);
  return at + static_cast<int>(n);
}

// One line to descriptor 2 with a single write: neither repeated nor checked.
void write_line(const char* text, int n) {
  ssize_t ignored = ::write(2, text, static_cast<std::size_t>(n));
  (void)ignored;
}

// Enters the reporting state; a second report while one is being made ends the run at once.
void enter_reporting() {
  if (reporting) end_run(4);
  reporting = true;
}

}  // namespace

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
  for (const char* s = text; *s != '\0'; ++s) {
    if (s[0] == '%' && s[1] == 's') {
      const char* name = args.name != nullptr ? args.name : "";
      at = append(out, size, at, name, std::strlen(name));
      ++s;
    } else if (s[0] == '%' && s[1] == 'd') {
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

int format_locator(char* out, int size, const step_context& ctx) noexcept {
  const std::size_t room = static_cast<std::size_t>(size);
  int n;
  if (ctx.unit <= 0) {
    n = std::snprintf(out, room, "At line %d of file %s\n", ctx.place, ctx.source);
  } else if (const char* name = connection_name(ctx.unit); name != nullptr) {
    n = std::snprintf(out, room, "At line %d of file %s (unit = %d, file = '%s')\n", ctx.place,
                      ctx.source, ctx.unit, name);
  } else {
    n = std::snprintf(out, room, "At line %d of file %s (unit = %d)\n", ctx.place, ctx.source,
                      ctx.unit);
  }
  return n < size ? n : size - 1;
}

void report_failure(step_context& ctx, cause c, const cause_args& args) noexcept {
  // A step reports at most one error.
  if (ctx.result == outcome::error_condition) return;
  const bool end_of_data = cause_info(c).kind == failure_kind::end_of_data;
  ctx.result = end_of_data ? outcome::end_of_file : outcome::error_condition;
  if (end_of_data ? ctx.handles_end_of_file : ctx.handles_error) return;

  enter_reporting();
  char buffer[k_report_buffer];
  write_line(buffer, format_locator(buffer, k_report_buffer, ctx));
  static constexpr std::size_t k_prefix = sizeof "Runtime error: " - 1;
  std::memcpy(buffer, k_error_prefix, k_prefix);
  int n = static_cast<int>(k_prefix);
  n += format_cause(buffer + n, k_report_buffer - n - 1, c, args);
  buffer[n++] = '\n';
  write_line(buffer, n);
  end_run(2);
}

void report_exhaustion(cause c) noexcept {
  enter_reporting();
  char buffer[k_report_buffer];
  int n = std::snprintf(buffer, sizeof buffer, "Operating system error: %s\n%s\n",
                        std::strerror(ENOMEM), cause_info(c).text);
  write_line(buffer, n < k_report_buffer ? n : k_report_buffer - 1);
  end_run(1);
}

void end_run(int status) noexcept {
  release_all();
  std::_Exit(status);
}

}  // namespace segdrms
