// A run of characters presented in place as one record to a field conversion.
#pragma once

#include <cstring>

namespace segdrms {

// What next_char returns past the last character: the end mark once (it counts
// as a line end), then the end of data on every later call.
inline constexpr int k_end_mark = -1;
inline constexpr int k_end_of_data = -2;

struct text_record {
  const unsigned char* text;  // first character of the run, never modified
  int length;                 // L
  int pos = 0;                // p, 0..L
  bool end_mark_delivered = false;

  text_record(const unsigned char* t, int len) noexcept : text(t), length(len) {}

  // Hands out the next min(w, L - p) characters in place; returns how many.
  int take_field(int w, const unsigned char** field) noexcept {
    int n = length - pos < w ? length - pos : w;
    *field = text + pos;
    pos += n;
    return n;
  }

  int next_char() noexcept {
    if (pos < length) return text[pos++];
    if (!end_mark_delivered) {
      end_mark_delivered = true;
      return k_end_mark;
    }
    return k_end_of_data;
  }

  void next_record() noexcept { pos = length; }
};

// Column test: exact byte comparison of n bytes of a with the literal b; 0 when equal.
inline int compare_string(int n, const unsigned char* a, int nb, const char* b) noexcept {
  if (n != nb) return n < nb ? -1 : 1;
  return std::memcmp(a, b, static_cast<std::size_t>(n));
}

}  // namespace segdrms
