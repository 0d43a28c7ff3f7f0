// Start-up choice of the matrix kernel from the processor's and the system's support,
// with SEGDRMS_KERNEL to force one.
#include "matrix/dispatch.h"

#include <cpuid.h>

#include <cstdint>
#include <cstring>

#include "matrix/distance_table.h"

namespace segdrms {

namespace {

struct cpu_support {
  bool avx2 = false;
  bool avx512 = false;
};

// Leaf 1 ecx; leaf 7 ebx; XCR0 state bits.
constexpr std::uint32_t k_fma = 1u << 12;
constexpr std::uint32_t k_osxsave = 1u << 27;
constexpr std::uint32_t k_avx = 1u << 28;
constexpr std::uint32_t k_avx2 = 1u << 5;
constexpr std::uint32_t k_avx512f = 1u << 16;
constexpr std::uint32_t k_avx512dq = 1u << 17;
constexpr std::uint32_t k_avx512vl = 1u << 31;
constexpr std::uint64_t k_xmm_ymm_state = 0x6;  // SSE and AVX halves
constexpr std::uint64_t k_zmm_state = 0xe0;     // opmask, upper ZMM halves, ZMM16-31

std::uint64_t xcr0() noexcept {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}

bool has(std::uint32_t reg, std::uint32_t bits) noexcept { return (reg & bits) == bits; }

cpu_support probe() noexcept {
  cpu_support s;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return s;
  // Without OSXSAVE the system may not save the wide registers, and xgetbv would fault.
  if (!has(c, k_osxsave | k_avx | k_fma)) return s;
  const std::uint64_t state = xcr0();
  if ((state & k_xmm_ymm_state) != k_xmm_ymm_state) return s;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return s;
  s.avx2 = has(b, k_avx2);
  s.avx512 =
      s.avx2 && has(b, k_avx512f | k_avx512dq | k_avx512vl) && (state & k_zmm_state) == k_zmm_state;
  return s;
}

// Probed at each call: a handful of instructions, asked a few times a run.
cpu_support support() noexcept { return probe(); }

}  // namespace

bool available(kernel_path path) noexcept {
  switch (path) {
    case kernel_path::lanes:
      return true;
    case kernel_path::avx2:
      return support().avx2;
    case kernel_path::avx512:
      return support().avx512;
  }
  return false;
}

kernel_path best_path() noexcept {
  const cpu_support s = support();
  if (s.avx512) return kernel_path::avx512;
  if (s.avx2) return kernel_path::avx2;
  return kernel_path::lanes;
}

const char* path_name(kernel_path path) noexcept {
  switch (path) {
    case kernel_path::lanes:
      return "lanes";
    case kernel_path::avx2:
      return "avx2";
    case kernel_path::avx512:
      return "avx512";
  }
  return "";
}

kernel_path pick_path(const char* forced) noexcept {
  if (forced != nullptr) {
    if (std::strcmp(forced, "scalar") == 0) return kernel_path::lanes;
    for (kernel_path p : k_kernel_paths) {
      if (std::strcmp(forced, path_name(p)) == 0 && available(p)) return p;
    }
  }
  return best_path();
}

const fast_kernel& kernel_of(kernel_path path) noexcept {
  switch (available(path) ? path : best_path()) {
    case kernel_path::avx512:
      return avx512_kernel;
    case kernel_path::avx2:
      return avx2_kernel;
    case kernel_path::lanes:
      break;
  }
  return lanes_kernel;
}

}  // namespace segdrms
