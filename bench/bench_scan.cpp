// The scan of a full-atom ensemble file: lines, column tests and coordinate fields.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/connection.h"
#include "base/failure.h"
#include "input/model_scanner.h"

namespace segdrms {
namespace {

// A full-atom ensemble of the usual layout: eight atoms per residue, CA the second.
std::string make_file(int models) {
  static const char* k_names[] = {" N  ", " CA ", " C  ", " O  ", " CB ", " CG ", " CD ", " NE "};
  std::string path = "/tmp/segdrms-bench-scan-" + std::to_string(models) + ".pdb";
  std::FILE* f = std::fopen(path.c_str(), "w");
  unsigned state = 12345;
  for (int m = 1; m <= models; ++m) {
    std::fprintf(f, "MODEL     %4d%66s\n", m, "");
    int serial = 1;
    for (int r = 1; r <= 214; ++r) {
      for (const char* name : k_names) {
        state = state * 1103515245u + 12345u;
        double x = static_cast<double>(state % 100000u) / 1000.0 - 50.0;
        std::fprintf(f, "ATOM  %5d %s ARG A%4d    %8.3f%8.3f%8.3f  1.00 10.00           C  \n",
                     serial++, name, r, x, -x / 2.0, x / 3.0);
      }
    }
    std::fprintf(f, "TER\nENDMDL\n");
  }
  std::fclose(f);
  return path;
}

void scan(benchmark::State& state) {
  const std::string path = make_file(static_cast<int>(state.range(0)));
  static const bool started = (init_connections(), true);
  (void)started;
  unsigned char name[k_text_length];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, path.data(), path.size());
  std::int64_t bytes = 0;
  for (auto _ : state) {
    step_context ctx = context_at(k_place_connect_structure);
    connect(ctx, k_unit_structure, name, disposition::must_exist);
    connection& in = *find_connection(k_unit_structure);
    bytes += in.length;
    if (scan_models(in).why != cause::none) state.SkipWithError("the scan refused a record");
    release(k_unit_structure);
  }
  state.SetBytesProcessed(bytes);
  std::remove(path.c_str());
}
BENCHMARK(scan)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace segdrms

BENCHMARK_MAIN();
