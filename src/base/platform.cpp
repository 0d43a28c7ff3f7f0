// The real platform file calls behind the replaceable table.
#include "base/platform.h"

#include <fcntl.h>
#include <unistd.h>

namespace segdrms::platform {

namespace {
// POSIX open is variadic, so its address does not fit the table's three-argument pointer.
int open_file(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
// Null attributes leave the thread joinable, which join_thread relies on.
int create_thread(pthread_t* thread, void* (*body)(void*), void* arg) {
  return ::pthread_create(thread, nullptr, body, arg);
}
int join_thread(pthread_t thread) { return ::pthread_join(thread, nullptr); }

// Entries are matched by position, so their order must follow the members of calls.
constexpr calls k_real = {open_file, ::read, ::write, ::lseek,       ::ftruncate, ::fstat, ::stat,
                          ::isatty,  ::dup,  ::close, create_thread, join_thread, ::pread};
// A writable copy: replacing an entry here leaves k_real intact to restore from.
calls in_force = k_real;
}  // namespace

calls& sys() noexcept { return in_force; }
const calls& real() noexcept { return k_real; }

}  // namespace segdrms::platform
