// Fast exact editing of the table value field, byte for byte the same as write_float
// with 12 columns and 6 decimals.
#pragma once

namespace segdrms {

inline constexpr int k_table_value_width = 12;
inline constexpr int k_table_value_decimals = 6;

// Writes exactly k_table_value_width characters to out (no terminator); allocates nothing.
void write_table_value(double value, char* out) noexcept;

}  // namespace segdrms
