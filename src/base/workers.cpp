// Thread count from the environment or the CPUs the process may use; a pool of workers,
// started through the replaceable platform calls when first needed and kept for the run; the
// pipeline of pieces handed on in order.
#include "base/workers.h"

#include <sched.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/platform.h"
#include "base/storage.h"

namespace segdrms {

namespace {

// The pool: threads 1..started - 1 wait for a job; a job names how many of them take part.
struct pool {
  std::mutex lock;
  std::condition_variable job_posted;
  std::condition_variable job_done;
  pthread_t threads[k_max_threads];
  int worker_of[k_max_threads];  // what each started thread is told it is
  int started = 1;               // worker 0 is the calling thread
  bool stopping = false;
  bool busy = false;  // a job is running: a nested call runs on its caller alone
  unsigned generation = 0;
  worker_body body = nullptr;
  void* arg = nullptr;
  int taking_part = 0;
  int unfinished = 0;
};

// Process-wide, since its threads outlive any one call, and kept in storage that is never
// destroyed, so waiting threads outlive every static object.
pool& the_pool() noexcept {
  static pool* p = new pool;
  return *p;
}

void* pool_worker(void* start) {
  const int worker = *static_cast<const int*>(start);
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
    p.worker_of[w] = w;
    if (sys.thread_create(&p.threads[w], pool_worker, &p.worker_of[w]) != 0) return;
    p.started = w + 1;
  }
}

}  // namespace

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

int thread_count() noexcept { return threads_from(std::getenv("SEGDRMS_THREADS"), usable_cpus()); }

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

namespace {

// The pipeline's shared state, under one lock: pieces are begun in order when their first
// task is taken (or when the piece before them is about to be handed on), tasks are taken in
// order, and each slot counts the tasks of its piece that have not yet finished.
class pipeline {
 public:
  pipeline(pipeline_work& work, long pieces, long slots) noexcept
      : work_(work), pieces_(pieces), slots_(slots) {}

  bool obtain_slots() noexcept {
    unfinished_ = segdrms::obtain<long>(static_cast<std::size_t>(slots_));
    tasks_ = segdrms::obtain<long>(static_cast<std::size_t>(slots_));
    return unfinished_ && tasks_;
  }

  void work(int worker) noexcept {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (worker == 0 && hand_on_ready(hold)) continue;
      if (stopped_ || (worker == 0 && handed_ >= needed())) return;
      long piece = 0;
      long task = 0;
      switch (take(piece, task)) {
        case taken::task: {
          hold.unlock();
          const bool more = work_.run_task(piece, task, worker);
          hold.lock();
          if (--unfinished_[slot(piece)] == 0) changed_.notify_all();
          if (!more && piece < last_needed_) {
            last_needed_ = piece;
            changed_.notify_all();
          }
          continue;
        }
        case taken::none_left:
          if (worker != 0) return;
          break;
        case taken::none_yet:
          break;
      }
      changed_.wait(hold);
    }
  }

 private:
  enum class taken { task, none_yet, none_left };

  std::size_t slot(long piece) const noexcept { return static_cast<std::size_t>(piece % slots_); }
  long needed() const noexcept { return last_needed_ < pieces_ ? last_needed_ + 1 : pieces_; }

  // Begins the next piece if its slot is free; false when it is not.
  bool begin_next() noexcept {
    if (begun_ >= needed() || begun_ >= handed_ + slots_) return false;
    const long k = begun_;
    tasks_[slot(k)] = work_.task_count(k);
    unfinished_[slot(k)] = tasks_[slot(k)];
    work_.begin_piece(k);
    ++begun_;
    return true;
  }

  taken take(long& piece, long& task) noexcept {
    for (;;) {
      if (stopped_ || taking_ >= needed()) return taken::none_left;
      if (taking_ == begun_ && !begin_next()) return taken::none_yet;
      if (next_task_ < tasks_[slot(taking_)]) {
        piece = taking_;
        task = next_task_++;
        return taken::task;
      }
      ++taking_;
      next_task_ = 0;
    }
  }

  // The calling thread: hands the next piece on once every task of it has run. Its successor
  // is begun first, so the successor's beginning always comes before the hand-over.
  bool hand_on_ready(std::unique_lock<std::mutex>& hold) noexcept {
    if (stopped_ || handed_ >= begun_ || handed_ >= needed()) return false;
    if (unfinished_[slot(handed_)] != 0) return false;
    if (begun_ == handed_ + 1) begin_next();
    const long k = handed_;
    hold.unlock();
    const bool go_on = work_.hand_on(k);
    hold.lock();
    ++handed_;
    // A piece handed on had every task taken: the taking moves past it (it lags only behind
    // a piece of no tasks), so the slot it reads is never one a later piece took over.
    if (taking_ < handed_) {
      taking_ = handed_;
      next_task_ = 0;
    }
    if (!go_on) stopped_ = true;
    changed_.notify_all();
    return true;
  }

  pipeline_work& work_;
  const long pieces_;
  const long slots_;
  std::mutex lock_;
  std::condition_variable changed_;
  heap_array<long> unfinished_;  // by slot: tasks of its piece not yet finished
  heap_array<long> tasks_;       // by slot: tasks of its piece
  long begun_ = 0;
  long taking_ = 0;  // the piece whose tasks are being taken
  long next_task_ = 0;
  long handed_ = 0;
  long last_needed_ = LONG_MAX;
  bool stopped_ = false;
};

}  // namespace

bool run_pipeline(pipeline_work& work, long pieces, long slots, int threads) noexcept {
  if (pieces <= 0) return true;
  if (slots < 2) slots = 2;
  pipeline p(work, pieces, slots);
  if (!p.obtain_slots()) return false;
  auto body = [&p](int worker) { p.work(worker); };
  run_on_threads(threads, body);
  return true;
}

}  // namespace segdrms
