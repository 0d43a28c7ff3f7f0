// The threads of a run: how many it uses, and one piece of work run on all of them.
#pragma once

#include <atomic>

namespace segdrms {

inline constexpr int k_max_threads = 1024;

// SEGDRMS_THREADS when it holds a whole number 1..1024, otherwise the number of CPUs the
// process may run on. Read once.
int thread_count() noexcept;

// The rule behind thread_count: the setting (null when unset) when it is a whole number
// 1..1024 (digits only), otherwise cpus.
int threads_from(const char* setting, int cpus) noexcept;

// Runs body(arg, worker) on up to `threads` workers at once: worker 0 on the calling thread,
// the others on the pool's threads, which are started when first needed and then wait for
// the next call; returns when all have returned. A thread that cannot be started is left
// out and the run goes on with those it has, so workers share their work through a
// task_counter, never by their numbers alone. A call from inside a body runs on its caller
// alone. Returns how many workers ran.
using worker_body = void (*)(void* arg, int worker);
int run_on_threads(int threads, worker_body body, void* arg) noexcept;

// Ends the pool's threads (a later call starts them again).
void stop_workers() noexcept;

template <class Body>
int run_on_threads(int threads, Body& body) noexcept {
  return run_on_threads(
      threads, [](void* arg, int worker) { (*static_cast<Body*>(arg))(worker); }, &body);
}

// Hands out the tasks 0..count - 1, each once, to whichever worker asks first.
class task_counter {
 public:
  explicit task_counter(int count) noexcept : count_(count) {}
  // The next task, or -1 when every one has been taken.
  int take() noexcept {
    const int k = next_.fetch_add(1, std::memory_order_relaxed);
    return k < count_ ? k : -1;
  }

 private:
  std::atomic<int> next_{0};
  int count_;
};

}  // namespace segdrms
