// The engine as the Python module segdrms._engine: numpy arrays in and out, the interpreter
// lock released while the engine works, and each failed status raised as the exception of
// its kind. The package (segdrms/__init__.py) checks and converts the arguments first; the
// checks here keep a direct call from ever reaching the engine with a shape it cannot take.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "segdrms/engine.h"

namespace py = pybind11;
namespace engine = segdrms::engine;

namespace {

using status = engine::engine_status;
using coord_array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using run_array = py::array_t<int, py::array::c_style | py::array::forcecast>;

// A failed status as its exception: ValueError for an argument or a file's content the
// engine refuses, MemoryError when storage cannot be obtained.
void raise_failure(const status& s) {
  switch (s.what) {
    case status::kind::ok:
      return;
    case status::kind::storage:
      PyErr_SetString(PyExc_MemoryError, s.message);
      throw py::error_already_set();
    case status::kind::invalid_argument:
    case status::kind::input:
      throw py::value_error(s.message);
  }
  throw py::value_error(s.message);
}

// A dimension as the engine's int, or ValueError.
int as_count(py::ssize_t n, const char* what) {
  if (n > INT_MAX) throw py::value_error(std::string(what) + " must be at most 2147483647");
  return static_cast<int>(n);
}

// The matrix of coords (N, A, 3) over the segment runs (k, 2) of 1-based atom ordinals.
py::array_t<double> matrix(const coord_array& coords, const run_array& runs, int threads) {
  if (coords.ndim() != 3 || coords.shape(2) != 3) {
    throw py::value_error("coordinates must have the shape (N, A, 3)");
  }
  if (runs.ndim() != 2 || runs.shape(1) != 2) {
    throw py::value_error("segments must have the shape (k, 2)");
  }
  const int models = as_count(coords.shape(0), "the number of models");
  const int atoms = as_count(coords.shape(1), "the number of atoms");
  const int run_count = as_count(runs.shape(0), "the number of segments");
  std::vector<engine::segment_run> table(static_cast<std::size_t>(run_count));
  const int* r = runs.data();
  for (std::size_t k = 0; k < table.size(); ++k) table[k] = {r[2 * k], r[2 * k + 1]};
  py::array_t<double> out({coords.shape(0), coords.shape(0)});
  status s;
  {
    py::gil_scoped_release unlocked;
    s = engine::compute_matrix(coords.data(), models, atoms, table.data(), run_count, threads,
                               out.mutable_data());
  }
  raise_failure(s);
  return out;
}

// The coordinates of a PDB file as the tool stores them: (N, 214, 3), owned by the array.
py::array_t<double> read_pdb(const std::string& path, int count, int threads) {
  auto models = std::make_unique<engine::pdb_models>();
  status s;
  {
    py::gil_scoped_release unlocked;
    s = models->read(path.c_str(), count, threads);
  }
  raise_failure(s);
  const py::ssize_t n = models->models();
  const py::ssize_t atoms = engine::pdb_models::atoms_per_model;
  if (n == 0) return py::array_t<double>({py::ssize_t{0}, atoms, py::ssize_t{3}});
  const double* data = models->data();
  py::capsule owner(models.release(), [](void* p) { delete static_cast<engine::pdb_models*>(p); });
  return py::array_t<double>({n, atoms, py::ssize_t{3}}, data, owner);
}

// The values of a table file, (N, N).
py::array_t<double> read_table(const std::string& path) {
  int n = 0;
  status s;
  {
    py::gil_scoped_release unlocked;
    s = engine::table_models(path.c_str(), n);
  }
  raise_failure(s);
  py::array_t<double> out({py::ssize_t{n}, py::ssize_t{n}});
  {
    py::gil_scoped_release unlocked;
    s = engine::read_table(path.c_str(), n, out.mutable_data());
  }
  raise_failure(s);
  return out;
}

// The table lines of a square matrix, edited as the tool edits them, as one bytes object.
py::bytes edit_table(const coord_array& values, int threads) {
  if (values.ndim() != 2 || values.shape(0) != values.shape(1)) {
    throw py::value_error("a table is made of a square matrix (N, N)");
  }
  const int n = as_count(values.shape(0), "the number of models");
  const auto size = static_cast<py::ssize_t>(n) * n * engine::k_table_line_bytes;
  PyObject* text = PyBytes_FromStringAndSize(nullptr, size);
  if (text == nullptr) throw py::error_already_set();
  py::bytes result = py::reinterpret_steal<py::bytes>(text);
  status s;
  {
    // No other code holds the new object yet, so it is filled without the lock.
    py::gil_scoped_release unlocked;
    s = engine::edit_table(values.data(), n, threads, PyBytes_AS_STRING(text));
  }
  raise_failure(s);
  return result;
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The segdrms engine: the inter-segment distance-RMS matrix, PDB and table files.";
  m.attr("__version__") = SEGDRMS_VERSION;
  py::tuple segments(engine::k_builtin_segment_count);
  for (int k = 0; k < engine::k_builtin_segment_count; ++k) {
    segments[static_cast<std::size_t>(k)] =
        py::make_tuple(engine::k_builtin_segments[k].first, engine::k_builtin_segments[k].last);
  }
  m.attr("BUILTIN_SEGMENTS") = segments;
  m.attr("BUILTIN_ATOMS") = engine::k_builtin_atoms;
  m.attr("TABLE_LINE_BYTES") = engine::k_table_line_bytes;
  m.def("matrix", &matrix, py::arg("coords"), py::arg("runs"), py::arg("threads"));
  m.def("read_pdb", &read_pdb, py::arg("path"), py::arg("count"), py::arg("threads"));
  m.def("read_table", &read_table, py::arg("path"));
  m.def("edit_table", &edit_table, py::arg("values"), py::arg("threads"));
}
