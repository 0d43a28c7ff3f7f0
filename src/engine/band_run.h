// The table of a count above 1000, a band of rows at a time: each band's progress lines,
// its computing on the threads, its lines edited as its row groups are finished, and the
// band written while the next is computed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_stream.h"
#include "base/cause.h"
#include "matrix/deviation_matrix.h"
#include "matrix/segments.h"
#include "store/coord_store.h"

namespace segdrms {

// How the bands compute their entries: each once, the later bands reading the earlier
// bands' entries mirrored (when the storage they take, counted as address space, fits the
// run's bound of 64 MB and 64 KB a model, and the system gives it), or every band all its
// columns (otherwise, or when the system refuses the storage of the mirrored bands).
enum class band_mode : std::uint8_t { by_storage, mirrored, all_columns };

// How the bands' rows leave: as table lines (the tool's), or as their values in native
// binary, doubles or floats rounded to nearest, every entry of each row or only those right
// of the diagonal (scipy's condensed vector, row after row).
struct row_output {
  enum class form : std::uint8_t { table_lines, values };
  form what = form::table_lines;
  bool single = false;
  bool condensed = false;
};

// The bytes of rows first_row..first_row + count - 1 (from 1) of n models in the form.
std::size_t output_bytes(const row_output& out, int n, int first_row, int count) noexcept;

// Rows first_row.. (from 1) of n values each, row r at values + r * stride, as the form's
// values into text (a form of values, not of table lines).
void put_values(const row_output& out, int n, int first_row, int count, const double* values,
                std::ptrdiff_t stride, char* text) noexcept;

// The run's storage bound for n models: 64 MB and 64 KB a model.
std::size_t band_storage_bound(int n) noexcept;

// The storage the bands of n models take on `threads` threads, mirrored or not, counted as
// address space (every piece obtained, for as long as the run holds it): the coordinate
// store, the distance table, the texts and the values or blocks.
std::size_t band_storage(int n, const segment_table& segments, int threads, bool mirrored) noexcept;

// Whether by_storage mirrors the bands of n models on `threads` threads.
bool bands_are_mirrored(int n, const segment_table& segments, int threads) noexcept;

// Every band of the n models of the view on the context's kernel path and threads, in the
// output's form, each band's rows announced through before_row before any of them is
// computed. A fault for
// storage (before any row is announced or line written), for a table opened for reading
// only (when the first band would be written), or for a refused write of the table (at a
// table line). A stop asked of the context's watch ends the bands early, with no fault.
fault write_bands(matrix_context& ctx, byte_stream& table, row_hook before_row,
                  const coord_view& coord, const segment_table& segments, int n,
                  const row_output& out = {}, band_mode mode = band_mode::by_storage) noexcept;

}  // namespace segdrms
