// The threads of a run: how many it uses, one piece of work run on all of them, and the
// pipeline that hands finished pieces on in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace segdrms {

inline constexpr int k_max_threads = 1024;

// The thread count a setting names (SEGDRMS_THREADS's text, read by the caller; null when
// unset): the setting when it is a whole number 1..1024 (digits only), otherwise cpus.
int threads_from(const char* setting, int cpus) noexcept;

// The CPUs of the process's affinity mask (at least 1).
int usable_cpus() noexcept;

// Runs body(arg, worker) on up to `threads` workers at once: worker 0 on the calling thread,
// the others on the pool's threads, which are started when first needed and then wait for
// the next call; returns when all have returned. A thread that cannot be started is left
// out and the run goes on with those it has, so workers share their work through a
// task_counter or a pipeline, never by their numbers alone. A call from inside a body runs
// on its caller alone. Returns how many workers ran.
using worker_body = void (*)(void* arg, int worker);
int run_on_threads(int threads, worker_body body, void* arg) noexcept;

// Ends the pool's threads (a later call starts them again).
void stop_workers() noexcept;

template <class Body>
int run_on_threads(int threads, Body& body) noexcept {
  return run_on_threads(
      threads, [](void* arg, int worker) { (*static_cast<Body*>(arg))(worker); }, &body);
}

// Touches every page of storage just obtained, the pages shared out over the threads, so the
// system's first-touch faults (and the zeroing of each page) run side by side rather than
// queued behind the one thread that happens to reach a page first.
void touch_pages(void* storage, std::size_t bytes, int threads) noexcept;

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

// Where a thread sleeps until a condition that another thread makes true. The sleeper counts
// itself before its last look at the condition and the waker looks for sleepers after making
// it true, both in the one order of sequentially consistent operations, so either the
// sleeper sees the condition or the waker sees the sleeper; a wake-up costs nothing while no
// one sleeps.
class wake_point {
 public:
  template <class Ready>
  void sleep_until(Ready ready) noexcept {
    if (ready()) return;
    std::unique_lock<std::mutex> lock(m_);
    sleepers_.fetch_add(1);
    cv_.wait(lock, ready);
    sleepers_.fetch_sub(1);
  }
  void wake() noexcept {
    if (sleepers_.load() == 0) return;
    { const std::lock_guard<std::mutex> lock(m_); }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<int> sleepers_{0};
};

// Work made in pieces and handed on in order. Piece k has task_count(k) tasks; every worker
// takes the tasks in order, piece by piece, and once every task of piece k has run the
// calling thread hands piece k on, pieces in order, while the others go on with later
// tasks. At most `slots` pieces are begun and not yet handed on, so a piece's storage can be
// reused by piece k + slots once k has been handed on.
class pipeline_work {
 public:
  // The tasks of piece k (0 or more); asked once, in piece order.
  virtual long task_count(long piece) noexcept = 0;
  // Called once for each piece, in piece order, under the pipeline's lock: before any of its
  // tasks runs and before the piece before it is handed on.
  virtual void begin_piece(long piece) noexcept { (void)piece; }
  // Runs one task on any worker. False when no piece after this one is needed: later pieces
  // are then neither begun nor handed on.
  virtual bool run_task(long piece, long task, int worker) noexcept = 0;
  // Hands piece k on, on the calling thread, in piece order. False stops the pipeline: no
  // later task is taken and no later piece handed on.
  virtual bool hand_on(long piece) noexcept = 0;

 protected:
  ~pipeline_work() = default;
};

// Runs pieces 0..pieces - 1 of the work on up to `threads` workers with at most `slots`
// (at least 2) pieces in flight; returns when every needed piece has been handed on, or the
// pipeline was stopped, and every task taken has run. False when its storage is refused
// (nothing has run then).
bool run_pipeline(pipeline_work& work, long pieces, long slots, int threads) noexcept;

}  // namespace segdrms
