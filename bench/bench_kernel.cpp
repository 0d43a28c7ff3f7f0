// The matrix kernels on an ensemble of full-precision random models, each path the machine
// runs: one thread for 100, 300 and 1000 models, then one thread beside all of them for 1000
// models (the whole triangle) and for 10,000 (two bands of the band plan), with the speed-up.
// terms_per_ns counts the pair terms computed: one triangle's, or the bands' whole rows.
// bands/PATH/10000 times the two bands on one thread alone, for bench/kernel_scaling.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/workers.h"
#include "matrix/deviation_matrix.h"
#include "matrix/dispatch.h"
#include "store/coord_store.h"

namespace segdrms {
namespace {

constexpr int k_band_models = 10000;
// The bands timed at 10,000 models: rows 1-256 and 5121-5376, 2 of the 40 (5% of the
// matrix). Every full band is the same work: 256 rows against every column.
constexpr int k_timed_bands[] = {0, 20};

// The models every benchmark reads, the tool's segment table, the matrix of 1000, and the
// workspace kept from one matrix to the next (so every iteration times the kernel, not the
// system's first touch of its storage).
struct bench_models {
  coord_store coord{k_max_ca, k_band_models};
  segment_table segments;
  std::vector<double> dist;
  matrix_context ctx;
};

bench_models& models() {
  static bench_models m;
  return m;
}

// Models 1..count from one generator; the first 1000 are the same whatever the count.
bool fill_models(int count) {
  bench_models& m = models();
  if (!m.coord.reserve(count) || segment_table::builtin(m.segments) != segment_error::none) {
    return false;
  }
  m.dist.resize(1000 * 1000);
  std::mt19937_64 engine(20240611);
  std::uniform_real_distribution<double> spread(-40.0, 40.0);
  for (int s = 1; s <= count; ++s) {
    for (int k = 0; k < k_max_ca * 3; ++k) m.coord.block(s)[k] = spread(engine);
  }
  return true;
}

bool compute(kernel_path path, int n, int threads) {
  bench_models& m = models();
  m.ctx.path = path;
  m.ctx.threads = threads;
  entry_sink sink;
  sink.data = m.dist.data();
  sink.n = n;
  return compute_matrix(m.ctx, m.coord.view(), m.segments, n, sink).ok();
}

using clock_type = std::chrono::steady_clock;

double ns_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
}

// Timed by hand so the counter is a plain number of useful terms per nanosecond.
void bm_matrix(benchmark::State& state, kernel_path path) {
  const int n = static_cast<int>(state.range(0));
  double total_ns = 0.0;
  for (auto _ : state) {
    const auto start = clock_type::now();
    compute(path, n, 1);
    benchmark::DoNotOptimize(models().dist.data());
    benchmark::ClobberMemory();
    const double took = ns_since(start);
    state.SetIterationTime(took * 1e-9);
    total_ns += took;
  }
  const double terms = static_cast<double>(n) * (n + 1) / 2 * k_npair;
  state.counters["terms_per_ns"] = terms * static_cast<double>(state.iterations()) / total_ns;
}

// The speed-up of every iteration of a scaling benchmark, by name, for the summary at the end.
std::map<std::string, std::vector<double>>& speedups() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}

// The matrix of n <= 1000 on `threads` threads: ns taken, or -1 without storage for it.
double time_matrix(kernel_path path, int n, int threads) {
  const auto start = clock_type::now();
  if (!compute(path, n, threads)) return -1.0;
  benchmark::DoNotOptimize(models().dist.data());
  benchmark::ClobberMemory();
  return ns_since(start);
}

// The timed bands of a plan of k_band_models on `threads` threads: ns taken by the bands
// (-1 without storage for the plan), and by the plan's distance table in table_ns.
double time_bands(kernel_path path, int threads, double* band, double& table_ns) {
  const auto start = clock_type::now();
  matrix_context ctx;
  ctx.path = path;
  ctx.threads = threads;
  band_plan plan;
  const bool begun = plan.begin(ctx, models().coord.view(), models().segments, k_band_models).ok();
  table_ns = ns_since(start);
  if (!begun) return -1.0;
  const auto bands_start = clock_type::now();
  for (int b : k_timed_bands) {
    // Every task of the band, every column, on the threads.
    const int first = b * k_band_rows + 1;
    const int rows = std::min(k_band_rows, k_band_models - first + 1);
    task_counter tasks(plan.task_count(first, rows, false));
    auto body = [&](int) {
      for (int k; (k = tasks.take()) >= 0;) {
        plan.run_task(first, rows, false, k, band, k_band_models, 1);
      }
    };
    run_on_threads(threads, body);
    benchmark::DoNotOptimize(band);
    benchmark::ClobberMemory();
  }
  return ns_since(bands_start);
}

// The timed bands of 10,000 models on one thread: the unit of the comparison with as many
// one-thread processes as there are cores (bench/kernel_scaling.sh).
void bm_bands(benchmark::State& state, kernel_path path) {
  std::vector<double> band(static_cast<std::size_t>(k_band_rows) * k_band_models);
  double table_ns = 0.0;
  double total_ns = 0.0;
  for (auto _ : state) {
    const double took = time_bands(path, 1, band.data(), table_ns);
    if (took < 0.0) {
      state.SkipWithError("no storage for the distance table");
      return;
    }
    state.SetIterationTime(took * 1e-9);
    total_ns += took;
  }
  const double terms =
      static_cast<double>(std::size(k_timed_bands)) * k_band_rows * k_band_models * k_npair;
  state.counters["terms_per_ns"] = terms * static_cast<double>(state.iterations()) / total_ns;
}

// One thread beside all of them in each iteration, so both see the same machine; the
// iteration time is the all-thread time.
void bm_scaling(benchmark::State& state, kernel_path path, const std::string& name) {
  const int n = static_cast<int>(state.range(0));
  const int all = threads_from(std::getenv("SEGDRMS_THREADS"), usable_cpus());
  const bool bands = n > 1000;
  std::vector<double> band_storage;
  if (bands) band_storage.resize(static_cast<std::size_t>(k_band_rows) * k_band_models);
  double* band = band_storage.data();
  // Starts the pool's threads and obtains the distance table's storage before the timing.
  double table_ns = 0.0;
  if (bands) {
    time_bands(path, all, band, table_ns);
  } else {
    time_matrix(path, n, all);
  }
  double one_ns = 0.0, all_ns = 0.0, one_table_ns = 0.0, all_table_ns = 0.0;
  for (auto _ : state) {
    double t1 = 0.0, tn = 0.0;
    if (bands) {
      t1 = time_bands(path, 1, band, table_ns);
      one_table_ns += table_ns;
      tn = time_bands(path, all, band, table_ns);
      all_table_ns += table_ns;
    } else {
      t1 = time_matrix(path, n, 1);
      tn = time_matrix(path, n, all);
    }
    if (t1 < 0.0 || tn < 0.0) {
      state.SkipWithError("no storage for the distance table");
      return;
    }
    state.SetIterationTime(tn * 1e-9);
    one_ns += t1;
    all_ns += tn;
    speedups()[name + "/" + std::to_string(n)].push_back(t1 / tn);
  }
  const double terms =
      bands ? static_cast<double>(std::size(k_timed_bands)) * k_band_rows * n * k_npair
            : static_cast<double>(n) * (n + 1) / 2 * k_npair;
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["threads"] = all;
  state.counters["terms_per_ns_1"] = terms * iterations / one_ns;
  state.counters["terms_per_ns_all"] = terms * iterations / all_ns;
  state.counters["speedup"] = one_ns / all_ns;
  if (bands) {
    state.counters["table_ms_1"] = one_table_ns * 1e-6 / iterations;
    state.counters["table_ms_all"] = all_table_ns * 1e-6 / iterations;
  }
}

// The median and range of each scaling benchmark's speed-ups, beside 0.75 x the threads.
void print_summary() {
  if (speedups().empty()) return;
  const int all = threads_from(std::getenv("SEGDRMS_THREADS"), usable_cpus());
  const double target = 0.75 * all;
  std::printf("\nspeed-up over one thread, %d threads (target %.2f = 0.75 x threads):\n", all,
              target);
  for (auto& [name, values] : speedups()) {
    std::sort(values.begin(), values.end());
    const double median = values.size() % 2 == 1
                              ? values[values.size() / 2]
                              : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    std::printf("  %-22s median %6.2f  range %6.2f-%-6.2f (%zu samples)  %s\n", name.c_str(),
                median, values.front(), values.back(), values.size(),
                median >= target ? "holds" : "does not hold");
  }
}

bool register_all() {
  const bool many = fill_models(k_band_models);
  if (!many && !fill_models(1000)) return false;
  for (kernel_path path : k_kernel_paths) {
    if (!available(path)) continue;
    const std::string p = path_name(path);
    benchmark::RegisterBenchmark(("matrix/" + p).c_str(), bm_matrix, path)
        ->Arg(100)
        ->Arg(300)
        ->Arg(1000)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    // A fixed number of iterations: one call per repetition, each iteration one sample of
    // the speed-up. The lanes path at 10,000 would take minutes on one thread; it is left out.
    const std::string name = "scaling/" + p;
    const bool portable = path == kernel_path::lanes;
    auto* scaling = benchmark::RegisterBenchmark(name.c_str(), bm_scaling, path, name);
    scaling->Arg(1000)
        ->Iterations(portable ? 1 : 5)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    if (many && !portable) {
      benchmark::RegisterBenchmark(("bands/" + p).c_str(), bm_bands, path)
          ->Arg(k_band_models)
          ->Iterations(2)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime();
      benchmark::RegisterBenchmark(name.c_str(), bm_scaling, path, name)
          ->Arg(k_band_models)
          ->Iterations(2)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime();
    }
  }
  return true;
}

}  // namespace
}  // namespace segdrms

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  segdrms::register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  segdrms::print_summary();
  return 0;
}
