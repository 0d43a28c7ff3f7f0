// The deviation matrix's storage.
#include "matrix/deviation_matrix.h"

namespace segdrms {

bool dist_matrix::obtain_for(int models) noexcept {
  n = models > 0 ? models : 0;
  values = obtain_large<double>(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  return n == 0 || values != nullptr;
}

}  // namespace segdrms
