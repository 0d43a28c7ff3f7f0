// Storage obtained from the system without exceptions: every request says when it fails, so
// the run can end through the exhaustion report instead of a throw.
#pragma once

#include <sys/mman.h>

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

// n elements for a large table written once and read many times: from 4 MiB on, on 2 MiB
// boundaries and marked for the system's huge pages, so touching it first costs a fault per
// 2 MiB rather than per 4 KiB page (the threads that fill such a table would otherwise queue
// on the faults); smaller ones as obtain_aligned. Not initialized.
template <class T>
heap_array<T> obtain_large(std::size_t n) noexcept {
  constexpr std::size_t k_huge = std::size_t{2} << 20;
  if (n == 0 || n > (static_cast<std::size_t>(-1) - k_huge) / sizeof(T)) return nullptr;
  const std::size_t bytes = n * sizeof(T);
  if (bytes < 2 * k_huge) return obtain_aligned<T>(n);
  const std::size_t rounded = (bytes + k_huge - 1) / k_huge * k_huge;
  void* p = std::aligned_alloc(k_huge, rounded);
  if (p != nullptr) (void)::madvise(p, rounded, MADV_HUGEPAGE);
  return heap_array<T>(static_cast<T*>(p));
}

}  // namespace segdrms
