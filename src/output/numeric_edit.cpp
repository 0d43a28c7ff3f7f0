// Editing of integer and real output fields: digits, sign, rounding, justification,
// the asterisks of a value that does not fit, and the words of NaN and infinity.
#include "output/numeric_edit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace segdrms {
namespace {

constexpr int k_significant_digits = 40;
// "+D.DDD…De-XXX" blank-padded to 48 characters, then a zero byte.
constexpr int k_work_text_size = 49;
constexpr int k_max_integer_digits = 10;

void fill(char* out, int n, char c) noexcept {
  if (n > 0) std::memset(out, c, static_cast<std::size_t>(n));
}

void fill_asterisks(char* out, int w) noexcept { fill(out, w, '*'); }

// Places a word (and its sign) right-justified, or asterisks when it does not fit.
void write_word(const char* word, int length, bool minus, int w, char* out) noexcept {
  const int blanks = w - length - (minus ? 1 : 0);
  if (blanks < 0) {
    fill_asterisks(out, w);
    return;
  }
  fill(out, blanks, ' ');
  char* o = out + blanks;
  if (minus) *o++ = '-';
  std::memcpy(o, word, static_cast<std::size_t>(length));
}

}  // namespace

bool calculate_sign(bool negative) noexcept { return negative; }

void edit_integer(std::int32_t value, int w, char* out) noexcept {
  // Unsigned negation forms the magnitude of the most negative value without overflow.
  std::uint32_t rest =
      value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  char digits[k_max_integer_digits];
  int n = 0;
  do {
    digits[k_max_integer_digits - 1 - n] = static_cast<char>('0' + rest % 10u);
    rest /= 10u;
    ++n;
  } while (rest != 0u);
  write_word(digits + k_max_integer_digits - n, n, calculate_sign(value < 0), w, out);
}

void write_infnan(double value, int w, char* out) noexcept {
  if (std::isnan(value)) {
    write_word("NaN", 3, false, w, out);
  } else {
    write_word("Infinity", 8, calculate_sign(std::signbit(value)), w, out);
  }
}

void write_float(double value, int w, int d, char* out) noexcept {
  if (!std::isfinite(value)) {
    write_infnan(value, w, out);
    return;
  }
  const bool sign_bit = std::signbit(value);
  const double magnitude = std::fabs(value);
  const bool zero = magnitude == 0.0;

  char text[k_work_text_size];
  text[0] = '+';
  const std::to_chars_result converted =
      std::to_chars(text + 1, text + k_work_text_size - 1, magnitude, std::chars_format::scientific,
                    k_significant_digits - 1);
  std::fill(converted.ptr, text + k_work_text_size - 1, ' ');
  text[k_work_text_size - 1] = '\0';

  // text[1] is D0, text[2] the point, text[3..41] D1..D39, then 'e', sign, digits.
  const char* p = text + 3 + (k_significant_digits - 1) + 1;
  const bool negative_exponent = *p == '-';
  int exponent = 0;
  for (++p; *p >= '0' && *p <= '9'; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  // Moving D0 onto the point makes the 40 digits one contiguous run.
  text[2] = text[1];
  output_float(text + 2, exponent, sign_bit, zero, w, d, out);
}

void output_float(const char* digits, int exponent, bool sign_bit, bool zero, int w, int d,
                  char* out) noexcept {
  d = std::max(d, 0);
  // e digits stand before the point; for e <= 0, -e zeros stand between it and D0.
  const int e = zero ? 0 : exponent + 1;
  int nbefore = 0;
  int nzero = 0;
  int nafter = d;
  if (e >= 0) {
    nbefore = e;
  } else {
    nzero = std::min(-e, d);
    nafter = d - nzero;
  }

  // The kept digits, with room for the 1 that a carry past the first one adds.
  char kept[k_significant_digits + 1];
  int nkept = 0;
  const int shown = nbefore + nafter;
  if (shown == 0) {
    // Nothing of D is shown; only a first digit of 5 or more right after the last
    // decimal rounds the value up, to one unit of that decimal.
    if (!zero && -e == d && digits[0] >= '5') {
      kept[0] = '1';
      nkept = 1;
      if (d > 0) {
        nzero = d - 1;
        nafter = 1;
      } else {
        nbefore = 1;
      }
    }
  } else if (shown < k_significant_digits) {
    std::memcpy(kept, digits, static_cast<std::size_t>(shown));
    nkept = shown;
    if (digits[shown] >= '5') {
      int i = shown - 1;
      while (i >= 0 && kept[i] == '9') kept[i--] = '0';
      if (i >= 0) {
        ++kept[i];
      } else {
        // The carry passed the first digit: one more digit shows and the point moves.
        std::memmove(kept + 1, kept, static_cast<std::size_t>(shown));
        kept[0] = '1';
        ++nkept;
        if (nzero > 0) {
          --nzero;
          ++nafter;
        } else {
          ++nbefore;
        }
      }
    }
  } else {
    // Too wide to round; such a value never fits a field that rounding could matter to.
    std::memcpy(kept, digits, k_significant_digits);
    nkept = k_significant_digits;
  }

  const bool minus = calculate_sign(sign_bit);
  int blanks = w - (nbefore + nzero + nafter + 1) - (minus ? 1 : 0);
  if (blanks < 0) {
    fill_asterisks(out, w);
    return;
  }
  const bool leading_zero = nbefore == 0 && blanks > 0;
  if (leading_zero) --blanks;

  char* o = out;
  fill(o, blanks, ' ');
  o += blanks;
  if (minus) *o++ = '-';
  if (leading_zero) *o++ = '0';
  int k = 0;
  for (int i = 0; i < nbefore; ++i) *o++ = k < nkept ? kept[k++] : '0';
  *o++ = '.';
  fill(o, nzero, '0');
  o += nzero;
  for (int i = 0; i < nafter; ++i) *o++ = k < nkept ? kept[k++] : '0';
}

}  // namespace segdrms
