// The path every face runs: the scan that suits the stream, the whole matrix or the bands
// of a large count, and the table lines in large writes.
#include "engine/table_run.h"

#include <algorithm>

#include "input/model_scanner.h"
#include "matrix/dispatch.h"
#include "output/table_writer.h"

namespace segdrms {

kernel_path kernel_named(const char* name) noexcept { return pick_path(name); }

const char* kernel_word(kernel_path path) noexcept { return path_name(path); }

scan_result read_structure(matrix_context& ctx, byte_stream& in, coord_store& coord) noexcept {
  return scan_structure(in, coord, std::max(ctx.threads, 1));
}

fault write_table_of(matrix_context& ctx, byte_stream& table, row_hook before_row,
                     const coord_view& coord, const segment_table& segments, int n,
                     const row_output& out) noexcept {
  if (n <= 0) return {};
  // The distance table goes back once the entries are computed: the lines need the storage.
  auto give_back = [&ctx] {
    ctx.space.table.reset();
    ctx.space.table_size = 0;
  };
  if (n > k_whole_table_models) {
    const fault f = write_bands(ctx, table, before_row, coord, segments, n, out);
    give_back();
    return f;
  }
  dist_matrix dist;
  if (!dist.obtain_for(n)) return k_no_storage;
  entry_sink sink;
  sink.data = dist.values.get();
  sink.n = n;
  const fault computed = compute_matrix(ctx, coord, segments, n, sink, before_row);
  give_back();
  if (!computed.ok()) return computed;
  if (ctx.watch.stopped()) return {};
  // Both halves hold one computed entry's bits, so row i is column i.
  if (out.what == row_output::form::table_lines) {
    return write_table(table, dist.values.get(), n, n, std::max(ctx.threads, 1));
  }
  const std::size_t bytes = output_bytes(out, n, 1, n);
  heap_array<char> text = obtain<char>(bytes > 0 ? bytes : 1);
  if (!text) return k_no_storage;
  put_values(out, n, 1, n, dist.values.get(), n, text.get());
  if (fault f = begin_write(table); !f.ok()) return f;
  const std::size_t value = out.single ? sizeof(float) : sizeof(double);
  return write_text(table, reinterpret_cast<const unsigned char*>(text.get()), bytes, value);
}

fault write_table_of_values(matrix_context& ctx, byte_stream& table, const double* values,
                            int n) noexcept {
  if (n <= 0) return {};
  return write_table(table, values, n, n, std::max(ctx.threads, 1));
}

}  // namespace segdrms
