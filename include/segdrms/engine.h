// The segdrms engine as a library: coordinates from a PDB file or an array, any segment
// table, the inter-segment distance-RMS matrix computed on the threads into the caller's
// storage, and the table lines edited from it or read back from a table file. Every call is
// noexcept and says how it went in an engine_status; nothing throws, nothing ends the process.
#pragma once

#include <cstddef>

namespace segdrms::engine {

// How a call went: ok, or what kind of failure and a message that says it in full.
struct engine_status {
  enum class kind : int {
    ok,
    invalid_argument,  // a shape, count or segment the engine cannot take
    storage,           // storage cannot be obtained
    input,             // a file cannot be opened or read, or holds a record the scan refuses
  };
  kind what = kind::ok;
  char message[512] = {};
  bool ok() const noexcept { return what == kind::ok; }
};

// A run of atom ordinals, first to last, both included, counted from 1.
struct segment_run {
  int first;
  int last;
};

// The tool's table: three segments of a 214-atom CA layout.
inline constexpr int k_builtin_atoms = 214;
inline constexpr segment_run k_builtin_segments[] = {{1, 132}, {149, 164}, {199, 214}};
inline constexpr int k_builtin_segment_count = 3;

// The matrix of `models` models of `atoms` atoms each (coords[(m * atoms + p) * 3 + k],
// C order, from 0) over the segment runs: for every ordered pair (i, j) the root of the
// mean squared difference of the pair's distances over every atom pair that joins two
// different segments, each entry summed in the tool's order (runs a < b in the order
// given, atom p of run a ascending, atom q of run b ascending), into out[i * models + j].
// Both halves hold the same bits. threads <= 0: the tool's thread count (SEGDRMS_THREADS
// or the CPUs the process may use); SEGDRMS_KERNEL forces a kernel as for the tool.
engine_status compute_matrix(const double* coords, int models, int atoms, const segment_run* runs,
                             int run_count, int threads, double* out) noexcept;

// The coordinates of a PDB file exactly as the tool stores them: `atoms_per_model` (214)
// CA atoms of every serial 1..models(), 0.0 where the file gives none. With count > 0 the
// serials 1..count; with count 0 up to the highest serial that received a coordinate.
class pdb_models {
 public:
  pdb_models() noexcept = default;
  ~pdb_models();
  pdb_models(const pdb_models&) = delete;
  pdb_models& operator=(const pdb_models&) = delete;

  engine_status read(const char* path, int count, int threads) noexcept;

  const double* data() const noexcept { return data_; }
  int models() const noexcept { return models_; }
  static constexpr int atoms_per_model = k_builtin_atoms;

 private:
  double* data_ = nullptr;
  int models_ = 0;
};

// Bytes of one table line: two serial fields of 6 columns, the value in 12, a line feed.
inline constexpr int k_table_line_bytes = 25;

// The table lines of a matrix of n models (values[i * n + j], any symmetric or not),
// n * n lines of k_table_line_bytes into text, row by row, edited as the tool edits them.
engine_status edit_table(const double* values, int n, int threads, char* text) noexcept;

// The model count of a table file: its size must be n * n lines of 25 bytes.
engine_status table_models(const char* path, int& n) noexcept;

// The values of a table file of n models into out[(i - 1) * n + (j - 1)]: NaN for "NaN"
// and for a field of asterisks, infinities for "Infinity" and "-Infinity". The lines must
// hold their serials in row order.
engine_status read_table(const char* path, int n, double* out) noexcept;

}  // namespace segdrms::engine
