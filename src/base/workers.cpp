// Thread count from the environment or the CPUs the process may use; workers started
// through the replaceable platform calls.
#include "base/workers.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "base/platform.h"

namespace segdrms {

namespace {

int usable_cpus() noexcept {
  // Room for 4096 CPUs; a smaller set is counted the same way.
  constexpr int k_cpu_room = 4096;
  cpu_set_t* set = CPU_ALLOC(k_cpu_room);
  if (set != nullptr) {
    const std::size_t size = CPU_ALLOC_SIZE(k_cpu_room);
    CPU_ZERO_S(size, set);
    int count = 0;
    if (sched_getaffinity(0, size, set) == 0) count = CPU_COUNT_S(size, set);
    CPU_FREE(set);
    if (count > 0) return count;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

struct worker_start {
  worker_body body;
  void* arg;
  int worker;
};

void* start_worker(void* p) {
  const auto* start = static_cast<const worker_start*>(p);
  start->body(start->arg, start->worker);
  return nullptr;
}

}  // namespace

int threads_from(const char* setting, int cpus) noexcept {
  if (setting == nullptr || *setting == '\0') return cpus;
  int value = 0;
  for (const char* c = setting; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return cpus;
    value = value * 10 + (*c - '0');
    if (value > k_max_threads) return cpus;
  }
  return value >= 1 ? value : cpus;
}

int thread_count() noexcept {
  static const int count = threads_from(std::getenv("SEGDRMS_THREADS"), usable_cpus());
  return count;
}

int run_on_threads(int threads, worker_body body, void* arg) noexcept {
  if (threads > k_max_threads) threads = k_max_threads;
  pthread_t started[k_max_threads];
  worker_start starts[k_max_threads];
  int ran = 1;
  platform::calls& sys = platform::sys();
  for (int w = 1; w < threads; ++w) {
    starts[ran] = {body, arg, ran};
    if (sys.thread_create(&started[ran], start_worker, &starts[ran]) != 0) break;
    ++ran;
  }
  body(arg, 0);
  for (int w = 1; w < ran; ++w) sys.thread_join(started[w]);
  return ran;
}

}  // namespace segdrms
