// The segdrms engine as a library: coordinates from a PDB file or an array, any segment
// table, the inter-segment distance-RMS matrix (square, condensed or of two sets of models,
// doubles or floats, with each segment pair's matrix beside it) computed on the threads into
// the caller's storage, the table file written from coordinates or from a matrix, and table
// files read back. The tool runs the same path. Every call is noexcept and says how it went in
// an engine_status; nothing throws, nothing ends the process, nothing reads the environment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace segdrms::engine {

// How a call went: ok, or what kind of failure, the system's error number where the system
// gave one, and a message that says it in full.
struct engine_status {
  enum class kind : int {
    ok,
    invalid_argument,  // a shape, count or segment the engine cannot take
    storage,           // storage cannot be obtained
    input,             // a file holds what the engine refuses (a record, no table)
    os,                // the system refused to open, read or write a file: error_number
    stopped,           // the context was asked to stop: the output is incomplete
  };
  kind what = kind::ok;
  int error_number = 0;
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
inline constexpr int k_max_models = 99999;  // the largest model count a PDB file read takes

// The thread count the tool takes from SEGDRMS_THREADS's text (null when unset): a whole
// number 1..1024, otherwise the CPUs the process may run on.
int threads_from_setting(const char* setting) noexcept;

// What a caller makes once and owns: the thread count, the kernel path and the storage kept
// from one computation to the next. One computation at a time; concurrent callers each make
// their own. Another thread may ask it to stop, and read how far the computation is.
class context {
 public:
  // threads: 1..1024 (clamped). kernel: "lanes", "avx2" or "avx512" when the machine runs it
  // ("scalar" is an older name of "lanes"), anything else or null for the fastest it runs.
  context(int threads, const char* kernel) noexcept;
  ~context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  bool ok() const noexcept { return s_ != nullptr; }  // false: its storage was refused
  int threads() const noexcept;
  const char* kernel() const noexcept;  // the path in force, as the name above

  // From any thread: the computation in progress (or the next one) stops between tasks and
  // returns kind::stopped. A stopped context stays stopped until reset_stop.
  void request_stop() noexcept;
  void reset_stop() noexcept;
  // The computation's units of work (tasks) finished, and all it has; 0 of 0 before one.
  long tasks_done() const noexcept;
  long tasks_total() const noexcept;

  struct state;
  state* get() const noexcept { return s_; }

 private:
  state* s_;
};

// Where a matrix goes: data of doubles, or floats (each entry rounded to nearest); a square
// of models x models entries (entry (i, j), from 0, at i * models + j), or with condensed
// the entries i < j in row order (models * (models - 1) / 2 of them, scipy's condensed form).
struct matrix_output {
  void* data = nullptr;
  bool single = false;
  bool condensed = false;
};

// The matrix of `models` models of `atoms` atoms each (coords[(m * atoms + p) * 3 + k], C
// order, from 0) over the segment runs: for every ordered pair (i, j) the root of the mean
// squared difference of the pair's distances over every atom pair that joins two different
// segments, each entry summed in the tool's order (runs a < b in the order given, atom p of
// run a ascending, atom q of run b ascending). Both halves hold the same bits. With
// pair_outputs (run_count * (run_count - 1) / 2 of them, for the segment pairs (0, 1),
// (0, 2), ..., (1, 2), ...), also the matrix over each segment pair's atom pairs alone, in
// the same call; each equals the matrix of that pair of runs alone, bit for bit.
engine_status compute_matrix(context& ctx, const double* coords, int models, int atoms,
                             const segment_run* runs, int run_count, const matrix_output& out,
                             const matrix_output* pair_outputs = nullptr) noexcept;

// The rows x cols matrix of models a (rows) against models b (cols) of the same atoms: entry
// (i, j) at i * cols + j, the bits of that pair's entry in the matrix of a and b together.
// Outputs as above, never condensed.
engine_status compute_cross(context& ctx, const double* a, int rows, const double* b, int cols,
                            int atoms, const segment_run* runs, int run_count,
                            const matrix_output& out,
                            const matrix_output* pair_outputs = nullptr) noexcept;

// The table file of the matrix of the coordinates (as compute_matrix), or of a square matrix
// of n models (values[i * n + j], from 0), written to the open descriptor fd (left open,
// never cut: give a new or emptied file) as the tool writes it: N x N lines of 25 bytes, in
// row bands within the tool's storage bound above 1000 models, in large writes.
engine_status write_table(context& ctx, int fd, const double* coords, int models, int atoms,
                          const segment_run* runs, int run_count) noexcept;
engine_status write_table_values(context& ctx, int fd, const double* values, int n) noexcept;

// The matrix of the coordinates (as compute_matrix) written to fd as its values in native
// binary, row after row: the out's form (doubles or floats; every entry, or with condensed
// the entries i < j), the bytes compute_matrix would put in out. Computed and written in row
// bands within the tool's storage bound above 1000 models, so nothing of the matrix's size is
// held: what a .npy file holds after its header.
engine_status write_values(context& ctx, int fd, const double* coords, int models, int atoms,
                           const segment_run* runs, int run_count, bool single,
                           bool condensed) noexcept;

// The coordinates of a PDB file exactly as the tool stores them: `atoms_per_model` (214)
// CA atoms of every serial 1..models(), 0.0 where the file gives none. With count > 0 the
// serials 1..count; with count 0 up to the highest serial that received a coordinate. The
// path may be of any length. Also the MODEL serials the file gives that are not stored and
// those it gives more than once.
class pdb_models {
 public:
  pdb_models() noexcept = default;
  ~pdb_models();
  pdb_models(const pdb_models&) = delete;
  pdb_models& operator=(const pdb_models&) = delete;

  engine_status read(context& ctx, const char* path, int count) noexcept;

  const double* data() const noexcept { return data_; }
  int models() const noexcept { return models_; }
  static constexpr int atoms_per_model = k_builtin_atoms;

  // The first k_noted serials of each kind, in file order, and how many there were.
  static constexpr int k_noted = 32;
  const std::int32_t* unstored() const noexcept { return unstored_; }
  int unstored_count() const noexcept { return unstored_count_; }
  const std::int32_t* repeated() const noexcept { return repeated_; }
  int repeated_count() const noexcept { return repeated_count_; }

 private:
  double* data_ = nullptr;
  int models_ = 0;
  std::int32_t unstored_[k_noted] = {};
  int unstored_count_ = 0;
  std::int32_t repeated_[k_noted] = {};
  int repeated_count_ = 0;
};

// Bytes of one table line: two serial fields of 6 columns, the value in 12, a line feed.
inline constexpr int k_table_line_bytes = 25;

// The table lines of a matrix of n models (values[i * n + j], any symmetric or not),
// n * n lines of k_table_line_bytes into text, row by row, edited as the tool edits them.
engine_status edit_table(context& ctx, const double* values, int n, char* text) noexcept;

// A table file, opened once: its model count from its size (n * n lines of 25 bytes), then
// its values into out[(i - 1) * n + (j - 1)]: NaN for "NaN", infinities for "Infinity" and
// "-Infinity", and +Infinity for a field of asterisks (a value too large for the field). The
// lines must hold their serials in row order. The path may be of any length; the object
// keeps the caller's pointer for its messages.
class table_file {
 public:
  table_file() noexcept = default;
  ~table_file();
  table_file(const table_file&) = delete;
  table_file& operator=(const table_file&) = delete;

  engine_status open(const char* path) noexcept;
  int models() const noexcept { return n_; }
  engine_status read(context& ctx, double* out) noexcept;

 private:
  int fd_ = -1;
  int n_ = 0;
  const char* path_ = "";
};

}  // namespace segdrms::engine
