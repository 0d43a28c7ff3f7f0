// The coordinate store: the atom coordinates of every model, filled by the scan (or from a
// caller's array) and read by the matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/storage.h"

namespace segdrms {

inline constexpr int k_max_ca = 214;       // CA ordinals 1..214 of the tool's store
inline constexpr int k_max_count = 99999;  // the largest model count a run takes

// Models 1..models of `atoms` atoms each, first index fastest: component k (0 = x, 1 = y,
// 2 = z) of atom p (from 1) of model m (from 1) is data[((m - 1) * atoms + p - 1) * 3 + k].
struct coord_view {
  const double* data = nullptr;
  int models = 0;
  int atoms = 0;

  const double* model(int m) const noexcept {
    return data + static_cast<std::ptrdiff_t>(m - 1) * atoms * 3;
  }
};

// `coord`, the store itself: a block of atoms x 3 reals for each serial 1..models(), all
// 0.0 when obtained, never cleared. It is obtained for the serials a run needs and may grow
// on demand up to `limit` serials.
class coord_store {
 public:
  explicit coord_store(int atoms = k_max_ca, int limit = k_max_count) noexcept
      : atoms_(atoms), limit_(limit) {}

  // Gives serials 1..n a block (n at most limit()); blocks already given keep what they
  // hold. False when the storage cannot be obtained.
  bool reserve(int n) noexcept;

  // The block of serial m for a record to be stored in, grown to it on demand: null when
  // m lies outside 1..limit(), or (with `refused` set) when the storage for it is refused.
  double* block_for(int m, bool& refused) noexcept;

  double* block(int m) noexcept {
    return data_.get() + static_cast<std::ptrdiff_t>(m - 1) * atoms_ * 3;
  }

  int models() const noexcept { return models_; }
  int atoms() const noexcept { return atoms_; }
  int limit() const noexcept { return limit_; }
  // The highest serial a coordinate was stored under through block_for, 0 for none.
  int highest() const noexcept { return highest_; }

  coord_view view() const noexcept { return {data_.get(), models_, atoms_}; }

  // Hands the storage to the caller, cut to the first n blocks (n <= models()); the store is
  // then empty. Null when n is 0.
  heap_array<double> release(int n) noexcept;

  // The MODEL serials a scan meets, kept only once asked for (the tool never asks): each
  // record's serial in force, in file order, through note_model.
  bool keep_serials() noexcept;
  void note_model(std::int32_t serial) noexcept {
    if (notes_) note(serial);
  }
  // Serials met that the store does not hold (outside 1..limit()), and serials met more than
  // once: the first k_noted of each, in file order, and how many there were in all.
  static constexpr int k_noted = 32;
  struct serial_notes {
    std::int32_t unstored[k_noted];
    int unstored_count = 0;
    std::int32_t repeated[k_noted];
    int repeated_count = 0;
    heap_array<std::uint64_t> seen;  // a bit for each serial 1..limit()
  };
  const serial_notes* notes() const noexcept { return notes_.get(); }

 private:
  void note(std::int32_t serial) noexcept;

  std::unique_ptr<serial_notes> notes_;
  heap_array<double> data_;
  int models_ = 0;
  int atoms_;
  int limit_;
  int highest_ = 0;
};

}  // namespace segdrms
