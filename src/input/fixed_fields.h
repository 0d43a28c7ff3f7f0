// Fixed-width numeric input fields: the model count (an integer field of width 10) and
// the coordinates (real fields of width 8 with 3 implied decimals).
#pragma once

#include <cstdint>

#include "base/cause.h"
#include "input/text_record.h"

namespace segdrms {

inline constexpr int k_integer_width = 10;
inline constexpr int k_real_width = 8;
inline constexpr int k_real_decimals = 3;
inline constexpr int k_real_scratch = k_real_width + 11;  // the normalized decimal text

// Takes the next 10 characters of the record. On failure (cause::integer_bad or
// cause::integer_overflow) value is left as it was.
cause read_decimal(text_record& rec, std::int32_t& value) noexcept;

// Takes the next 8 characters of the record. On failure (cause::real_bad) value is left
// as it was. Overflow and underflow are not failures: they give infinity or zero.
cause read_real_field(text_record& rec, double& value) noexcept;

// The two paths of read_real_field over n characters (at most k_real_width are read),
// open so they can be checked against each other. The fast path takes only the common
// shape [blanks][-]d{1,4}.ddd filling the 8 columns and returns false for anything else.
bool fast_real_field(const unsigned char* field, int n, double& value) noexcept;
cause general_real_field(const unsigned char* field, int n, double& value) noexcept;

}  // namespace segdrms
