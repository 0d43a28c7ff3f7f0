// Editing the table value field: the 40-digit route against the exact integer route,
// on distances such as the table holds (0 to 30 Å, full precision).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "output/fast_edit.h"
#include "output/numeric_edit.h"

namespace segdrms {
namespace {

constexpr std::size_t k_value_count = 4096;  // a power of two, walked cyclically

const std::vector<double>& table_values() {
  static const std::vector<double> values = [] {
    std::mt19937_64 engine(20261231);
    std::uniform_real_distribution<double> distance(0.0, 30.0);
    std::vector<double> v(k_value_count);
    for (double& x : v) x = distance(engine);
    v[0] = 0.0;  // the diagonal entries
    return v;
  }();
  return values;
}

void bm_write_float(benchmark::State& state) {
  const std::vector<double>& values = table_values();
  char field[k_table_value_width];
  std::size_t i = 0;
  for (auto _ : state) {
    write_float(values[i++ & (k_value_count - 1)], k_table_value_width, k_table_value_decimals,
                field);
    benchmark::DoNotOptimize(field);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void bm_write_table_value(benchmark::State& state) {
  const std::vector<double>& values = table_values();
  char field[k_table_value_width];
  std::size_t i = 0;
  for (auto _ : state) {
    write_table_value(values[i++ & (k_value_count - 1)], field);
    benchmark::DoNotOptimize(field);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// A whole table line: two serials and the value, as each line of the table costs.
void bm_table_line(benchmark::State& state) {
  const std::vector<double>& values = table_values();
  char line[24];
  std::size_t i = 0;
  for (auto _ : state) {
    const auto n = static_cast<std::int32_t>(i & 1023);
    edit_integer(n + 1, 6, line);
    edit_integer(n + 2, 6, line + 6);
    write_table_value(values[i++ & (k_value_count - 1)], line + 12);
    benchmark::DoNotOptimize(line);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(bm_write_float);
BENCHMARK(bm_write_table_value);
BENCHMARK(bm_table_line);

}  // namespace
}  // namespace segdrms

BENCHMARK_MAIN();
