// The threads on which ingest runs its pure CPU work (signature checks, scrub signatures,
// canonical forms and features), and the ordered job list through which one call uses them.
//
// A call hands each unit of work to an OrderedJobs list and then takes the results in batch
// order. A result the call asks for before any pool thread has begun it is computed by the call
// itself, on its own thread, so a call never waits on a queue that other calls fill, and a call
// without a pool computes everything in order, one unit after another, exactly as if the work
// were written inline. Once a call stops at a failure it cancels the rest: work not yet begun
// never runs.
//
// Several ingest calls share one pool; each call's jobs stay its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dadur_persist::ingest {

class WorkerPool {
 public:
  // `threads` workers; 0 means one per hardware thread of the machine.
  explicit WorkerPool(std::size_t threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t threads() const { return workers_.size(); }
  // The number of hardware threads this process may run on (its CPU affinity, so `taskset`
  // and cpusets narrow it; at least 1).
  static std::size_t machine_threads();
  // One pool for the process, sized to the machine, started on first use and never stopped
  // (its threads idle until the process ends).
  static WorkerPool& machine();

  // The environment variable that sizes the pool an engine's ingest calls share.
  static constexpr const char* THREADS_SETTING = "DADUR_PERSIST_INGEST_THREADS";
  // The pool for a value of that setting: unset, empty or "0" gives machine() (none when the
  // process may use one CPU only); "1" gives none (each call does all its work on its own
  // thread); a number n from 2 to 1024 gives one process-wide pool of n threads (one per
  // distinct n, never stopped). Any other text is taken as unset, with one warning per process.
  static WorkerPool* for_setting(const char* threads);
  // for_setting() of the environment's DADUR_PERSIST_INGEST_THREADS.
  static WorkerPool* from_env();

  // Runs `job` on a worker, jobs in the order posted.
  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// `n` jobs of one call, each run at most once, whose results the call takes by position.
template <typename T>
class OrderedJobs {
 public:
  // Without a pool every job runs on the caller's thread when its result is asked for.
  OrderedJobs(WorkerPool* pool, std::size_t n) : pool_(pool), state_(std::make_shared<State>(n)) {}
  ~OrderedJobs() {
    cancel_rest();
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->running == 0; });
  }
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;

  std::size_t size() const { return state_->slots.size(); }
  // Whether job `i` has been given.
  bool given(std::size_t i) const { return state_->slots[i].given; }

  // Gives job `i` (once); with a pool it is queued at once. The list's jobs are taken by at most
  // one runner per pool thread, each taking the next queued job until none is left, so a batch
  // posts a handful of runners to the shared pool instead of one task per job.
  void give(std::size_t i, std::function<T()> job) {
    Slot& slot = state_->slots[i];
    slot.job = std::move(job);
    slot.given = true;
    if (pool_ == nullptr) return;
    bool post = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->queue.push_back(i);
      if (state_->runners < pool_->threads()) {
        ++state_->runners;
        post = true;
      }
    }
    if (post) pool_->post([state = state_] { state->run_queued(); });
  }

  // The result of job `i`: computed here when no worker has begun it; else, while a worker
  // computes it, the caller takes later jobs nobody has begun, and waits only when none is left.
  T& get(std::size_t i) {
    Slot& slot = state_->slots[i];
    if (!state_->run(i)) {
      help_from_ = std::max(help_from_, i + 1);
      while (slot.phase.load() != Phase::Done && help_from_ < state_->slots.size()) {
        if (state_->slots[help_from_].given) state_->run(help_from_);
        ++help_from_;
      }
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return slot.phase.load() == Phase::Done; });
    }
    if (slot.failure) std::rethrow_exception(slot.failure);
    return *slot.result;
  }

  // Jobs not yet begun will never run.
  void cancel_rest() {
    for (auto& slot : state_->slots) {
      auto expected = Phase::Pending;
      slot.phase.compare_exchange_strong(expected, Phase::Cancelled);
    }
  }

 private:
  enum class Phase : std::uint8_t { Pending, Running, Done, Cancelled };
  struct Slot {
    std::atomic<Phase> phase{Phase::Pending};
    bool given = false;
    std::function<T()> job;
    std::optional<T> result;
    std::exception_ptr failure;  // what the job threw, thrown again to the caller
  };
  struct State {
    explicit State(std::size_t n) : slots(n) {}
    // Runs job `i` when nobody has claimed it; false when it was claimed already.
    bool run(std::size_t i) {
      Slot& slot = slots[i];
      auto expected = Phase::Pending;
      {
        // Counted under the lock so that the list's end never misses a running job.
        std::lock_guard lock(mutex);
        if (!slot.phase.compare_exchange_strong(expected, Phase::Running)) return false;
        ++running;
      }
      try {
        slot.result.emplace(slot.job());
      } catch (...) {
        slot.failure = std::current_exception();
      }
      slot.job = nullptr;
      {
        std::lock_guard lock(mutex);
        slot.phase.store(Phase::Done);
        --running;
      }
      changed.notify_all();
      return true;
    }
    // A runner on a pool thread: runs the queued jobs nobody has claimed, in the order given.
    void run_queued() {
      while (true) {
        std::size_t i = 0;
        {
          std::lock_guard lock(mutex);
          if (next_queued == queue.size()) {
            --runners;
            return;
          }
          i = queue[next_queued++];
        }
        run(i);
      }
    }
    std::vector<Slot> slots;
    std::vector<std::size_t> queue;  // given jobs, in the order given (with a pool)
    std::size_t next_queued = 0;     // the first queued job no runner has taken
    std::size_t runners = 0;         // runners posted and not yet finished
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
  };

  WorkerPool* pool_;
  std::shared_ptr<State> state_;
  std::size_t help_from_ = 0;  // later jobs before this one were taken by someone
};

}  // namespace dadur_persist::ingest
