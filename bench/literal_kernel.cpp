// The anchor of the benchmarks: the tool's run with the matrix computed exactly as its steps
// are written, every distance recomputed for every entry, two square roots per pair. A client
// of the engine's path, as the tool is: the same connections, scan, progress lines and table
// writer; a failure ends it with status 2 and no report (it is timed on good inputs only).
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/connection.h"
#include "base/workers.h"
#include "engine/table_run.h"
#include "output/progress_line.h"
#include "run/command_line.h"

namespace segdrms {

namespace {

fault compute_matrix_literal(const coord_view& coord, const segment_table&, int n, double* out,
                             row_hook before_row) noexcept {
  for (int i = 1; i <= n; ++i) {
    before_row(i);
    const double* xi = coord.model(i);
    for (int j = 1; j <= n; ++j) {
      const double* xj = coord.model(j);
      double& entry = out[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(n) +
                          static_cast<std::size_t>(i - 1)];
      entry = 0.0;
      int npair = 0;
      for (int a = 0; a < k_nseg; ++a) {
        for (int b = a + 1; b < k_nseg; ++b) {
          for (int p = ps[a]; p <= pe[a]; ++p) {
            for (int q = ps[b]; q <= pe[b]; ++q) {
              double di2 = 0.0;
              double dj2 = 0.0;
              for (int k = 0; k < 3; ++k) {
                double ei = xi[(p - 1) * 3 + k] - xi[(q - 1) * 3 + k];
                double ej = xj[(p - 1) * 3 + k] - xj[(q - 1) * 3 + k];
                di2 += ei * ei;
                dj2 += ej * ej;
              }
              ++npair;
              double dev = std::fabs(std::sqrt(dj2) - std::sqrt(di2));
              entry += dev * dev;
            }
          }
        }
      }
      entry = std::sqrt(entry / static_cast<double>(static_cast<float>(npair)));
    }
  }
  return {};
}

void announce_row(void* out, int row) noexcept {
  write_progress(*static_cast<byte_stream*>(out), row);
}

int run_literal(int argc, char** argv) {
  unsigned char input[k_text_length];
  unsigned char table_name[k_text_length];
  argument_text(argc, argv, 1, input);
  argument_text(argc, argv, 2, table_name);
  const int n = argc > 3 ? std::atoi(argv[3]) : 0;
  connection_table units;
  if (!units.connect_standard().ok() ||
      !units.connect(k_unit_structure, input, disposition::must_exist).ok() ||
      !units.connect(k_unit_table, table_name, disposition::create_if_absent).ok() || n < 0 ||
      n > k_max_count) {
    return 2;
  }
  matrix_context ctx;
  ctx.threads = threads_from(std::getenv("SEGDRMS_THREADS"), usable_cpus());
  coord_store coord(k_max_ca, n);
  if (!coord.reserve(n)) return 1;
  if (read_structure(ctx, units.find(k_unit_structure)->stream, coord).why != cause::none) {
    return 2;
  }
  units.release(k_unit_structure);
  segment_table segments;
  if (segment_table::builtin(segments) != segment_error::none) return 1;
  std::vector<double> dist(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  byte_stream& progress = units.find(k_unit_stdout)->stream;
  compute_matrix_literal(coord.view(), segments, n, dist.data(), {announce_row, &progress});
  byte_stream& table = units.find(k_unit_table)->stream;
  table.refusal_is_failure = true;
  if (!write_table_of_values(ctx, table, dist.data(), n).ok() || !write_out(table).ok()) return 2;
  units.release_all();
  return 0;
}

}  // namespace

}  // namespace segdrms

int main(int argc, char** argv) { return segdrms::run_literal(argc, argv); }
