// The usage summary and the version line.
#include "run/usage.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/byte_stream.h"

namespace segdrms {

namespace {

// Answers a lone help or version word before the run does any work. answer_usage_words chooses the
// text and say writes it and ends the process, so control comes back to the caller only when the
// command line is to be run as usual.
constexpr char k_usage[] =
    "usage: segdrms INPUT TABLE COUNT\n"
    "\n"
    "Writes to TABLE the COUNT x COUNT table of superposition-free distance-RMS deviations\n"
    "between the models 1..COUNT of the multi-model PDB file INPUT, taken over the CA-CA pairs\n"
    "that join different segments of a fixed three-segment layout of 214 CA atoms (CA 1-132,\n"
    "149-164 and 199-214 of each model), one line per ordered model pair, and prints one\n"
    "progress line per table row on standard output.\n"
    "\n"
    "arguments:\n"
    "  INPUT   the multi-model PDB file to read; it must exist\n"
    "  TABLE   the table file to write; created if absent, an older one replaced\n"
    "  COUNT   the number of models N, up to 99999 (only its first 10 characters are read)\n"
    "\n"
    "environment:\n"
    "  SEGDRMS_THREADS  threads to use, 1 to 1024 (default: one per CPU the process may use)\n"
    "  SEGDRMS_KERNEL   lanes, avx2 or avx512 forces a matrix kernel (default: the fastest)\n"
    "\n"
    "exit status:\n"
    "  0  the table was written completely\n"
    "  1  storage could not be obtained\n"
    "  2  a failure; two lines on standard error say where and why\n"
    "  4  a second failure while the first was being reported\n"
    "\n"
    "segdrms --version prints the version. The manual: man segdrms. Trajectories and\n"
    "pictures: segdrms-traj --help, segdrms-plot --help.\n";

// SEGDRMS_VERSION must be a string literal, since it is joined to its neighbours at compile time.
constexpr char k_version[] = "segdrms " SEGDRMS_VERSION "\n";

// Ends the process on both paths. std::_Exit flushes no stdio buffers, and none are in use here:
// snprintf only fills a local array and the bytes go out by descriptor number.
[[noreturn]] void say(const char* text, std::size_t n) noexcept {
  std::size_t done = 0;
  const fault f = write_bytes(1, reinterpret_cast<const unsigned char*>(text), n, done);
  if (f.ok()) std::_Exit(0);
  char line[160];
  const int k = std::snprintf(line, sizeof line, "segdrms: standard output: %s\n",
                              std::strerror(f.error_number));
  // Whether this line gets out changes nothing: the status is 2 either way.
  std::size_t ignored = 0;
  (void)write_bytes(2, reinterpret_cast<const unsigned char*>(line),
                    static_cast<std::size_t>(k > 0 ? k : 0), ignored);
  std::_Exit(2);
}

}  // namespace

void answer_usage_words(int argc, char** argv) noexcept {
  // argc counts the program's own path, so 2 means exactly one word; --help followed by another
  // word is an ordinary run.
  if (argc != 2 || argv[1] == nullptr) return;
  const char* word = argv[1];
  const bool help = std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0;
  const bool version = std::strcmp(word, "--version") == 0;
  if (!help && !version) return;
  // A file of that name is read as the input, as any other first argument is.
  struct stat st;
  // lstat looks at the entry itself, so even a symbolic link whose target is gone counts as a file
  // of that name.
  if (::lstat(word, &st) == 0) return;
  // The - 1 leaves out the terminating NUL. say does not return, so the next line is reached for
  // --version alone.
  if (help) say(k_usage, sizeof k_usage - 1);
  say(k_version, sizeof k_version - 1);
}

}  // namespace segdrms
