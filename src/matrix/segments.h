// The built-in segment table: three runs of CA ordinals whose cross pairs are compared.
#pragma once

namespace segdrms {

inline constexpr int k_nseg = 3;
inline constexpr int ps[k_nseg] = {1, 149, 199};    // first CA ordinal of each segment
inline constexpr int pe[k_nseg] = {132, 164, 214};  // last CA ordinal of each segment

// Pairs of atoms that join two different segments: 132*16 + 132*16 + 16*16.
inline constexpr int k_npair = 4480;

}  // namespace segdrms
