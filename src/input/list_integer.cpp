// The free-form reader of the MODEL serial: one item, read character by character with
// one character of push-back, ended by a separator rather than by a column.
#include "input/list_integer.h"

#include "input/text_record.h"

namespace segdrms {

namespace {

struct list_reader {
  text_record rec;
  int item = 1;
  int pending = 0;
  bool has_pending = false;
  bool at_line_end = false;
  bool comma_seen = false;
  bool input_complete = false;  // a slash ended the statement's input
  unsigned char digits[k_digit_text_length];
  int ndigits = 0;
  bool digits_full = false;  // a significant digit arrived with the text already full
  std::int32_t repeat = 1;
  std::int32_t value = 0;
  bool has_value = false;

  list_reader(const unsigned char* field, int length) noexcept : rec(field, length) {}
};

bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

bool is_blank(int c) noexcept { return c == ' ' || c == '\t'; }

bool is_separator(int c) noexcept {
  return is_blank(c) || c == ',' || c == ';' || c == '/' || c == k_end_mark;
}

int next_char(list_reader& r) noexcept {
  int c;
  if (r.has_pending) {
    c = r.pending;
    r.has_pending = false;
  } else {
    c = r.rec.next_char();
  }
  r.at_line_end = c == k_end_mark || c == k_end_of_data;
  return c;
}

void push_back(list_reader& r, int c) noexcept {
  r.pending = c;
  r.has_pending = true;
}

// Leading zeros add nothing to a magnitude and are not kept, so the text holds only
// significant digits and stays exact for a field of any length.
void append_digit(list_reader& r, int c) noexcept {
  if (r.ndigits == 0 && c == '0') return;
  if (r.ndigits == k_digit_text_length) {
    r.digits_full = true;
    return;
  }
  r.digits[r.ndigits++] = static_cast<unsigned char>(c);
}

// Returns the first character that is neither a blank nor a TAB, pushed back.
int eat_spaces(list_reader& r) noexcept {
  int c;
  do {
    c = next_char(r);
  } while (is_blank(c));
  push_back(r, c);
  return c;
}

void eat_separator(list_reader& r) noexcept {
  eat_spaces(r);
  const int c = next_char(r);
  if (c == ',' || c == ';') {
    r.comma_seen = true;
    eat_spaces(r);
  } else if (c == '/') {
    r.input_complete = true;
  } else if (c == k_end_mark) {
    r.at_line_end = true;
  } else {
    push_back(r, c);  // the text after a blank that ended the value
  }
}

// The digit text as a magnitude of at most `limit`; false when it goes beyond.
bool digit_magnitude(const list_reader& r, std::int32_t limit, std::int32_t& magnitude) noexcept {
  if (r.digits_full) return false;
  std::int64_t m = 0;
  for (int k = 0; k < r.ndigits; ++k) {
    m = m * 10 + (r.digits[k] - '0');
    if (m > limit) return false;
  }
  magnitude = static_cast<std::int32_t>(m);
  return true;
}

cause convert_integer(list_reader& r, bool negative) noexcept {
  std::int32_t magnitude = 0;
  if (!digit_magnitude(r, k_list_integer_max, magnitude)) return cause::list_integer_overflow;
  r.value = negative ? -magnitude : magnitude;
  r.has_value = true;
  return cause::none;
}

cause convert_repeat(list_reader& r) noexcept {
  std::int32_t count = 0;
  if (!digit_magnitude(r, k_repeat_max, count)) return cause::list_repeat_overflow;
  if (count == 0) return cause::list_zero_repeat;
  r.repeat = count;
  r.ndigits = 0;
  r.digits_full = false;
  return cause::none;
}

cause read_integer(list_reader& r) noexcept {
  bool negative = false;
  int c = next_char(r);
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = next_char(r);
  } else if (is_digit(c)) {
    append_digit(r, c);
    for (;;) {
      c = next_char(r);
      if (is_digit(c)) {
        append_digit(r, c);
      } else if (c == '*') {
        break;
      } else if (is_separator(c)) {
        push_back(r, c);
        eat_separator(r);
        return convert_integer(r, false);
      } else {
        return cause::list_bad_integer;
      }
    }
    if (cause rc = convert_repeat(r); rc != cause::none) return rc;
    c = next_char(r);
    if (is_separator(c)) {
      // r* with nothing after it: a null value repeated, the serial stays as it was
      push_back(r, c);
      eat_separator(r);
      return cause::none;
    }
    if (c == '+' || c == '-') {
      negative = c == '-';
      c = next_char(r);
    }
  } else {
    return cause::list_bad_integer;
  }

  // A signed value, or the value after a repeat count: digits up to a separator, no "*".
  if (!is_digit(c)) return cause::list_bad_integer;
  append_digit(r, c);
  for (;;) {
    c = next_char(r);
    if (is_digit(c)) {
      append_digit(r, c);
    } else if (is_separator(c)) {
      push_back(r, c);
      break;
    } else {
      return cause::list_bad_integer;
    }
  }
  eat_separator(r);
  return convert_integer(r, negative);
}

cause read_item(list_reader& r, std::int32_t& model) noexcept {
  r.item = 1;
  r.repeat = 1;
  r.at_line_end = false;
  int c = eat_spaces(r);
  if (c == ',' || c == ';' || c == '/') {
    eat_separator(r);
    return cause::none;
  }
  if (c == k_end_mark) {
    // Blanks and TABs only: the value is looked for past the line end, where the
    // record has nothing more to give.
    eat_separator(r);
    c = eat_spaces(r);
  }
  if (c == k_end_of_data) return cause::end_of_file;
  if (cause rc = read_integer(r); rc != cause::none) return rc;
  if (r.has_value) model = r.value;
  return cause::none;
}

// Nothing after the item is examined.
void end_statement(list_reader& r) noexcept {
  if (r.at_line_end) {
    r.at_line_end = false;
  } else {
    r.rec.next_record();
    r.has_pending = false;
  }
}

}  // namespace

cause read_model_serial(const unsigned char* field, int length, std::int32_t& model) noexcept {
  list_reader r(field, length);
  const cause c = read_item(r, model);
  if (c == cause::none) end_statement(r);
  return c;
}

}  // namespace segdrms
