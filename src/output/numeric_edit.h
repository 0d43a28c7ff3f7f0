// Editing integers and reals into fixed-width output fields.
#pragma once

#include <cstdint>

namespace segdrms {

// Each call writes exactly w characters to out (no terminator), right-justified,
// asterisks over the whole field when the value does not fit. None allocates.

void edit_integer(std::int32_t value, int w, char* out) noexcept;

// The real field of w columns with d decimals, halves rounded away from zero on
// the exact binary value. The reference path, through a 40-digit decimal text.
void write_float(double value, int w, int d, char* out) noexcept;

// The field of a NaN or an infinity (any other value is taken as an infinity of its
// sign); asterisks when the word and its sign do not fit.
void write_infnan(double value, int w, char* out) noexcept;

// Rounds the 40 significant digits D0..D39 (value D0.D1..D39 x 10^exponent) to d
// decimals and lays out the field.
void output_float(const char* digits, int exponent, bool sign_bit, bool zero, int w, int d,
                  char* out) noexcept;

// True when the field carries a minus sign: never a plus.
bool calculate_sign(bool negative) noexcept;

}  // namespace segdrms
