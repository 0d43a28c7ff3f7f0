// The threads of a run: the thread count setting, threads the platform refuses, and the
// pipeline's order, bounds and early ends on every thread count.
#include "base/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/platform.h"

namespace segdrms {
namespace {

TEST(Workers, ThreadCountSetting) {
  struct row {
    const char* setting;
    int want;
  };
  // Plain decimal numbers from 1 to 1024 are taken, and everything else gives the fallback. 7 is
  // not among the accepted settings, so a fallback can't pass for a parsed value. "016" is read as
  // decimal 16, not as octal 14.
  for (const row& r : {row{nullptr, 7}, row{"", 7}, row{"1", 1}, row{"3", 3}, row{"016", 16},
                       row{"1024", 1024}, row{"1025", 7}, row{"0", 7}, row{"-2", 7}, row{"2x", 7},
                       row{" 2", 7}, row{"99999999999", 7}}) {
    EXPECT_EQ(threads_from(r.setting, 7), r.want) << (r.setting ? r.setting : "(unset)");
  }
  EXPECT_GE(usable_cpus(), 1);
}

int allowed = 0;
// Stands in for pthread_create, so it returns the error number instead of setting errno. Each
// success uses up one of the allowed threads.
int refuse_after_allowed(pthread_t* thread, void* (*body)(void*), void* arg) {
  if (allowed == 0) return EAGAIN;
  --allowed;
  // Goes to the real table, because the entry in sys() is this very function while a test has it
  // installed.
  return platform::real().thread_create(thread, body, arg);
}

TEST(Workers, RefusedThreadsAreLeftOut) {
  std::atomic<int> ran{0};
  auto count = [&ran](int) { ++ran; };
  // Threads kept from earlier tests have to end first, so that the run must ask for new ones and
  // meets the refusal.
  stop_workers();
  allowed = 2;
  platform::sys().thread_create = refuse_after_allowed;
  // Two created threads and the calling one make 3 of the 6 asked for.
  EXPECT_EQ(run_on_threads(6, count), 3);
  platform::sys().thread_create = platform::real().thread_create;
  EXPECT_EQ(ran, 3);
  stop_workers();
}

// Pieces of varying task counts (none, one, many), with a log of everything the pipeline
// did, checked against its rules afterwards.
class logged_work final : public pipeline_work {
 public:
  // No piece has the number -1, so the defaults switch both early ends off. slots must be the
  // value given to run_pipeline, or the breach count means nothing.
  logged_work(long pieces, long slots, long last_needed = -1, long stop_after = -1)
      : slots_(slots), last_needed_(last_needed), stop_after_(stop_after) {
    // Pieces 3, 8, 13 and so on have no tasks; the others have 1 to 11, for example 1, 8 and 4 for
    // pieces 0, 1 and 2.
    for (long k = 0; k < pieces; ++k) tasks_.push_back(k % 5 == 3 ? 0 : 1 + (k * 7) % 11);
    done_.resize(static_cast<std::size_t>(pieces));
    for (long k = 0; k < pieces; ++k) {
      done_[static_cast<std::size_t>(k)].assign(
          static_cast<std::size_t>(tasks_[static_cast<std::size_t>(k)]), 0);
    }
  }

  // Needs no lock, since the counts don't change after construction.
  long task_count(long piece) noexcept override { return tasks_[static_cast<std::size_t>(piece)]; }

  void begin_piece(long piece) noexcept override {
    std::lock_guard<std::mutex> hold(lock_);
    begun.push_back(piece);
  }

  bool run_task(long piece, long task, int) noexcept override {
    {
      // Tasks run on several threads at once, and the lock guards the whole log. With 2 slots and
      // 5 pieces handed on, pieces 5 and 6 may run, while 7 would count as a breach.
      std::lock_guard<std::mutex> hold(lock_);
      // A piece runs only when it is within `slots` of the pieces handed on.
      if (piece >= static_cast<long>(handed.size()) + slots_) ++slot_breaches;
      if (std::find(begun.begin(), begun.end(), piece) == begun.end()) ++unbegun_runs;
      ++done_[static_cast<std::size_t>(piece)][static_cast<std::size_t>(task)];
    }
    // False tells the pipeline that no piece after this one is needed.
    return piece != last_needed_;
  }

  bool hand_on(long piece) noexcept override {
    std::lock_guard<std::mutex> hold(lock_);
    // Every task of the piece has run, its successor has begun.
    for (int d : done_[static_cast<std::size_t>(piece)]) {
      // Catches a task run twice as well as one not yet run. A piece without tasks passes straight
      // through.
      if (d != 1) ++early_hand_ons;
    }
    const long next = piece + 1;
    // The last piece has no successor, and the one after last_needed_ may never begin, so neither
    // is held to this rule.
    if (next < static_cast<long>(tasks_.size()) && piece != last_needed_ &&
        std::find(begun.begin(), begun.end(), next) == begun.end()) {
      ++successor_missing;
    }
    // Logged before the result is given, so a piece whose hand-over fails still appears in the
    // list.
    handed.push_back(piece);
    return piece != stop_after_;
  }

  std::vector<long> begun;
  std::vector<long> handed;
  int slot_breaches = 0;
  int unbegun_runs = 0;
  int early_hand_ons = 0;
  int successor_missing = 0;
  // Takes no lock, so it is for use after run_pipeline has returned.
  int runs_of(long piece) const {
    int n = 0;
    for (int d : done_[static_cast<std::size_t>(piece)]) n += d;
    return n;
  }

 private:
  std::vector<long> tasks_;
  std::vector<std::vector<int>> done_;  // runs of each task
  long slots_;
  long last_needed_;
  long stop_after_;
  std::mutex lock_;
};

std::vector<long> first(long n) {
  std::vector<long> v;
  for (long k = 0; k < n; ++k) v.push_back(k);
  return v;
}

TEST(Pipeline, EveryTaskOnceAndEveryPieceInOrderOnEveryThreadCount) {
  for (int threads : {1, 2, 3, 8}) {
    // 2 slots leave the least room to work ahead; 40 equals the number of pieces, so there the
    // slots hold nothing back.
    for (long slots : {2, 3, 40}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << slots << " slots");
      logged_work work(40, slots);
      ASSERT_TRUE(run_pipeline(work, 40, slots, threads));
      EXPECT_EQ(work.begun, first(40));
      EXPECT_EQ(work.handed, first(40));
      for (long k = 0; k < 40; ++k) EXPECT_EQ(work.runs_of(k), work.task_count(k)) << k;
      EXPECT_EQ(work.slot_breaches, 0);
      EXPECT_EQ(work.unbegun_runs, 0);
      EXPECT_EQ(work.early_hand_ons, 0);
      EXPECT_EQ(work.successor_missing, 0);
    }
  }
}

TEST(Pipeline, ATaskThatNeedsNoLaterPieceEndsItThere) {
  for (int threads : {1, 4}) {
    // Piece 12 has 1 + 84 % 11 = 8 tasks, and all must finish before it is handed on. Until then
    // 12 pieces are handed on and 3 slots are open, hence at most 15 begun.
    logged_work work(30, 3, 12);
    ASSERT_TRUE(run_pipeline(work, 30, 3, threads));
    EXPECT_EQ(work.handed, first(13));
    // Later pieces may have begun while piece 12 ran, but none is handed on.
    EXPECT_LE(work.begun.size(), 15u);
    EXPECT_EQ(work.early_hand_ons, 0);
  }
}

TEST(Pipeline, AHandOverThatFailsStopsEverything) {
  for (int threads : {1, 4}) {
    // Stops at the hand-over of piece 7, which makes 8 pieces handed on, 0 to 7.
    logged_work work(30, 2, -1, 7);
    ASSERT_TRUE(run_pipeline(work, 30, 2, threads));
    EXPECT_EQ(work.handed, first(8));
    // With two slots no piece past 9 can have begun.
    EXPECT_LE(work.begun.size(), 10u);
  }
}

TEST(Pipeline, RefusedThreadsLeaveTheCallingThreadToDoEverything) {
  stop_workers();
  // Refuses from the first request on, so one thread has to begin, run and hand on all 20 pieces
  // without waiting for another.
  allowed = 0;
  platform::sys().thread_create = refuse_after_allowed;
  logged_work work(20, 2);
  ASSERT_TRUE(run_pipeline(work, 20, 2, 6));
  platform::sys().thread_create = platform::real().thread_create;
  EXPECT_EQ(work.handed, first(20));
  for (long k = 0; k < 20; ++k) EXPECT_EQ(work.runs_of(k), work.task_count(k)) << k;
  stop_workers();
}

}  // namespace
}  // namespace segdrms
