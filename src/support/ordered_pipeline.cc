#include "support/ordered_pipeline.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn {

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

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

// The allocator gives each thread that allocates an arena of its own, each reserving 64 MiB of
// address space that it keeps however little it holds. Under a limit on the address space those
// reservations alone could leave too little for an item retried alone that a run on one thread
// completes; the threads then share the one arena instead. Large blocks, too, are then always
// mapped apart and returned when freed: by default the allocator raises its mapping threshold
// after each large free, so that the large blocks of items in flight side by side come from the
// shared heap, whose holes keep address space an item retried alone may need.
void share_one_allocator_arena_when_address_space_is_limited() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  }
}

// The steps' deep recursions move to fresh stacks of their own (support/fresh_stack.h), so the
// workers need less than the usual 8 MiB, which under a limit on the address space is room an
// item retried alone may need. The stacks are mapped here rather than by the thread library,
// which would keep them mapped for later threads once their own have ended: a step retried alone
// runs with every worker ended and its stack unmapped, as on one thread.
constexpr size_t kWorkerStackSize = size_t{2} << 20;
constexpr size_t kWorkerStackGuard = 64 * 1024;  // unmapped below each stack: an overflow faults

struct Worker {
  pthread_t thread;
  void* mapping;  // the guard, then the stack
};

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
    join_workers();
  }

  // Starts the workers: `workers` for the prepare steps, and as many more when there are writes,
  // so that a write waiting on the disk does not hold up the work on the processors. False when
  // the system grants no thread at all.
  bool start(size_t workers) {
    thread_count_ = stages_.write ? 2 * workers : workers;
    share_one_allocator_arena_when_address_space_is_limited();
    return start_workers();
  }

  size_t run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (first_ < end_) {
      admit(lock);
      if (first_ < decided_ && window_.front().phase == Phase::Written) {
        record_first(lock);
      } else if (decided_ < std::min(admitted_, end_) && slot(decided_).phase == Phase::Prepared) {
        decide_next(lock);
      } else {
        wait_for_a_step(lock);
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

  // Until a step ends. Where no worker could be started again after a step retried alone, this
  // thread runs the queued steps itself.
  void wait_for_a_step(std::unique_lock<std::mutex>& lock) {
    if (workers_.empty() && !tasks_.empty()) {
      run_step(lock, tasks_.begin());
    } else {
      progress_.wait(lock);
    }
  }

  void run_step(std::unique_lock<std::mutex>& lock, std::deque<Task>::iterator next) {
    const Task task = *next;
    tasks_.erase(next);
    ++executing_;
    ++(task.step == Step::Prepare ? preparing_ : writing_);
    lock.unlock();
    StepResult result = StepResult::Done;
    std::exception_ptr failure;
    try {
      result = task.step == Step::Prepare ? stages_.prepare(task.item, false) : stages_.write(task.item, false);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    --executing_;
    --(task.step == Step::Prepare ? preparing_ : writing_);
    Slot& done = slot(task.item);
    done.failure = failure;
    done.retry = result == StepResult::RetryAlone;
    done.phase = task.step == Step::Prepare ? Phase::Prepared : Phase::Written;
    // The calling thread waits only for the item it decides or records next, or for every
    // step to end; waking it for any other step would only make it contend for the lock.
    if (task.item == decided_ || task.item == first_ || executing_ == 0) progress_.notify_one();
  }

  // Maps a stack for each worker and starts it; fewer workers do the same work. False when not
  // even one starts.
  bool start_workers() {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    workers_.reserve(thread_count_);
    for (size_t t = 0; t < thread_count_; ++t) {
      void* mapping = ::mmap(nullptr, kWorkerStackGuard + kWorkerStackSize, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (mapping == MAP_FAILED) break;
      void* stack = static_cast<char*>(mapping) + kWorkerStackGuard;
      pthread_t thread;
      const auto entry = [](void* self) -> void* {
        static_cast<Pipeline*>(self)->work();
        return nullptr;
      };
      if (::mprotect(mapping, kWorkerStackGuard, PROT_NONE) != 0 ||
          ::pthread_attr_setstack(&attributes, stack, kWorkerStackSize) != 0 ||
          ::pthread_create(&thread, &attributes, entry, this) != 0) {
        ::munmap(mapping, kWorkerStackGuard + kWorkerStackSize);
        break;
      }
      workers_.push_back(Worker{thread, mapping});
    }
    ::pthread_attr_destroy(&attributes);
    return !workers_.empty();
  }

  void join_workers() {
    for (const Worker& worker : workers_) {
      ::pthread_join(worker.thread, nullptr);
      ::munmap(worker.mapping, kWorkerStackGuard + kWorkerStackSize);
    }
    workers_.clear();
  }

  // Lets the steps that run end, then ends every worker and gives back its stack, so that a
  // step run alone next has all the process's room, as on one thread.
  void end_workers(std::unique_lock<std::mutex>& lock) {
    closing_ = true;
    wake_.notify_all();
    lock.unlock();
    join_workers();
    lock.lock();
    closing_ = false;
  }

  // Admits items in order while the count and the bytes allow, and while no item in flight
  // reads the same file.
  void admit(std::unique_lock<std::mutex>& lock) {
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
      window_.push_back(Slot{Phase::Preparing, false, nullptr, next});
      bytes_in_flight_ += next.bytes;
      next_footprint_.reset();
      tasks_.push_back(Task{admitted_++, Step::Prepare});
      wake_.notify_one();
    }
  }

  void decide_next(std::unique_lock<std::mutex>& lock) {
    const size_t item = decided_;
    if (slot(item).retry) prepare_again_alone(lock, item);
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
    if (window_.front().retry) write_again_alone(lock, item);
    lock.unlock();
    stages_.record(item);
    lock.lock();
    bytes_in_flight_ -= window_.front().footprint.bytes;
    window_.pop_front();
    ++first_;
  }

  // Once the writes of the items before it have ended, and with the items after it sent back
  // unprepared, prepares the item again on this thread with nothing else in flight. What it
  // throws is kept, to be thrown at the item's place in the order like any step's.
  void prepare_again_alone(std::unique_lock<std::mutex>& lock, size_t item) {
    std::erase_if(tasks_, [&](const Task& task) { return task.item > item; });
    while (executing_ != 0 || !tasks_.empty()) wait_for_a_step(lock);
    end_workers(lock);
    for (; admitted_ > item + 1; --admitted_) {
      if (window_.back().phase == Phase::Prepared && stages_.forget) stages_.forget(admitted_ - 1);
      bytes_in_flight_ -= window_.back().footprint.bytes;
      window_.pop_back();
    }
    next_footprint_.reset();
    lock.unlock();
    std::exception_ptr failure;
    try {
      (void)stages_.prepare(item, true);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    slot(item).retry = false;
    slot(item).failure = failure;
    (void)start_workers();
  }

  // Writes the item again on this thread once the steps that run have ended, with no worker.
  void write_again_alone(std::unique_lock<std::mutex>& lock, size_t item) {
    end_workers(lock);
    lock.unlock();
    try {
      (void)stages_.write(item, true);
    } catch (...) {
      lock.lock();
      throw;
    }
    lock.lock();
    slot(item).retry = false;
    (void)start_workers();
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

  std::deque<Slot> window_;  // items first_ to admitted_ - 1
  size_t first_ = 0;         // the next item to record
  size_t decided_ = 0;       // the next item to decide
  size_t admitted_ = 0;      // the next item to admit
  size_t bytes_in_flight_ = 0;
  std::optional<ItemFootprint> next_footprint_;  // measured for item admitted_, not yet admitted

  size_t thread_count_ = 0;
  std::vector<Worker> workers_;  // last: started once everything above is in place
};

size_t run_one_by_one(size_t count, const PipelineStages& stages) {
  for (size_t i = 0; i < count; ++i) {
    (void)stages.prepare(i, true);
    const Verdict verdict = stages.decide ? stages.decide(i) : Verdict::Record;
    if (verdict == Verdict::Stop) return i;
    if (verdict == Verdict::Write) (void)stages.write(i, true);
    stages.record(i);
  }
  return count;
}

}  // namespace

size_t run_ordered_pipeline(size_t count, const PipelineLimits& limits, const PipelineStages& stages) {
  const size_t workers = std::min(limits.workers, count);
  if (workers <= 1) return run_one_by_one(count, stages);
  Pipeline pipeline(count, limits, stages);
  if (!pipeline.start(workers)) return run_one_by_one(count, stages);
  return pipeline.run();
}

}  // namespace tarn
