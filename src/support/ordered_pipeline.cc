#include "support/ordered_pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "support/worker_threads.h"

namespace tarn {

ItemFootprint file_footprint(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return ItemFootprint{static_cast<size_t>(info.st_size), FileIdentity{info.st_dev, info.st_ino}};
}

bool short_of_resources(int error_code) {
  return error_code == ENOSPC || error_code == EDQUOT || error_code == EMFILE || error_code == ENFILE ||
         error_code == ENOMEM;
}

namespace {

enum class Step : uint8_t { Prepare, Write };

// Where an item in flight stands. An item is Preparing from its admission until its prepare
// step has ended, Writing while its write is queued or running, and Written once it waits only
// for its record (also when its verdict wrote nothing).
enum class Phase : uint8_t { Preparing, Prepared, Writing, Written };

struct Slot {
  Phase phase = Phase::Preparing;
  bool retry = false;  // the last step asked to run again alone
  std::exception_ptr failure;
  ItemFootprint footprint;
};

struct Task {
  size_t item;
  Step step;
};

class Pipeline {
 public:
  Pipeline(size_t count, const PipelineLimits& limits, const PipelineStages& stages)
      : stages_(stages),
        end_(count),
        max_items_(limits.max_items != 0 ? limits.max_items : 4 * limits.workers),
        max_bytes_(limits.max_bytes),
        max_preparing_(limits.workers),
        max_writing_(limits.workers) {}

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // However run ends, no step runs any more once this is done.
  ~Pipeline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      tasks_.clear();
    }
    wake_.notify_all();
    workers_.join();
  }

  // Starts the workers: `workers` for the prepare steps, and as many more when there are writes,
  // so that a write waiting on the disk does not hold up the work on the processors. Without
  // this, or when the system grants no thread at all, the run goes one by one.
  void start(size_t workers) {
    share_allocator_under_address_limit();
    workers_.start(stages_.write ? 2 * workers : workers, [this] { work(); });
    one_by_one_ = workers_.empty();
  }

  size_t run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (first_ < end_) {
      admit(lock);
      if (first_ < decided_ && window_.front().phase == Phase::Written) {
        record_first(lock);
      } else if (decided_ < std::min(admitted_, end_) && slot(decided_).phase == Phase::Prepared) {
        decide_next(lock);
      } else if (one_by_one_) {
        // Every item in flight that is neither prepared nor written has its step queued.
        run_step(lock, tasks_.begin());
      } else {
        progress_.wait(lock);
      }
    }
    return end_;
  }

 private:
  Slot& slot(size_t item) { return window_[item - first_]; }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      std::deque<Task>::iterator next;
      wake_.wait(lock, [&] {
        if (closing_) return true;
        next = std::find_if(tasks_.begin(), tasks_.end(), [this](const Task& task) {
          return task.step == Step::Write ? writing_ < max_writing_ : preparing_ < max_preparing_;
        });
        return next != tasks_.end();
      });
      if (closing_) return;
      run_step(lock, next);
    }
  }

  void run_step(std::unique_lock<std::mutex>& lock, std::deque<Task>::iterator next) {
    const Task task = *next;
    const bool alone = one_by_one_;
    tasks_.erase(next);
    ++executing_;
    ++(task.step == Step::Prepare ? preparing_ : writing_);
    lock.unlock();
    StepResult result = StepResult::Done;
    std::exception_ptr failure;
    try {
      result = task.step == Step::Prepare ? stages_.prepare(task.item, alone) : stages_.write(task.item, alone);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    --executing_;
    --(task.step == Step::Prepare ? preparing_ : writing_);
    Slot& done = slot(task.item);
    done.failure = failure;
    done.retry = !alone && result == StepResult::RetryAlone;
    done.phase = task.step == Step::Prepare ? Phase::Prepared : Phase::Written;
    // The calling thread waits only for the item it decides or records next, or for every
    // step to end; waking it for any other step would only make it contend for the lock.
    if (task.item == decided_ || task.item == first_ || executing_ == 0) progress_.notify_one();
  }

  // The first step short of resources ends the parallel run. Once the steps that run have
  // ended, the workers end and give back their stacks, and the items from `kept_end` on that
  // are not decided yet are sent back unprepared. From then on every step runs on this thread
  // with nothing else in flight, as on one thread: the step that ran short runs again with all
  // the room the process has, and no later item can run short for want of what another holds.
  void go_one_by_one(std::unique_lock<std::mutex>& lock, size_t kept_end) {
    std::erase_if(tasks_, [&](const Task& task) { return task.item >= kept_end; });
    progress_.wait(lock, [&] { return executing_ == 0; });
    closing_ = true;
    wake_.notify_all();
    lock.unlock();
    workers_.join();
    lock.lock();
    one_by_one_ = true;
    for (; admitted_ > kept_end; --admitted_) {
      if (window_.back().phase == Phase::Prepared && stages_.forget) stages_.forget(admitted_ - 1);
      bytes_in_flight_ -= window_.back().footprint.bytes;
      window_.pop_back();
    }
    next_footprint_.reset();
  }

  // Admits items in order while the count and the bytes allow, and while no item in flight
  // reads the same file; one by one, only when nothing is in flight.
  void admit(std::unique_lock<std::mutex>& lock) {
    if (one_by_one_) {
      if (window_.empty() && admitted_ < end_) push_item(ItemFootprint{});
      return;
    }
    while (admitted_ < end_ && window_.size() < max_items_) {
      if (!next_footprint_) {
        lock.unlock();
        ItemFootprint footprint = stages_.measure ? stages_.measure(admitted_) : ItemFootprint{};
        lock.lock();
        next_footprint_ = footprint;
      }
      const ItemFootprint& next = *next_footprint_;
      if (!window_.empty() && bytes_in_flight_ + next.bytes > max_bytes_) return;
      if (next.file && std::any_of(window_.begin(), window_.end(),
                                   [&](const Slot& other) { return other.footprint.file == next.file; })) {
        return;
      }
      push_item(next);
      next_footprint_.reset();
    }
  }

  void push_item(const ItemFootprint& footprint) {
    window_.push_back(Slot{Phase::Preparing, false, nullptr, footprint});
    bytes_in_flight_ += footprint.bytes;
    tasks_.push_back(Task{admitted_++, Step::Prepare});
    wake_.notify_one();
  }

  void decide_next(std::unique_lock<std::mutex>& lock) {
    const size_t item = decided_;
    if (slot(item).retry) {
      // Once the writes of the items before it have run.
      go_one_by_one(lock, item + 1);
      slot(item).retry = false;
      slot(item).phase = Phase::Preparing;
      tasks_.push_back(Task{item, Step::Prepare});
      return;
    }
    if (slot(item).failure) {
      // Thrown when its record comes up, after the records of the items before it.
      end_ = decided_ = item + 1;
      slot(item).phase = Phase::Written;
      std::erase_if(tasks_, [&](const Task& task) { return task.item > item; });
      return;
    }
    lock.unlock();
    const Verdict verdict = stages_.decide ? stages_.decide(item) : Verdict::Record;
    lock.lock();
    ++decided_;
    switch (verdict) {
      case Verdict::Write:
        slot(item).phase = Phase::Writing;
        tasks_.push_back(Task{item, Step::Write});
        wake_.notify_one();
        break;
      case Verdict::Record:
        slot(item).phase = Phase::Written;
        break;
      case Verdict::Stop:
        // Nothing past a stop is decided, written or recorded; what is running ends unused.
        end_ = decided_ = item;
        std::erase_if(tasks_, [&](const Task& task) { return task.item >= item; });
        break;
    }
  }

  void record_first(std::unique_lock<std::mutex>& lock) {
    const size_t item = first_;
    if (window_.front().failure) std::rethrow_exception(window_.front().failure);
    if (window_.front().retry) {
      go_one_by_one(lock, decided_);
      window_.front().retry = false;
      window_.front().phase = Phase::Writing;
      tasks_.push_front(Task{item, Step::Write});
      return;
    }
    lock.unlock();
    stages_.record(item);
    lock.lock();
    bytes_in_flight_ -= window_.front().footprint.bytes;
    window_.pop_front();
    ++first_;
  }

  const PipelineStages& stages_;
  size_t end_;  // the items that get a record: all, or those before a stop
  const size_t max_items_;
  const size_t max_bytes_;
  // Prepare steps and write steps each have up to `workers` threads, so that writes waiting on
  // the disk never hold every thread while the processors have work.
  const size_t max_preparing_;
  const size_t max_writing_;

  std::mutex mutex_;
  std::condition_variable wake_;      // for the workers: a task, or the end
  std::condition_variable progress_;  // for the calling thread: a step has ended
  std::deque<Task> tasks_;
  size_t executing_ = 0;  // steps running on the workers
  size_t preparing_ = 0;  // prepare steps among them
  size_t writing_ = 0;    // write steps among them
  bool closing_ = false;
  // Every step on the calling thread, each item admitted once nothing else is in flight.
  bool one_by_one_ = true;

  std::deque<Slot> window_;  // items first_ to admitted_ - 1
  size_t first_ = 0;         // the next item to record
  size_t decided_ = 0;       // the next item to decide
  size_t admitted_ = 0;      // the next item to admit
  size_t bytes_in_flight_ = 0;
  std::optional<ItemFootprint> next_footprint_;  // measured for item admitted_, not yet admitted

  WorkerThreads workers_;  // last: started once everything above is in place
};

}  // namespace

size_t run_ordered_pipeline(size_t count, const PipelineLimits& limits, const PipelineStages& stages) {
  Pipeline pipeline(count, limits, stages);
  const size_t workers = std::min(limits.workers, count);
  if (workers > 1) pipeline.start(workers);
  return pipeline.run();
}

}  // namespace tarn
