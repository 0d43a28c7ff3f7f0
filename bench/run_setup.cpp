// Prints what a run of segdrms started from this environment would use: the kernel path
// (SEGDRMS_KERNEL or the best available) and the thread count (SEGDRMS_THREADS or the CPUs
// of the affinity mask), for the benchmark scripts to report beside their figures.
#include <cstdio>
#include <cstdlib>

#include "base/workers.h"
#include "matrix/dispatch.h"

int main() {
  using namespace segdrms;
  std::printf("kernel %s threads %d available", path_name(pick_path(std::getenv("SEGDRMS_KERNEL"))),
              threads_from(std::getenv("SEGDRMS_THREADS"), usable_cpus()));
  for (kernel_path p : k_kernel_paths) {
    if (available(p)) std::printf(" %s", path_name(p));
  }
  std::printf("\n");
  return 0;
}
