// The scan of a full-atom ensemble (make_ensemble --models 1000 --residues 214 --seed 1,
// about 141 MB): line by line, and in pieces on 1, 2 and all threads and at several piece
// sizes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/connection.h"
#include "base/workers.h"
#include "input/model_scanner.h"
#include "input/piece_scan.h"

namespace segdrms {
namespace {

// The generated file, made once and removed at exit.
struct ensemble_file {
  std::string path;
  bool made = false;
  ensemble_file() {
    char templ[] = "/tmp/segdrms-bench-scan-XXXXXX";
    const int fd = ::mkstemp(templ);
    if (fd < 0) return;
    ::close(fd);
    path = templ;
    const std::string command =
        std::string(SEGDRMS_MAKE_ENSEMBLE) + " --models 1000 --residues 214 --seed 1 > " + path;
    made = std::system(command.c_str()) == 0;
  }
  ~ensemble_file() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

const ensemble_file& ensemble() {
  static const ensemble_file file;
  return file;
}

// Connects the structure unit to the file, runs one scan and releases it; false on a failure.
template <class Scan>
bool scan_once(benchmark::State& state, Scan scan, std::int64_t& bytes) {
  connection_table units;
  const std::string& path = ensemble().path;
  unsigned char name[k_text_length];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, path.data(), path.size());
  coord_store coord(k_max_ca, 1000);
  if (!units.connect(k_unit_structure, name, disposition::must_exist).ok() ||
      !coord.reserve(1000)) {
    state.SkipWithError("cannot connect the file or obtain the store");
    return false;
  }
  connection& in = *units.find(k_unit_structure);
  bytes += in.length;
  const bool ok = scan(in.stream, coord).why == cause::none;
  units.release(k_unit_structure);
  if (!ok) state.SkipWithError("the scan refused a record");
  return ok;
}

void scan_lines(benchmark::State& state) {
  if (!ensemble().made) return state.SkipWithError("make_ensemble failed");
  std::int64_t bytes = 0;
  for (auto _ : state) {
    if (!scan_once(
            state, [](byte_stream& in, coord_store& coord) { return scan_models(in, coord); },
            bytes))
      break;
  }
  state.SetBytesProcessed(bytes);
}

// Arguments: threads (0 for all, threads_from(std::getenv("SEGDRMS_THREADS"), usable_cpus())) and
// the piece size in KiB.
void scan_pieces(benchmark::State& state) {
  if (!ensemble().made) return state.SkipWithError("make_ensemble failed");
  const int threads = state.range(0) == 0
                          ? threads_from(std::getenv("SEGDRMS_THREADS"), usable_cpus())
                          : static_cast<int>(state.range(0));
  const auto piece_bytes = static_cast<std::size_t>(state.range(1)) << 10;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto scan = [&](byte_stream& in, coord_store& coord) {
      if (!scans_in_pieces(in)) state.SkipWithError("the file is not scanned in pieces");
      return scan_models_in_pieces(in, coord, threads, piece_bytes);
    };
    if (!scan_once(state, scan, bytes)) break;
  }
  state.counters["threads"] = threads;
  state.SetBytesProcessed(bytes);
}

constexpr long k_default_kib = static_cast<long>(k_piece_bytes >> 10);

BENCHMARK(scan_lines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(scan_pieces)
    ->ArgNames({"threads", "KiB"})
    ->ArgsProduct({{1, 2, 0}, {k_default_kib}})
    ->ArgsProduct({{0}, {64, 512, 1024, 4096}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace segdrms

BENCHMARK_MAIN();
