// The free-form reader of the MODEL serial: the first item of columns 6-255 read as a
// list-directed integer, with nulls, repeat counts and separators.
#pragma once

#include <cstdint>

#include "base/cause.h"

namespace segdrms {

inline constexpr int k_serial_field_length = 250;  // columns 6..255 of the line
inline constexpr int k_digit_text_length = 300;
inline constexpr std::int32_t k_list_integer_max = 2147483647;  // for both signs
inline constexpr std::int32_t k_repeat_max = 200000000;

// Reads one integer item from the field into model and returns cause::none, or the cause
// of the failure. A null item (a leading comma, semicolon or slash, or a repeat count
// followed by a separator) leaves model as it was; so does every failure.
cause read_model_serial(const unsigned char* field, int length, std::int32_t& model) noexcept;

}  // namespace segdrms
