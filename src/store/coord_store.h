// The coordinate store: the CA coordinates of every model, filled by the scan.
#pragma once

namespace segdrms {

inline constexpr int k_max_models = 1000;  // model serials 1..1000
inline constexpr int k_max_ca = 214;       // CA ordinals 1..214

// coord(k, p, m), first index fastest: component k (1 = x, 2 = y, 3 = z) of CA
// ordinal p in model m is coord[m - 1][p - 1][k - 1]. All 0.0 at start.
extern double coord[k_max_models][k_max_ca][3];

}  // namespace segdrms
