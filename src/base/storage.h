// Storage obtained from the system without exceptions: every request says when it fails, so
// the run can end through the exhaustion report instead of a throw.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace segdrms {

struct free_storage {
  void operator()(void* p) const noexcept { std::free(p); }
};

// An array from malloc, calloc or aligned_alloc, given back with free.
template <class T>
using heap_array = std::unique_ptr<T[], free_storage>;

// n elements, not initialized; null when the system refuses (or n is 0).
template <class T>
heap_array<T> obtain(std::size_t n) noexcept {
  if (n == 0 || n > static_cast<std::size_t>(-1) / sizeof(T)) return nullptr;
  return heap_array<T>(static_cast<T*>(std::malloc(n * sizeof(T))));
}

// n elements, all bits zero (0.0 for doubles); pages the system gives zeroed are not touched.
template <class T>
heap_array<T> obtain_zeroed(std::size_t n) noexcept {
  if (n == 0) return nullptr;
  return heap_array<T>(static_cast<T*>(std::calloc(n, sizeof(T))));
}

// n elements on a 64-byte boundary, not initialized.
template <class T>
heap_array<T> obtain_aligned(std::size_t n) noexcept {
  constexpr std::size_t k_line = 64;
  if (n == 0 || n > (static_cast<std::size_t>(-1) - k_line) / sizeof(T)) return nullptr;
  const std::size_t bytes = (n * sizeof(T) + k_line - 1) / k_line * k_line;
  return heap_array<T>(static_cast<T*>(std::aligned_alloc(k_line, bytes)));
}

}  // namespace segdrms
