// Thread count from the environment or the CPUs the process may use; a pool of workers,
// started through the replaceable platform calls when first needed and kept for the run.
#include "base/workers.h"

#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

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

// The pool: threads 1..started - 1 wait for a job; a job names how many of them take part.
// Kept in storage that is never destroyed, so waiting threads outlive every static object.
struct pool {
  std::mutex lock;
  std::condition_variable job_posted;
  std::condition_variable job_done;
  pthread_t threads[k_max_threads];
  int started = 1;  // worker 0 is the calling thread
  bool stopping = false;
  bool busy = false;  // a job is running: a nested call runs on its caller alone
  unsigned generation = 0;
  worker_body body = nullptr;
  void* arg = nullptr;
  int taking_part = 0;
  int unfinished = 0;
};

pool& the_pool() noexcept {
  static pool* p = new pool;
  return *p;
}

struct worker_start {
  int worker;
};
worker_start starts[k_max_threads];

void* pool_worker(void* start) {
  const int worker = static_cast<const worker_start*>(start)->worker;
  pool& p = the_pool();
  unsigned seen = 0;
  std::unique_lock<std::mutex> hold(p.lock);
  for (;;) {
    p.job_posted.wait(hold, [&] { return p.stopping || p.generation != seen; });
    if (p.stopping) return nullptr;
    seen = p.generation;
    if (worker >= p.taking_part) continue;
    hold.unlock();
    p.body(p.arg, worker);
    hold.lock();
    if (--p.unfinished == 0) p.job_done.notify_one();
  }
}

// Starts pool threads until `wanted` workers exist or the platform refuses one.
void grow(pool& p, int wanted) noexcept {
  platform::calls& sys = platform::sys();
  while (p.started < wanted) {
    const int w = p.started;
    starts[w].worker = w;
    if (sys.thread_create(&p.threads[w], pool_worker, &starts[w]) != 0) return;
    p.started = w + 1;
  }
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
  pool& p = the_pool();
  int workers = 1;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    if (threads > 1 && !p.busy) {
      grow(p, threads < k_max_threads ? threads : k_max_threads);
      workers = threads < p.started ? threads : p.started;
    }
    if (workers > 1) {
      p.busy = true;
      p.body = body;
      p.arg = arg;
      p.taking_part = workers;
      p.unfinished = workers - 1;
      ++p.generation;
      p.job_posted.notify_all();
    }
  }
  body(arg, 0);
  if (workers > 1) {
    std::unique_lock<std::mutex> hold(p.lock);
    p.job_done.wait(hold, [&] { return p.unfinished == 0; });
    p.busy = false;
  }
  return workers;
}

void stop_workers() noexcept {
  pool& p = the_pool();
  {
    std::lock_guard<std::mutex> hold(p.lock);
    p.stopping = true;
    p.job_posted.notify_all();
  }
  for (int w = 1; w < p.started; ++w) platform::sys().thread_join(p.threads[w]);
  std::lock_guard<std::mutex> hold(p.lock);
  p.started = 1;
  p.stopping = false;
}

}  // namespace segdrms
