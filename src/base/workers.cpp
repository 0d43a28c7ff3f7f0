// Thread count from the environment or the CPUs the process may use; a pool of workers,
// started through the replaceable platform calls when first needed and kept for the run; the
// pipeline of pieces handed on in order.
#include "base/workers.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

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

void touch_pages(void* storage, std::size_t bytes, int threads) noexcept {
  // Huge pages where the system gives them, else small ones: a stride of 2 MiB, each task
  // touching the small pages of its stride.
  constexpr std::size_t k_stride = std::size_t{2} << 20;
  constexpr std::size_t k_page = 4096;
  auto* p = static_cast<volatile unsigned char*>(storage);
  const auto strides = static_cast<int>((bytes + k_stride - 1) / k_stride);
  task_counter tasks(strides);
  auto body = [&](int) {
    for (int k; (k = tasks.take()) >= 0;) {
      const std::size_t end = std::min(bytes, static_cast<std::size_t>(k + 1) * k_stride);
      for (std::size_t at = static_cast<std::size_t>(k) * k_stride; at < end; at += k_page)
        p[at] = 0;
    }
  };
  run_on_threads(threads < strides ? threads : strides, body);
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

// The pipeline's state. Pieces are begun in order, and tasks taken in order, under one short
// lock (a piece begins when its first task is taken, or when the piece before it is about to
// be handed on, or as soon as its slot is handed over). Finishing is atomic: each slot counts
// the tasks of its piece still running and says when the piece is ready; the calling thread
// hands ready pieces on and frees their slots. A thread sleeps only on what it waits for:
// the calling thread on the readiness of the piece it hands on next, a worker on new tasks,
// and a piece that begins wakes no more workers than it has tasks.
class pipeline {
 public:
  pipeline(pipeline_work& work, long pieces, long slots) noexcept
      : work_(work), pieces_(pieces), slots_(slots) {}

  bool obtain_slots() noexcept {
    slots_state_.reset(new (std::nothrow) slot_state[static_cast<std::size_t>(slots_)]);
    return slots_state_ != nullptr;
  }

  void work(int worker) noexcept {
    if (worker == 0) {
      lead();
    } else {
      follow(worker);
    }
  }

 private:
  enum class taken { task, none_yet, none_left };

  struct slot_state {
    long tasks = 0;                   // of its piece; under the taking lock
    std::atomic<long> unfinished{0};  // tasks of its piece not yet finished
    std::atomic<long> ready{-1};      // the piece whose every task has finished
  };

  slot_state& slot(long piece) const noexcept {
    return slots_state_[static_cast<std::size_t>(piece % slots_)];
  }
  long needed() const noexcept {
    const long last = last_needed_.load();
    return last < pieces_ ? last + 1 : pieces_;
  }

  // Under the taking lock: begins the next piece if its slot is free, and wakes as many
  // waiting workers as it has tasks; false when the slot is not free.
  bool begin_next() noexcept {
    if (begun_ >= needed() || begun_ >= handed_.load() + slots_) return false;
    const long k = begun_;
    slot_state& s = slot(k);
    s.tasks = work_.task_count(k);
    s.unfinished.store(s.tasks);
    s.ready.store(s.tasks == 0 ? k : -1);
    work_.begin_piece(k);
    ++begun_;
    for (long w = 0; w < s.tasks && w < waiting_; ++w) more_.notify_one();
    return true;
  }

  // Under the taking lock: the next task, or none yet (its piece waits for a slot), or none
  // left.
  taken take(long& piece, long& task) noexcept {
    // A piece handed on had every task taken: the taking moves past it (it lags only behind
    // a piece of no tasks), so the slot it reads is never one a later piece took over.
    if (const long h = handed_.load(); taking_ < h) {
      taking_ = h;
      next_task_ = 0;
    }
    for (;;) {
      if (stopped_.load() || taking_ >= needed()) return taken::none_left;
      if (taking_ == begun_ && !begin_next()) return taken::none_yet;
      if (next_task_ < slot(taking_).tasks) {
        piece = taking_;
        task = next_task_++;
        return taken::task;
      }
      ++taking_;
      next_task_ = 0;
    }
  }

  void run(long piece, long task, int worker) noexcept {
    const bool more = work_.run_task(piece, task, worker);
    slot_state& s = slot(piece);
    // The task that finishes a piece sees every other task's work (one chain of
    // read-modify-writes) and hands it to the calling thread.
    if (s.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      s.ready.store(piece);
      leader_.wake();
    }
    if (!more && piece < last_needed_.load()) {
      {
        const std::lock_guard<std::mutex> hold(taking_lock_);
        if (piece < last_needed_.load()) last_needed_.store(piece);
        more_.notify_all();
      }
      leader_.wake();
    }
  }

  // The calling thread: hands the next piece on once it is ready, works while it is not,
  // and sleeps when there is nothing to take.
  void lead() noexcept {
    for (;;) {
      const long h = handed_.load();
      if (stopped_.load() || h >= needed()) break;
      if (slot(h).ready.load() == h) {
        {
          // Its successor begins first, so the successor's beginning comes before the
          // hand-over.
          const std::lock_guard<std::mutex> hold(taking_lock_);
          if (begun_ == h + 1) begin_next();
        }
        const bool go_on = work_.hand_on(h);
        const std::lock_guard<std::mutex> hold(taking_lock_);
        handed_.store(h + 1);
        if (!go_on) {
          stopped_.store(true);
          more_.notify_all();
        } else if (waiting_ > 0) {
          // Workers wait only when every begun piece's tasks are taken: the slot handed
          // over lets the next piece begin for them.
          begin_next();
        }
        continue;
      }
      long piece = 0;
      long task = 0;
      taken t;
      {
        const std::lock_guard<std::mutex> hold(taking_lock_);
        t = take(piece, task);
      }
      if (t == taken::task) {
        run(piece, task, 0);
        continue;
      }
      // Every slot is taken only when piece h is begun: its readiness ends the wait.
      leader_.sleep_until(
          [&] { return stopped_.load() || slot(h).ready.load() == h || h >= needed(); });
    }
    // Workers waiting for a piece that will never come end now.
    const std::lock_guard<std::mutex> hold(taking_lock_);
    done_ = true;
    more_.notify_all();
  }

  void follow(int worker) noexcept {
    std::unique_lock<std::mutex> hold(taking_lock_);
    for (;;) {
      long piece = 0;
      long task = 0;
      switch (take(piece, task)) {
        case taken::task:
          hold.unlock();
          run(piece, task, worker);
          hold.lock();
          break;
        case taken::none_left:
          return;
        case taken::none_yet:
          if (done_) return;
          ++waiting_;
          more_.wait(hold);
          --waiting_;
          break;
      }
    }
  }

  pipeline_work& work_;
  const long pieces_;
  const long slots_;
  std::unique_ptr<slot_state[]> slots_state_;
  std::mutex taking_lock_;
  std::condition_variable more_;  // workers wait here for new tasks
  long begun_ = 0;                // under the taking lock, as the rest up to done_
  long taking_ = 0;               // the piece whose tasks are being taken
  long next_task_ = 0;
  long waiting_ = 0;
  bool done_ = false;
  std::atomic<long> handed_{0};
  std::atomic<long> last_needed_{LONG_MAX};
  std::atomic<bool> stopped_{false};
  wake_point leader_;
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
