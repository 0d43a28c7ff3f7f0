// Process plumbing for end-to-end tests: fork, redirect, exec, wait, collect.
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace segdrms::e2e {

namespace {

// Reads to the end, or up to limit bytes when limit is not 0.
std::string drain(int fd, std::size_t limit = 0) {
  std::string s;
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    // The text never grows past limit, so the subtraction cannot wrap. With a limit of 100000 and
    // full reads, the requests are 65536, then 34464, then 0, which ends the loop.
    if (limit > 0 && limit - s.size() < want) want = limit - s.size();
    if (want == 0) break;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

// A write to a reader that has gone fails with EPIPE in this thread instead of
// ending the test program.
void block_sigpipe_here() {
  // The mask belongs to the calling thread alone, so the thread that forks the tool keeps its own,
  // and the tool does not inherit a blocked SIGPIPE from here.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Writes every byte unless the reader goes away; true when all were written.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct cleanup {
  std::vector<std::string> dirs;
  // Runs when the test program destroys its static objects. The child in run_tool leaves through
  // exec or _exit, which skip this, so it cannot remove directories still in use.
  ~cleanup() {
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
} cleanup_dirs;

}  // namespace

// A copy of the binary that any user may run, wherever the build tree lives.
const std::string& unprivileged_copy() {
  static const std::string path = [] {
    std::string dir = temp_dir();
    std::string copy = dir + "/segdrms";
    std::filesystem::copy_file(tool_path(), copy);
    ::chmod(copy.c_str(), 0755);
    return copy;
  }();
  return path;
}

const std::string& tool_path() {
  static const std::string path = [] {
    const char* env = std::getenv("SEGDRMS_BINARY");
    return std::string(env != nullptr ? env : SEGDRMS_BINARY);
  }();
  return path;
}

std::string temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "segdrms-e2e-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  ::chmod(templ.c_str(), 0777);
  cleanup_dirs.dirs.push_back(templ);
  return templ;
}

std::string read_file(const std::string& path) {
  // A file that is missing or cannot be read gives an empty string, so a test that must tell
  // missing from empty asks file_exists.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Pipes and argument strings are prepared before the fork; the child only redirects, adjusts
// itself and calls exec. The parent drains both outputs before it waits, since a child blocked on
// a full pipe would never exit.
run_result run_tool(const std::vector<std::string>& args, const run_options& opt) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  const bool piped = opt.stdout_to == out_to::pipe || opt.stdout_to == out_to::broken_pipe;
  if (piped && ::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  if (opt.stdout_to == out_to::broken_pipe) {
    ::close(out_pipe[0]);  // the reader is gone before the first line
    // The value -1 marks an end that is not there: the child skips it when closing, and the parent
    // skips the drain.
    out_pipe[0] = -1;
  }
  int in_pipe[2] = {-1, -1};
  // O_CLOEXEC drops the child's copy of the write end at exec. If the tool kept it, it would be a
  // writer of its own input and never see the end.
  if (opt.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string cwd = opt.cwd;

  std::vector<std::string> argv_s = {opt.unprivileged ? unprivileged_copy() : tool_path()};
  if (!opt.no_program_name) argv_s.insert(argv_s.end(), args.begin(), args.end());
  // A child forked from this (large) test process starts its peak from our size, so
  // the tool's own peak is taken by /usr/bin/time, a small process that starts it.
  std::string peak_file;
  if (opt.own_peak) {
    peak_file = temp_dir() + "/peak";
    // time goes in front and so becomes the program that is run; %M makes it write the peak in KiB
    // to a file, apart from the tool's own output.
    argv_s.insert(argv_s.begin(), {"/usr/bin/time", "-f", "%M", "-o", peak_file});
  }
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change from here on.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    int in = opt.stdin_pipe
                 ? in_pipe[0]
                 : ::open(opt.stdin_file.empty() ? "/dev/null" : opt.stdin_file.c_str(), O_RDONLY);
    ::dup2(in, 0);
    if (in != 0) ::close(in);
    switch (opt.stdout_to) {
      case out_to::pipe:
      case out_to::broken_pipe:
        ::dup2(out_pipe[1], 1);
        break;
      case out_to::file: {
        const int how = opt.stdout_append ? O_APPEND : O_TRUNC;
        int fd = ::open(opt.stdout_file.c_str(), O_WRONLY | O_CREAT | how, 0666);
        ::dup2(fd, 1);
        ::close(fd);
        break;
      }
      case out_to::closed:
        ::close(1);
        break;
      case out_to::dev_null: {
        int fd = ::open("/dev/null", O_WRONLY);
        ::dup2(fd, 1);
        ::close(fd);
        break;
      }
    }
    ::dup2(err_pipe[1], 2);
    // Only the copies on 1 and 2 are to survive. The test fd > 2 skips ends that are -1 and leaves
    // the descriptors just redirected alone.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd > 2) ::close(fd);
    }
    // The redirection files were opened before this, so their relative paths start at the test's
    // own current directory, as they do for the parent.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Root ignores permission bits; a refusal is only seen by an ordinary user.
    if (opt.unprivileged && ::geteuid() == 0) {
      // The groups go first: after setuid the process no longer has the right to change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(126);
      }
    }
    if (opt.time_limit > 0) {
      // A pending alarm survives exec: it ends a child that hangs.
      ::signal(SIGALRM, SIG_DFL);
      ::alarm(opt.time_limit);
    }
    // putenv keeps the pointer rather than a copy; the child's own image of opt.env stays in place
    // until exec.
    for (const std::string& e : opt.env) ::putenv(const_cast<char*>(e.c_str()));
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  // While the parent held a write end, drain would never meet the end of file.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  std::thread feeder;
  if (opt.stdin_pipe) {
    ::close(in_pipe[0]);
    // Fed from a thread, so that a tool which writes output before it has read its whole input
    // cannot lock up with a parent still writing. The bytes are taken by reference, which holds
    // because the thread is joined before the return.
    feeder = std::thread([fd = in_pipe[1], &bytes = opt.stdin_bytes] {
      block_sigpipe_here();
      write_all(fd, bytes);
      ::close(fd);
    });
  }
  run_result r;
  // Standard output and standard error are read in turn; each run writes little
  // to standard error, so the child never blocks on it while we drain stdout.
  if (out_pipe[0] >= 0) {
    r.out = drain(out_pipe[0], opt.stdout_limit);
    ::close(out_pipe[0]);
  }
  r.err = drain(err_pipe[0]);
  ::close(err_pipe[0]);
  int ws = 0;
  struct rusage usage {};
  while (::wait4(pid, &ws, 0, &usage) < 0 && errno == EINTR) {
  }
  // With the child gone its input pipe has no reader, so a feeder still writing gets EPIPE and
  // returns.
  if (feeder.joinable()) feeder.join();
  r.max_rss_kb = usage.ru_maxrss;
  if (!peak_file.empty()) r.max_rss_kb = std::atol(read_file(peak_file).c_str());
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  if (opt.stdout_to == out_to::file) r.out = read_file(opt.stdout_file);
  return r;
}

fifo_writer::fifo_writer(std::string path, std::string bytes)
    : path_(std::move(path)), bytes_(std::move(bytes)) {
  // Started in the body, when the members, delivered_ included, have their first values; the
  // thread uses them through this.
  thread_ = std::thread([this] {
    block_sigpipe_here();
    // Without a reader a non-blocking open fails with ENXIO; wait for one, but not forever.
    int fd = -1;
    for (int tries = 0; tries < 5000 && fd < 0; ++tries) {
      fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) ::usleep(1000);
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // O_NONBLOCK is off again, so a full pipe makes the write wait. Left on, write_all would take
    // EAGAIN for a lost reader and report failure.
    delivered_ = write_all(fd, bytes_);
    ::close(fd);
  });
}

fifo_writer::~fifo_writer() { join(); }

void fifo_writer::join() {
  if (thread_.joinable()) thread_.join();
}

bool fifo_writer::delivered() const { return delivered_; }

fifo_reader::fifo_reader(std::string path, std::size_t limit, unsigned seconds)
    : path_(std::move(path)), limit_(limit), seconds_(seconds) {
  thread_ = std::thread([this] {
    // A non-blocking open needs no writer; poll then waits for one and for its bytes.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // One deadline covers the whole read, not each chunk, so a writer that stalls or stays open is
    // given up on too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
    char buf[65536];
    while (limit_ == 0 || bytes_.size() < limit_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::size_t want = sizeof buf;
      if (limit_ > 0 && limit_ - bytes_.size() < want) want = limit_ - bytes_.size();
      const ssize_t n = ::read(fd, buf, want);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // every writer has closed it
      bytes_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
}

fifo_reader::~fifo_reader() {
  if (thread_.joinable()) thread_.join();
}

const std::string& fifo_reader::bytes() {
  if (thread_.joinable()) thread_.join();
  return bytes_;
}

std::string progress_lines(int n) {
  std::string s;
  char buf[16];
  for (int i = 1; i <= n; ++i) {
    std::snprintf(buf, sizeof buf, "%8d\n", i);
    s += buf;
  }
  return s;
}

std::string short_locator(int place) {
  return "At line " + std::to_string(place) + " of file SRC/TOLB\n";
}

std::string named_locator(int place, int unit, const std::string& file) {
  return "At line " + std::to_string(place) + " of file SRC/TOLB (unit = " + std::to_string(unit) +
         ", file = '" + file + "')\n";
}

std::string pdb_text(const std::vector<model_spec>& models, bool with_other_atoms) {
  std::string s = "HEADER    TEST ENSEMBLE\nREMARK   1 made by the end-to-end tests\n";
  char buf[128];
  for (const model_spec& m : models) {
    int serial = 1;  // atom serials restart in each model, so they keep their 5 columns
    std::snprintf(buf, sizeof buf, "MODEL     %4d\n", m.serial);
    s += buf;
    int res = 1;
    for (const auto& a : m.ca) {
      if (with_other_atoms) {
        std::snprintf(buf, sizeof buf,
                      "ATOM  %5d  N   ALA A%4d    %8.3f%8.3f%8.3f  1.00  0.00           N\n",
                      serial++, res, a[0] - 1.0, a[1], a[2]);
        s += buf;
      }
      std::snprintf(buf, sizeof buf,
                    "ATOM  %5d  CA  ALA A%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n",
                    serial++, res, a[0], a[1], a[2]);
      s += buf;
      if (with_other_atoms) {
        std::snprintf(buf, sizeof buf,
                      "ATOM  %5d  CB  ALA A%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n",
                      serial++, res, a[0], a[1] + 1.5, a[2]);
        s += buf;
      }
      ++res;
    }
    s += "TER\nENDMDL\n";
  }
  s += "END\n";
  return s;
}

}  // namespace segdrms::e2e

namespace segdrms::e2e {

double as_printed(double x) {
  char buf[32];
  // 1.23456 becomes "   1.235" and comes back as 1.235, so expected values start from the same
  // rounded numbers as the file.
  std::snprintf(buf, sizeof buf, "%8.3f", x);
  return std::strtod(buf, nullptr);
}

std::string expected_line(const std::vector<std::vector<std::array<double, 3>>>& by_serial, int i,
                          int j) {
  // First and last ordinals of three segments, counted from 1, both ends included: 132, 16 and 16
  // places.
  static const int seg_first[3] = {1, 149, 199};
  static const int seg_last[3] = {132, 164, 214};
  auto at = [&](int m, int p, int k) -> double {
    if (m >= static_cast<int>(by_serial.size())) return 0.0;
    const auto& model = by_serial[static_cast<std::size_t>(m)];
    if (p > static_cast<int>(model.size())) return 0.0;
    return model[static_cast<std::size_t>(p - 1)][static_cast<std::size_t>(k)];
  };
  double sum = 0.0;
  int npair = 0;
  for (int a = 0; a < 3; ++a) {
    // b starts after a, so only distances between different segments count: 132*16 + 132*16 +
    // 16*16 = 4480 pairs.
    for (int b = a + 1; b < 3; ++b) {
      for (int p = seg_first[a]; p <= seg_last[a]; ++p) {
        for (int q = seg_first[b]; q <= seg_last[b]; ++q) {
          double di2 = 0.0, dj2 = 0.0;
          for (int k = 0; k < 3; ++k) {
            double ei = at(i, p, k) - at(i, q, k);
            double ej = at(j, p, k) - at(j, q, k);
            di2 += ei * ei;
            dj2 += ej * ej;
          }
          ++npair;
          // If the two models differed by 2 in each distance, sum would be 4480 * 4 and the result
          // sqrt(4) = 2.
          double dev = std::fabs(std::sqrt(dj2) - std::sqrt(di2));
          sum += dev * dev;
        }
      }
    }
  }
  char buf[64];
  // 6 + 6 + 12 columns and the line feed make 25 bytes, which tests count on when they check a
  // table's size.
  std::snprintf(buf, sizeof buf, "%6d%6d%12.6f\n", i, j, std::sqrt(sum / npair));
  return buf;
}

std::string expected_table(const std::vector<std::vector<std::array<double, 3>>>& by_serial,
                           int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    // Ordered pairs, (i, i) included, row by row: n = 3 gives 9 lines.
    for (int j = 1; j <= n; ++j) s += expected_line(by_serial, i, j);
  }
  return s;
}

std::vector<std::array<double, 3>> random_chain(int length, unsigned seed) {
  std::vector<std::array<double, 3>> chain;
  // The + 1 gives seed 0 a state of 1; a state of 0 would stay 0 through the shifts and xors.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The top 53 bits over 2 to the power 53 give a value from 0 up to, but not including, 1.
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  double x = 0, y = 0, z = 0;
  for (int p = 0; p < length; ++p) {
    // Steps lie between -2 and 2, so 214 places stay within 428 of the origin on each axis and fit
    // the 8 columns.
    x += next() * 4.0 - 2.0;
    y += next() * 4.0 - 2.0;
    z += next() * 4.0 - 2.0;
    chain.push_back({as_printed(x), as_printed(y), as_printed(z)});
  }
  return chain;
}

}  // namespace segdrms::e2e
