// The coordinate store's storage: zeroed blocks obtained for the serials a run needs, grown
// on demand with the blocks already given kept.
#include "store/coord_store.h"

#include <cstring>

namespace segdrms {

bool coord_store::reserve(int n) noexcept {
  if (n > limit_) n = limit_;
  if (n <= models_) return true;
  const std::size_t block = static_cast<std::size_t>(atoms_) * 3;
  // Zeroed storage: a serial the file never gives keeps 0.0 everywhere.
  heap_array<double> grown = obtain_zeroed<double>(static_cast<std::size_t>(n) * block);
  if (!grown) return false;
  if (models_ > 0) {
    std::memcpy(grown.get(), data_.get(),
                static_cast<std::size_t>(models_) * block * sizeof(double));
  }
  data_ = std::move(grown);
  models_ = n;
  return true;
}

double* coord_store::block_for(int m, bool& refused) noexcept {
  refused = false;
  if (m < 1 || m > limit_) return nullptr;
  if (m > models_) {
    // Grown by half again at least, so a file of many serials costs few copies.
    const long want = static_cast<long>(models_) + models_ / 2;
    if (!reserve(want > m ? static_cast<int>(want < limit_ ? want : limit_) : m)) {
      refused = true;
      return nullptr;
    }
  }
  if (m > highest_) highest_ = m;
  return block(m);
}

}  // namespace segdrms
