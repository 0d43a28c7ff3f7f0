// The matrix kernels on an ensemble of full-precision random models, each path the machine
// runs, for 100, 300 and 1000 models; terms_per_ns counts one triangle's pair terms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

#include "matrix/deviation_matrix.h"
#include "matrix/dispatch.h"
#include "store/coord_store.h"

namespace segdrms {
namespace {

void fill_models() {
  std::mt19937_64 engine(20240611);
  std::uniform_real_distribution<double> spread(-40.0, 40.0);
  for (auto& model : coord) {
    for (auto& atom : model) {
      for (double& x : atom) x = spread(engine);
    }
  }
}

void no_progress(int) {}

// Timed by hand so the counter is a plain number of useful terms per nanosecond.
void bm_matrix(benchmark::State& state, kernel_path path) {
  const int n = static_cast<int>(state.range(0));
  double total_ns = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    compute_matrix_with(path, n, no_progress, 1);
    benchmark::DoNotOptimize(dist);
    benchmark::ClobberMemory();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count() * 1e-9);
    total_ns += took.count();
  }
  const double terms = static_cast<double>(n) * (n + 1) / 2 * k_npair;
  state.counters["terms_per_ns"] = terms * static_cast<double>(state.iterations()) / total_ns;
}

const bool registered = [] {
  fill_models();
  for (kernel_path path : k_kernel_paths) {
    if (!available(path)) continue;
    benchmark::RegisterBenchmark((std::string("matrix/") + path_name(path)).c_str(), bm_matrix,
                                 path)
        ->Arg(100)
        ->Arg(300)
        ->Arg(1000)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  }
  return true;
}();

}  // namespace
}  // namespace segdrms

BENCHMARK_MAIN();
