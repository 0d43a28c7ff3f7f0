// Running the built segdrms as a separate process and capturing everything it leaves.
#pragma once

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace segdrms::e2e {

// Built with a sanitizer: runs at the capacities would take too long, and limits on the
// address space meet the sanitizers' own reservations.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool k_sanitized = true;
#else
inline constexpr bool k_sanitized = false;
#endif

// Where the child's standard output goes.
enum class out_to { pipe, file, closed, dev_null, broken_pipe };

struct run_options {
  out_to stdout_to = out_to::pipe;
  std::string stdout_file;       // for out_to::file: path of the file (created if needed)
  std::string stdin_file;        // empty: /dev/null
  bool unprivileged = false;     // run as uid/gid 65534 (root ignores permission bits)
  std::string cwd;               // empty: the test's temporary directory
  bool no_program_name = false;  // argv[0] only, whatever args says
  bool stdin_pipe = false;       // standard input is a pipe fed with stdin_bytes, then closed
  std::string stdin_bytes;
  unsigned time_limit = 0;       // seconds before the child is ended by SIGALRM; 0: none
  std::vector<std::string> env;  // NAME=value entries added to the child's environment
  bool own_peak = false;         // measure the tool's own peak memory (via /usr/bin/time)
  std::size_t stdout_limit = 0;  // out_to::pipe: the reader stops after this many bytes; 0: none
  bool stdout_append = false;    // out_to::file: opened for appending, not cut
};

struct run_result {
  int status = -1;      // exit status, or -1 when ended by a signal
  int signal = 0;       // the signal that ended it, or 0
  std::string out;      // standard output (pipe or file)
  std::string err;      // standard error
  long max_rss_kb = 0;  // peak resident set of the child, from wait4
};

// The path of the built segdrms binary.
const std::string& tool_path();

// A copy of it in a directory every user can reach.
const std::string& unprivileged_copy();

// Runs segdrms with the arguments (not counting argv[0]).
run_result run_tool(const std::vector<std::string>& args, const run_options& opt = {});

// A fresh temporary directory for one test, removed at the end of the test
// program; world-accessible so an unprivileged child can use it.
std::string temp_dir();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Writes bytes into a FIFO from a thread of its own, once a reader has opened it,
// then closes it; gives up when no reader comes within a few seconds. Joined on destruction.
class fifo_writer {
 public:
  fifo_writer(std::string path, std::string bytes);
  ~fifo_writer();
  fifo_writer(const fifo_writer&) = delete;
  fifo_writer& operator=(const fifo_writer&) = delete;
  bool delivered() const;  // every byte written; valid after the destructor's join or join()
  void join();

 private:
  std::string path_, bytes_;
  std::thread thread_;
  bool delivered_ = false;
};

// Reads a FIFO from a thread of its own once a writer has opened it, up to `limit` bytes
// (0: to its end), then closes it; gives up when no writer comes within `seconds`.
class fifo_reader {
 public:
  fifo_reader(std::string path, std::size_t limit, unsigned seconds = 30);
  ~fifo_reader();
  fifo_reader(const fifo_reader&) = delete;
  fifo_reader& operator=(const fifo_reader&) = delete;
  const std::string& bytes();  // what was read; joins first

 private:
  std::string path_, bytes_;
  std::size_t limit_;
  unsigned seconds_;
  std::thread thread_;
};

// The progress lines of rows 1..n.
std::string progress_lines(int n);

// The locator line of a report and its cause line.
std::string short_locator(int place);
std::string named_locator(int place, int unit, const std::string& file);

// A small well-formed structure file: serials and CA coordinates given per model.
struct model_spec {
  int serial;
  std::vector<std::array<double, 3>> ca;  // printed with 3 decimals
};
std::string pdb_text(const std::vector<model_spec>& models, bool with_other_atoms = true);

// A coordinate as the tool reads it back from its 3-decimal text.
double as_printed(double x);

// The table the tool must write for rows and columns 1..n, computed here from the
// formula: models[m] holds the CA coordinates stored under serial m (missing or
// short models count as zeros), each value printed with 12 columns and 6 decimals.
std::string expected_table(const std::vector<std::vector<std::array<double, 3>>>& by_serial, int n);

// The one table line of pair (i, j), with its line feed, computed the same way.
std::string expected_line(const std::vector<std::vector<std::array<double, 3>>>& by_serial, int i,
                          int j);

// Random CA coordinates of a chain of the given length, reproducible from the seed.
std::vector<std::array<double, 3>> random_chain(int length, unsigned seed);

}  // namespace segdrms::e2e
