// The engine as the Python module segdrms._engine: numpy arrays in and out (the caller's own
// array or memory map filled in place), the interpreter lock released while the engine works,
// Ctrl-C and the caller's progress callback served every 0.1 s meanwhile, and each failed
// status raised as the exception of its kind (OSError with the system's error number and the
// file's name). The package (segdrms/__init__.py) checks and converts the arguments first and
// reads the environment for its defaults; the checks here keep a direct call from ever
// reaching the engine with a shape it cannot take.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "segdrms/engine.h"

namespace py = pybind11;
namespace engine = segdrms::engine;

namespace {

using status = engine::engine_status;
using coord_array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using run_array = py::array_t<int, py::array::c_style | py::array::forcecast>;

constexpr auto k_watch_period = std::chrono::milliseconds(100);

// A failed status as its exception: OSError (its subclass for the error number) naming the
// file, ValueError for an argument or a file's content the engine refuses, MemoryError when
// storage cannot be obtained. A stopped computation raises nothing here: the exception that
// stopped it is raised by the caller.
void raise_failure(const status& s, PyObject* filename = nullptr) {
  switch (s.what) {
    case status::kind::ok:
    case status::kind::stopped:
      return;
    case status::kind::storage:
      PyErr_SetString(PyExc_MemoryError, s.message);
      throw py::error_already_set();
    case status::kind::os: {
      py::tuple args;
      if (filename != nullptr) {
        args = py::make_tuple(s.error_number, std::strerror(s.error_number),
                              py::reinterpret_borrow<py::object>(filename));
      } else {
        args = py::make_tuple(s.error_number, std::strerror(s.error_number));
      }
      PyErr_SetObject(PyExc_OSError, args.ptr());
      throw py::error_already_set();
    }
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

// The engine's context for one call: each call its own, so concurrent callers never share.
std::unique_ptr<engine::context> context_for(int threads, const std::string& kernel) {
  if (threads < 1) throw py::value_error("threads must be 1 or more");
  auto ctx = std::make_unique<engine::context>(threads, kernel.c_str());
  if (!ctx->ok()) {
    PyErr_SetString(PyExc_MemoryError, "storage cannot be obtained");
    throw py::error_already_set();
  }
  return ctx;
}

// Runs work() (which calls the engine, never Python) on a thread of its own while the calling
// thread, the lock released, wakes every k_watch_period: it runs the signal handlers and the
// progress callback with the lock held, and when either raises, asks the engine to stop,
// waits for it and raises that exception. Called with the lock held.
template <class Work>
status run_watched(engine::context& ctx, const py::object& progress, Work&& work) {
  status result;
  std::mutex lock;
  std::condition_variable ended;
  bool finished = false;
  PyObject* raised[3] = {nullptr, nullptr, nullptr};
  {
    py::gil_scoped_release unlocked;
    std::thread worker;
    try {
      worker = std::thread([&] {
        const status s = work();
        const std::lock_guard<std::mutex> hold(lock);
        result = s;
        finished = true;
        ended.notify_one();
      });
    } catch (const std::system_error&) {
      // No thread to spare: the engine runs here, unwatched.
      result = work();
      finished = true;
    }
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock);
        if (ended.wait_for(hold, k_watch_period, [&] { return finished; })) break;
      }
      py::gil_scoped_acquire locked;
      bool failed = PyErr_CheckSignals() != 0;
      // The total is known once the engine has planned its tasks; nothing is told before.
      const long total = ctx.tasks_total();
      if (!failed && !progress.is_none() && total > 0) {
        PyObject* r = PyObject_CallFunction(progress.ptr(), "ll", ctx.tasks_done(), total);
        failed = r == nullptr;
        Py_XDECREF(r);
      }
      if (failed) {
        PyErr_Fetch(&raised[0], &raised[1], &raised[2]);
        ctx.request_stop();
        break;
      }
    }
    if (worker.joinable()) worker.join();
  }
  if (raised[0] != nullptr) {
    PyErr_Restore(raised[0], raised[1], raised[2]);
    throw py::error_already_set();
  }
  if (result.ok() && !progress.is_none() && ctx.tasks_total() > 0) {
    progress(ctx.tasks_total(), ctx.tasks_total());
  }
  return result;
}

// The runs (k, 2) of 1-based atom ordinals as the engine's table.
std::vector<engine::segment_run> segment_runs(const run_array& runs) {
  if (runs.ndim() != 2 || runs.shape(1) != 2) {
    throw py::value_error("segments must have the shape (k, 2)");
  }
  const int count = as_count(runs.shape(0), "the number of segments");
  std::vector<engine::segment_run> table(static_cast<std::size_t>(count));
  const int* r = runs.data();
  for (std::size_t k = 0; k < table.size(); ++k) table[k] = {r[2 * k], r[2 * k + 1]};
  return table;
}

void check_coords(const coord_array& coords, const char* what) {
  if (coords.ndim() != 3 || coords.shape(2) != 3) {
    throw py::value_error(std::string(what) + " must have the shape (N, A, 3)");
  }
}

// An output array: the caller's (float64 or float32, C-contiguous, writable, of exactly the
// shape) or a new float64 one; and the engine's description of it.
py::array output_array(const py::object& given, const std::vector<py::ssize_t>& shape,
                       engine::matrix_output& out, bool condensed) {
  py::array a;
  if (given.is_none()) {
    a = py::array_t<double>(shape);
  } else {
    if (!py::isinstance<py::array>(given)) throw py::type_error("out must be a numpy array");
    a = py::reinterpret_borrow<py::array>(given);
    const bool f64 = a.dtype().is(py::dtype::of<double>());
    const bool f32 = a.dtype().is(py::dtype::of<float>());
    if (!f64 && !f32) throw py::type_error("out must hold float64 or float32");
    if (!(a.flags() & py::array::c_style) || !a.writeable()) {
      throw py::value_error("out must be C-contiguous and writable");
    }
    std::vector<py::ssize_t> has(a.shape(), a.shape() + a.ndim());
    if (has != shape) throw py::value_error("out does not have the result's shape");
  }
  out.data = a.mutable_data();
  out.single = a.dtype().is(py::dtype::of<float>());
  out.condensed = condensed;
  return a;
}

// The matrix of coords (N, A, 3) over the runs: square, condensed, or against other (M, A, 3).
py::array matrix(const coord_array& coords, const run_array& runs, int threads,
                 const std::string& kernel, const py::object& out, bool condensed,
                 const py::object& other, const py::object& pair_out, const py::object& progress) {
  check_coords(coords, "coordinates");
  const std::vector<engine::segment_run> table = segment_runs(runs);
  const int models = as_count(coords.shape(0), "the number of models");
  const int atoms = as_count(coords.shape(1), "the number of atoms");
  coord_array others;
  int cols = 0;
  if (!other.is_none()) {
    if (condensed) throw py::value_error("a matrix against other models has no condensed form");
    others = other.cast<coord_array>();
    check_coords(others, "the other coordinates");
    if (others.shape(1) != coords.shape(1)) {
      throw py::value_error("the other models must have the same atoms");
    }
    cols = as_count(others.shape(0), "the number of other models");
  }
  const py::ssize_t n = coords.shape(0);
  const std::vector<py::ssize_t> shape =
      other.is_none()
          ? (condensed ? std::vector<py::ssize_t>{n * (n - 1) / 2} : std::vector<py::ssize_t>{n, n})
          : std::vector<py::ssize_t>{n, py::ssize_t{cols}};
  engine::matrix_output whole;
  py::array result = output_array(out, shape, whole, condensed);
  std::vector<engine::matrix_output> pairs;
  std::vector<py::array> pair_arrays;
  if (!pair_out.is_none()) {
    const py::list given = pair_out.cast<py::list>();
    const std::size_t spans = table.size() * (table.size() - (table.empty() ? 0 : 1)) / 2;
    if (given.size() != spans) {
      throw py::value_error("pair_out must hold one array for each pair of segments");
    }
    pairs.resize(spans);
    for (std::size_t k = 0; k < spans; ++k) {
      pair_arrays.push_back(output_array(given[k], shape, pairs[k], condensed));
    }
  }
  const engine::matrix_output* pair_outputs = pairs.empty() ? nullptr : pairs.data();
  auto ctx = context_for(threads, kernel);
  const status s = run_watched(*ctx, progress, [&] {
    return other.is_none()
               ? engine::compute_matrix(*ctx, coords.data(), models, atoms, table.data(),
                                        static_cast<int>(table.size()), whole, pair_outputs)
               : engine::compute_cross(*ctx, coords.data(), models, others.data(), cols, atoms,
                                       table.data(), static_cast<int>(table.size()), whole,
                                       pair_outputs);
  });
  raise_failure(s);
  return result;
}

// The table file's lines to the descriptor fd, computed in row bands from coordinates and runs.
void write_table(int fd, int threads, const std::string& kernel, const coord_array& coords,
                 const run_array& runs, const py::object& progress) {
  auto ctx = context_for(threads, kernel);
  check_coords(coords, "coordinates");
  const std::vector<engine::segment_run> table = segment_runs(runs);
  const int models = as_count(coords.shape(0), "the number of models");
  const int atoms = as_count(coords.shape(1), "the number of atoms");
  const status s = run_watched(*ctx, progress, [&] {
    return engine::write_table(*ctx, fd, coords.data(), models, atoms, table.data(),
                               static_cast<int>(table.size()));
  });
  raise_failure(s);
}

// The matrix's values, row after row, to the descriptor fd (what a .npy file holds after its
// header), computed in row bands from coordinates and runs.
void write_values(int fd, int threads, const std::string& kernel, const coord_array& coords,
                  const run_array& runs, bool single, bool condensed, const py::object& progress) {
  auto ctx = context_for(threads, kernel);
  check_coords(coords, "coordinates");
  const std::vector<engine::segment_run> table = segment_runs(runs);
  const int models = as_count(coords.shape(0), "the number of models");
  const int atoms = as_count(coords.shape(1), "the number of atoms");
  const status s = run_watched(*ctx, progress, [&] {
    return engine::write_values(*ctx, fd, coords.data(), models, atoms, table.data(),
                                static_cast<int>(table.size()), single, condensed);
  });
  raise_failure(s);
}

// A path as the system's bytes (str, bytes or os.PathLike), and the object to name it by.
std::string path_bytes(const py::object& path) {
  PyObject* converted = nullptr;
  if (PyUnicode_FSConverter(path.ptr(), &converted) == 0) throw py::error_already_set();
  py::bytes raw = py::reinterpret_steal<py::bytes>(converted);
  return std::string(raw);
}

py::list serial_list(const std::int32_t* serials, int count) {
  py::list out;
  for (int k = 0; k < count && k < engine::pdb_models::k_noted; ++k) out.append(serials[k]);
  return out;
}

// The coordinates of a PDB file as the tool stores them: (N, 214, 3), owned by the array,
// with the MODEL serials not stored and those given twice (the first of each, and the counts).
py::tuple read_pdb(const py::object& path, int count, int threads) {
  const std::string name = path_bytes(path);
  auto ctx = context_for(threads, "");
  auto models = std::make_unique<engine::pdb_models>();
  status s;
  {
    py::gil_scoped_release unlocked;
    s = models->read(*ctx, name.c_str(), count);
  }
  raise_failure(s, path.ptr());
  const py::ssize_t n = models->models();
  const py::ssize_t atoms = engine::pdb_models::atoms_per_model;
  py::list unstored = serial_list(models->unstored(), models->unstored_count());
  py::list repeated = serial_list(models->repeated(), models->repeated_count());
  const int unstored_count = models->unstored_count();
  const int repeated_count = models->repeated_count();
  py::array_t<double> coords;
  if (n == 0) {
    coords = py::array_t<double>({py::ssize_t{0}, atoms, py::ssize_t{3}});
  } else {
    const double* data = models->data();
    py::capsule owner(models.release(),
                      [](void* p) { delete static_cast<engine::pdb_models*>(p); });
    coords = py::array_t<double>({n, atoms, py::ssize_t{3}}, data, owner);
  }
  return py::make_tuple(coords, unstored, unstored_count, repeated, repeated_count);
}

// The values of a table file, (N, N), from one open of the file.
py::array_t<double> read_table(const py::object& path, int threads) {
  const std::string name = path_bytes(path);
  auto ctx = context_for(threads, "");
  engine::table_file file;
  status s;
  {
    py::gil_scoped_release unlocked;
    s = file.open(name.c_str());
  }
  raise_failure(s, path.ptr());
  const py::ssize_t n = file.models();
  py::array_t<double> out({n, n});
  {
    py::gil_scoped_release unlocked;
    s = file.read(*ctx, out.mutable_data());
  }
  raise_failure(s, path.ptr());
  return out;
}

// The table lines of a square matrix, edited as the tool edits them, as one bytes object.
py::bytes edit_table(const coord_array& values, int threads) {
  if (values.ndim() != 2 || values.shape(0) != values.shape(1)) {
    throw py::value_error("a table is made of a square matrix (N, N)");
  }
  const int n = as_count(values.shape(0), "the number of models");
  auto ctx = context_for(threads, "");
  const auto size = static_cast<py::ssize_t>(n) * n * engine::k_table_line_bytes;
  PyObject* text = PyBytes_FromStringAndSize(nullptr, size);
  if (text == nullptr) throw py::error_already_set();
  py::bytes result = py::reinterpret_steal<py::bytes>(text);
  status s;
  {
    // No other code holds the new object yet, so it is filled without the lock.
    py::gil_scoped_release unlocked;
    s = engine::edit_table(*ctx, values.data(), n, PyBytes_AS_STRING(text));
  }
  raise_failure(s);
  return result;
}

int threads_from(const py::object& setting) {
  if (setting.is_none()) return engine::threads_from_setting(nullptr);
  const std::string text = setting.cast<std::string>();
  return engine::threads_from_setting(text.c_str());
}

std::string kernel_from(const py::object& setting) {
  const std::string text = setting.is_none() ? std::string() : setting.cast<std::string>();
  return context_for(1, text)->kernel();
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
  m.attr("MAX_MODELS") = engine::k_max_models;
  m.def("threads_from", &threads_from, py::arg("setting"));
  m.def("kernel_from", &kernel_from, py::arg("setting"));
  m.def("matrix", &matrix, py::arg("coords"), py::arg("runs"), py::arg("threads"),
        py::arg("kernel"), py::kw_only(), py::arg("out") = py::none(), py::arg("condensed") = false,
        py::arg("other") = py::none(), py::arg("pair_out") = py::none(),
        py::arg("progress") = py::none());
  m.def("write_table", &write_table, py::arg("fd"), py::arg("threads"), py::arg("kernel"),
        py::kw_only(), py::arg("coords"), py::arg("runs"), py::arg("progress") = py::none());
  m.def("write_values", &write_values, py::arg("fd"), py::arg("threads"), py::arg("kernel"),
        py::arg("coords"), py::arg("runs"), py::kw_only(), py::arg("single") = false,
        py::arg("condensed") = false, py::arg("progress") = py::none());
  m.def("read_pdb", &read_pdb, py::arg("path"), py::arg("count"), py::arg("threads"));
  m.def("read_table", &read_table, py::arg("path"), py::arg("threads") = 1);
  m.def("edit_table", &edit_table, py::arg("values"), py::arg("threads"));
}
