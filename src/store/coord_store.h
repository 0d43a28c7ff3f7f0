// The coordinate store: the CA coordinates of every model, filled by the scan.
#pragma once

namespace segdrms {

inline constexpr int k_max_models = 1000;  // model serials 1..1000 always have a block
inline constexpr int k_max_count = 99999;  // the largest model count a run takes
inline constexpr int k_max_ca = 214;       // CA ordinals 1..214

using model_block = double[k_max_ca][3];

// coord(k, p, m), first index fastest: component k (1 = x, 2 = y, 3 = z) of CA
// ordinal p in model m is coord[m - 1][p - 1][k - 1]. All 0.0 at start.
extern double coord[k_max_models][k_max_ca][3];

// Gives serials 1..n a block when n is above 1000: those past 1000 live in storage
// obtained here, all 0.0. False when the storage cannot be obtained.
bool reserve_models(int n) noexcept;

// The highest serial with a block: 1000, or the n of the last reserve_models beyond it.
int stored_models() noexcept;

namespace detail {
extern model_block* extra_models;  // serials 1001.. in order
}

// The block of model m, 1 <= m <= stored_models().
inline model_block& model_coords(int m) noexcept {
  return m <= k_max_models ? coord[m - 1] : detail::extra_models[m - k_max_models - 1];
}

}  // namespace segdrms
