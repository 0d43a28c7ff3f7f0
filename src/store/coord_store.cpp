// The coordinate store's storage: zeroed blocks obtained for the serials a run needs, grown
// on demand with the blocks already given kept.
#include "store/coord_store.h"

#include <cstdlib>
#include <cstring>
#include <new>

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

heap_array<double> coord_store::release(int n) noexcept {
  heap_array<double> out = std::move(data_);
  const int held = models_;
  models_ = 0;
  highest_ = 0;
  if (n <= 0) return nullptr;
  if (n < held) {
    // Cut to the blocks asked for; a large block shrinks in place.
    const std::size_t bytes =
        static_cast<std::size_t>(n) * static_cast<std::size_t>(atoms_) * 3 * sizeof(double);
    void* cut = std::realloc(out.get(), bytes);
    if (cut != nullptr) {
      (void)out.release();
      out.reset(static_cast<double*>(cut));
    }
  }
  return out;
}

bool coord_store::keep_serials() noexcept {
  notes_.reset(new (std::nothrow) serial_notes);
  if (!notes_) return false;
  notes_->seen = obtain_zeroed<std::uint64_t>(static_cast<std::size_t>(limit_) / 64 + 1);
  if (!notes_->seen) notes_.reset();
  return notes_ != nullptr;
}

void coord_store::note(std::int32_t serial) noexcept {
  serial_notes& s = *notes_;
  if (serial < 1 || serial > limit_) {
    if (s.unstored_count < k_noted) s.unstored[s.unstored_count] = serial;
    ++s.unstored_count;
    return;
  }
  std::uint64_t& word = s.seen[static_cast<std::size_t>(serial) / 64];
  const std::uint64_t bit = std::uint64_t{1} << (static_cast<unsigned>(serial) % 64);
  if ((word & bit) != 0) {
    if (s.repeated_count < k_noted) s.repeated[s.repeated_count] = serial;
    ++s.repeated_count;
  }
  word |= bit;
}

}  // namespace segdrms
