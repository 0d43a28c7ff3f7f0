// The coordinate store itself: static for serials 1..1000, obtained for a larger count;
// all 0.0 at start, never cleared.
#include "store/coord_store.h"

#include <cstdlib>
#include <cstring>

namespace segdrms {

double coord[k_max_models][k_max_ca][3];

namespace detail {
model_block* extra_models = nullptr;
}

namespace {
int highest = k_max_models;
}

bool reserve_models(int n) noexcept {
  if (n <= highest) return true;
  // Zeroed storage: a serial the file never gives keeps 0.0 everywhere. Blocks already
  // given keep what they hold.
  void* p = std::calloc(static_cast<std::size_t>(n - k_max_models), sizeof(model_block));
  if (p == nullptr) return false;
  if (detail::extra_models != nullptr) {
    std::memcpy(p, detail::extra_models,
                static_cast<std::size_t>(highest - k_max_models) * sizeof(model_block));
  }
  std::free(detail::extra_models);
  detail::extra_models = static_cast<model_block*>(p);
  highest = n;
  return true;
}

int stored_models() noexcept { return highest; }

}  // namespace segdrms
